// The batch event watcher: subscribed to the batch publisher, it recognises
// its batch by UUID and sets the caller's wait flag.
#include "QORKVDXImportEventWatcher.h"

#include <cstdint>
#include <cstring>

#include "QORTyxHelper.h"

QORKVDXImportEventWatcher::QORKVDXImportEventWatcher(int* flag, bool otherSteps)
    : QORBaseUnknown(), _pFlag(flag), _rc(99), _bOtherSteps(otherSteps) {
  QORPublisher* publisher = GetBatchPublisherWNZ();
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::ct --- in ---===\n");
  memset(_sBatchUuid, 0, sizeof _sBatchUuid);
  // The subscription's result is not examined.
  if (_bOtherSteps) {
    AddCallback(this, publisher, QORBatchOtherStepsNotif::ClassName(),
                &QORKVDXImportEventWatcher::OnBatchRunning, nullptr);
  } else {
    AddCallback(this, publisher, QORBatchEndNotifWNZ::ClassName(),
                &QORKVDXImportEventWatcher::OnBatchEnd, nullptr);
  }
}

QORKVDXImportEventWatcher::~QORKVDXImportEventWatcher() {
  RemoveSubscriberCallbacks(this, GetBatchPublisherWNZ());
  _pFlag = nullptr;
}

QORMetaClass* QORKVDXImportEventWatcher::MetaObject() {
  static QORMetaClass* const meta =
      fct_RetrieveMetaObject("QORKVDXImportEventWatcher", 1, QORBaseUnknown::MetaObject(),
                             "QORNull", "QORPLMOrvane", sizeof(QORKVDXImportEventWatcher));
  return meta;
}

QORMetaClass* QORKVDXImportEventWatcher::GetMetaObject() const { return MetaObject(); }

const char* QORKVDXImportEventWatcher::IsA() const { return MetaObject()->GetName(); }

int QORKVDXImportEventWatcher::IsAKindOf(const char* className) const {
  return MetaObject()->IsAKindOf(className) ? 1 : 0;
}

void QORKVDXImportEventWatcher::SetBatchUuid(const char* uuid) {
  if (!uuid) return;
  // A UUID is at most 32 characters: a longer text is cut there, so that the
  // buffer always ends in its terminator.
  strncpy(_sBatchUuid, uuid, QOR_BATCH_UUID_SIZE - 1);
  _sBatchUuid[QOR_BATCH_UUID_SIZE - 1] = '\0';
}

namespace {

const char* UuidOf(QORNotification* notification) {
  auto* batch = dynamic_cast<QORBatchNotification*>(notification);
  return batch ? batch->GetBatchUuid() : nullptr;
}

}  // namespace

void QORKVDXImportEventWatcher::OnBatchEnd(const char*, QORPublisher*,
                                           QORNotification* notification, void*, QORCallbackId) {
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- in ---===\n");
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- batch_notif [%x] ---===\n",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(notification)));
  const char* uuid = UuidOf(notification);
  if (!uuid) return;
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- batch UUID <%s> ---===\n",
                         uuid);
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- compare w  <%s> ---===\n",
                         _sBatchUuid);
  QORBatchStatus status = 0;
  if (strncmp(uuid, _sBatchUuid, QOR_BATCH_UUID_SIZE) == 0) {
    QORBatClientMonitorWNZ* monitor = QORBatClientMonitorWNZ::GetTheClientMonitorWNZ();
    if (!monitor) return;
    HRESULT hr = monitor->GetBatchStatus(uuid, status);
    s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- status = %d ---===\n",
                           static_cast<int>(status));
    if (FAILED(hr)) return;
    hr = monitor->GetBatchReturnCode(uuid, _rc);
    s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- rc = %d ---===\n", _rc);
    if (FAILED(hr)) return;
    if (_pFlag) *_pFlag = 1;
  } else {
    // The end of any batch ends the wait, with that batch's return code.
    QORBatClientMonitorWNZ* monitor = QORBatClientMonitorWNZ::GetTheClientMonitorWNZ();
    if (monitor) {
      HRESULT hr = monitor->GetBatchStatus(uuid, status);
      s_QORTyxTrace.TraPrint(
          "=== QORKVDXImportEventWatcher::OnBatchEnd --- OTHER BATCH status = %d ---===\n",
          static_cast<int>(status));
      if (SUCCEEDED(hr)) {
        hr = monitor->GetBatchReturnCode(uuid, _rc);
        s_QORTyxTrace.TraPrint(
            "=== QORKVDXImportEventWatcher::OnBatchEnd --- OTHER BATCH rc = %d ---===\n", _rc);
        if (SUCCEEDED(hr) && _pFlag) *_pFlag = 1;
      }
    }
  }
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchEnd --- out ---===\n");
}

void QORKVDXImportEventWatcher::OnBatchRunning(const char*, QORPublisher* publisher,
                                               QORNotification* notification, void*,
                                               QORCallbackId) {
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchRunning --- in ---===\n");
  const char* uuid = UuidOf(notification);
  if (!uuid) return;
  s_QORTyxTrace.TraPrint(
      "=== QORKVDXImportEventWatcher::OnBatchRunning --- batch UUID <%s> ---===\n", uuid);
  s_QORTyxTrace.TraPrint(
      "=== QORKVDXImportEventWatcher::OnBatchRunning --- compare w  <%s> ---===\n", _sBatchUuid);
  if (strncmp(uuid, _sBatchUuid, QOR_BATCH_UUID_SIZE) != 0) return;
  QORBatClientMonitorWNZ* monitor = QORBatClientMonitorWNZ::GetTheClientMonitorWNZ();
  if (!monitor) return;
  QORBatchStatus status = 0;
  HRESULT hr = monitor->GetBatchStatus(uuid, status);
  s_QORTyxTrace.TraPrint("=== QORKVDXImportEventWatcher::OnBatchRunning --- status = %d ---===\n",
                         static_cast<int>(status));
  if (FAILED(hr)) return;
  if (FAILED(monitor->GetBatchReturnCode(uuid, _rc))) return;
  if (status == QORBatchRunning) {
    s_QORTyxTrace.TraPrint(
        "=== QORKVDXImportEventWatcher::OnBatchRunning --- status == QORBatchRunning ---===\n");
    if (_pFlag) *_pFlag = 1;
    RemoveSubscriberCallbacks(this, publisher);
  } else {
    s_QORTyxTrace.TraPrint(
        "=== QORKVDXImportEventWatcher::OnBatchRunning --- status NOT QORBatchRunning ---===\n");
  }
}

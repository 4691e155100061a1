// Initialisation and the batch server: Initialize, RequestServerInit,
// LaunchBatchServer and Cleanup. The server is started once per process and
// shared by every helper; Cleanup, run at process exit, kills it.
#include <memory>
#include <string>

#include "QORKVDXImportEventWatcher.h"
#include "QORTyxBatchTask.h"
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "system/QORMemory.h"
#include "system/QORSystem.h"

namespace {

const char kBatchName[] = "KVDXImportExportBatch";

// Records the server just started as "recorded". A server that cannot be
// recorded would never be killed, and the next request would start another:
// it is stopped at once (as Cleanup would have stopped it) and the start
// fails. The end of the stopped server is taken at once, so that it cannot
// end the wait of a later task.
HRESULT RecordServer(QORBatClientMonitor* monitor, const char* uuid, char*& recorded) {
  char* copy = QORMemory::DuplicateText(uuid);
  if (!copy) {
    QORBatchLogWNZ::DeleteLogs(uuid);  // not examined
    monitor->KillBatch(uuid, 0);       // not examined: the server also ends with this process
    int delivered = 1;
    monitor->WaitOnMessage(&delivered, -1, 0);  // not examined
    QORFailureReasons::Record(
        QorFailureLibrary, E_OUTOFMEMORY,
        std::string("no memory left to record the batch server ") + uuid + ", so it was stopped");
    return E_OUTOFMEMORY;
  }
  QORMemory::FreeText(recorded);
  recorded = copy;
  return S_OK;
}

}  // namespace

HRESULT QORTyxHelper::Initialize(const QORUnicodeString& manifestPath) try {
  TyxBeginOperation();
  if (manifestPath.IsEmpty()) return E_FAIL;
  // The manifest is read even when no server could be started. A manifest
  // that cannot be read is the reason told; else why the server did not
  // start, for the import that will need it.
  RequestServerInit();
  QORFailureReason serverReason;
  bool serverFailed = QORFailureReasons::GetFirst(serverReason);
  QORFailureReasons::Forget();
  HRESULT hr = SetKVDXXML(manifestPath);
  QORFailureReason manifestReason;
  if (serverFailed && !QORFailureReasons::GetFirst(manifestReason))
    QORFailureReasons::Record(serverReason.service, serverReason.code, serverReason.text);
  if (SUCCEEDED(hr)) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::Initialize === after SetKVDXXML OK ===\n");
  } else {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::Initialize === after SetKVDXXML KO ===\n");
  }
  return hr;
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxHelper::RequestServerInit() try {
  TyxBeginOperation();
  std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create(kBatchName));
  if (!batch) return E_FAIL;
  QORListValQORUnicodeString site;
  site.Append(QORTyxBatchSiteId());
  batch->SetApplicativeParameters("SiteID", site);  // not examined
  HRESULT hr = batch->FillXmlFile(QORUnicodeString(), _uXMLParameterPath);
  batch.reset();
  if (FAILED(hr)) return hr;

  QORBatClientMonitor* monitor = QORBatClientMonitor::GetTheClientMonitor();
  if (!monitor) return E_FAIL;
  hr = monitor->InitializeMonitoring(nullptr);
  if (FAILED(hr)) return hr;
  // A known server is not started again; the parameter file was rewritten.
  if (!_sServerUuid) {
    hr = LaunchBatchServer(monitor);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxHelper::LaunchBatchServer(QORBatClientMonitor* monitor) {
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::LaunchBatchServer --- in ---===\n");
  if (!monitor || _uXMLParameterPath.IsEmpty()) return E_FAIL;
  _pBatchMonitor = monitor;

  // Nothing waits on this watcher: its flag starts set.
  int flag = 1;
  QORKVDXImportEventWatcher watcher(&flag, true);

  s_QORTyxTrace.TraPrint("=== QORTyxHelper::LaunchBatchServer --- calling StartBatch ---===\n");
  char uuid[QOR_BATCH_UUID_SIZE] = {0};
  HRESULT hr = monitor->StartBatch(_uXMLParameterPath, uuid, nullptr, QORBatchTypeServer, nullptr,
                                   -1, nullptr, IsBatchWindowRequested() ? 0 : 1);
  if (SUCCEEDED(hr)) {
    uuid[QOR_BATCH_UUID_SIZE - 1] = '\0';
    monitor->GetBatchStatus(uuid, _serverStatus);  // not examined
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::LaunchBatchServer === Batch status = %d ===\n",
                           static_cast<int>(_serverStatus));
    watcher.SetBatchUuid(uuid);
    if (uuid[0] != '\0') hr = RecordServer(monitor, uuid, _sServerUuid);
    // At every successful start, also one that gave no UUID.
    if (SUCCEEDED(hr)) QORCallOnExit(&QORTyxHelper::Cleanup, 3);
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::LaunchBatchServer --- out ---===\n");
  return hr;
}

int QORTyxHelper::Cleanup(int) {
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::Cleanup --- in <%s> ---===\n",
                         _sServerUuid ? _sServerUuid : "");
  if (QORGetEnv("TYX_DELETE_FILE") && !_uXMLParameterPath.IsEmpty())
    QORDeleteFile(_uXMLParameterPath);  // not examined
  _uXMLParameterPath = "";
  if (_sServerUuid) {
    QORBatchLogWNZ::DeleteLogs(_sServerUuid);
    QORBatClientMonitor* monitor = QORBatClientMonitor::GetTheClientMonitor();
    if (monitor) {
      s_QORTyxTrace.TraPrint("=== QORTyxHelper::Cleanup --- calling KillBatch <%s> ---===\n",
                             _sServerUuid);
      if (SUCCEEDED(monitor->KillBatch(_sServerUuid, 0))) {
        s_QORTyxTrace.TraPrint("=== QORTyxHelper::Cleanup --- KillBatch SUCCEEDED ---===\n");
      } else {
        s_QORTyxTrace.TraPrint("=== QORTyxHelper::Cleanup --- KillBatch FAILED ---===\n");
      }
    }
    QORMemory::FreeText(_sServerUuid);
    _sServerUuid = nullptr;
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::Cleanup --- out ---===\n");
  return 0;
}

// The batch event watcher.
//
// A watcher listens to the batch monitor's notifications: in end mode to
// the end of batches, in running mode to their other steps. It recognises
// its batch by UUID, records the batch's return code and sets the caller's
// wait flag. It is subscribed from construction to destruction (running
// mode: until it has seen its batch running).
// Thread safety: handlers run on the thread that waits in the monitor; the
// flag and the return code are plain integers.
#pragma once

#include "batch/QORBatClientMonitor.h"
#include "component/QORBaseUnknown.h"
#include "component/QORNotification.h"

class QORKVDXImportEventWatcher : public QORBaseUnknown {
 public:
  // Subscribes to the batch publisher. "flag" is the caller's wait flag;
  // "otherSteps" true selects running mode, false end mode.
  QORKVDXImportEventWatcher(int* flag, bool otherSteps);
  // Ends the subscription and forgets the flag.
  ~QORKVDXImportEventWatcher() override;
  QORKVDXImportEventWatcher(const QORKVDXImportEventWatcher&) = delete;
  QORKVDXImportEventWatcher& operator=(const QORKVDXImportEventWatcher&) = delete;

  QORMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QORMetaClass* MetaObject();
  static const char* ClassName() { return "QORKVDXImportEventWatcher"; }

  // The UUID of the batch to watch; null leaves it as it was. At most 32
  // characters are kept.
  void SetBatchUuid(const char* uuid);

  // End mode: the end of the watched batch, or of any other batch, gives its
  // return code and sets the flag, once the monitor has answered for it.
  void OnBatchEnd(const char* eventName, QORPublisher* publisher, QORNotification* notification,
                  void* clientData, QORCallbackId callbackId);
  // Running mode: the watched batch seen in QORBatchRunning sets the flag and
  // ends the subscription.
  void OnBatchRunning(const char* eventName, QORPublisher* publisher, QORNotification* notification,
                      void* clientData, QORCallbackId callbackId);

  // The return code received, 99 until one came.
  int GetReturnCode() const { return _rc; }
  const char* GetBatchUuid() const { return _sBatchUuid; }

 private:
  int* _pFlag;
  int _rc;
  char _sBatchUuid[QOR_BATCH_UUID_SIZE];
  bool _bOtherSteps;
};

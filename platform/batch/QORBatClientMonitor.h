// The batch platform as the client sees it: the client monitor that starts,
// watches, waits on and kills batches; batch descriptions (QORPLMBatch) that
// write a batch's parameter file; batch notifications and logs.
//
// A server batch (type 1) is a QORBatchServer child process; a task batch
// (type 2) runs on a server. The server reports each status change and each
// end; WaitOnMessage reads those reports and delivers them as notifications
// on the waiting thread.
//
// Seams: SetTheClientMonitor and QORPLMBatch::SetFactory replace the real
// services with test doubles.
// Thread safety: the monitor is used from one thread at a time.
#pragma once

#include <functional>

#include "QORList.h"
#include "QORNotification.h"
#include "QORString.h"
#include "QORTypes.h"
#include "QORUnicodeString.h"

// A batch's state, compared as an unsigned number.
typedef unsigned int QORBatchStatus;
const QORBatchStatus QORBatchNotStarted = 0;  // 0 to 2: not started yet
const QORBatchStatus QORBatchSubmitted = 1;
const QORBatchStatus QORBatchStarting = 2;
const QORBatchStatus QORBatchStarted = 3;
const QORBatchStatus QORBatchRunning = 12;
const QORBatchStatus QORBatchEnded = 13;
const QORBatchStatus QORBatchKilled = 14;

enum QORBatchType { QORBatchTypeServer = 1, QORBatchTypeTask = 2 };

// Size of a UUID buffer: at most 32 characters and a terminator.
const int QOR_BATCH_UUID_SIZE = 33;

// The part of the monitor that notification handlers use.
class QOR_PLATFORM_EXPORT QORBatClientMonitorWNZ {
 public:
  virtual ~QORBatClientMonitorWNZ();
  // The monitor for handlers (the current client monitor), or null.
  static QORBatClientMonitorWNZ* GetTheClientMonitorWNZ();

  // The last status known of batch "uuid". E_INVALIDARG for an unknown batch.
  virtual HRESULT GetBatchStatus(const char* uuid, QORBatchStatus& status) = 0;
  // The return code of an ended batch "uuid" (0 is success). E_FAIL while the
  // batch has not ended; E_INVALIDARG for an unknown batch.
  virtual HRESULT GetBatchReturnCode(const char* uuid, int& code) = 0;
};

class QOR_PLATFORM_EXPORT QORBatClientMonitor : public QORBatClientMonitorWNZ {
 public:
  ~QORBatClientMonitor() override;

  // The process's monitor (a test double when one was set), or null.
  static QORBatClientMonitor* GetTheClientMonitor();
  // Replaces the process's monitor (null puts the real one back). The caller
  // keeps ownership of "monitor".
  static void SetTheClientMonitor(QORBatClientMonitor* monitor);

  // Prepares monitoring; may be called more than once. "reserved" is null.
  virtual HRESULT InitializeMonitoring(void* reserved) = 0;

  // Starts a batch from its parameter file. For a server (type 1)
  // "serverUuid" is null; for a task (type 2) it names the server. "uuid"
  // receives the new batch's UUID (a buffer of QOR_BATCH_UUID_SIZE bytes).
  // "noWindow" 1 keeps the batch's output in its log; 0 also shows it on the
  // client's standard error. A server's start returns once the server has
  // reported that it started.
  virtual HRESULT StartBatch(const QORUnicodeString& parameterFile, char* uuid, void* reserved1,
                             QORBatchType type, void* reserved2, int timeout,
                             const char* serverUuid, int noWindow) = 0;

  // Reads the batches' reports and delivers them as notifications until
  // "*flag" is non-zero (with the flag already set: delivers what has
  // arrived, then returns). "timeout" -1 waits without limit. Returns S_OK,
  // or a failure code when nothing more can come (no batch to wait on).
  virtual HRESULT WaitOnMessage(int* flag, int timeout, int mode) = 0;

  // Ends batch "uuid" (a server with its tasks).
  virtual HRESULT KillBatch(const char* uuid, int mode) = 0;
};

// ---- Notifications ---------------------------------------------------------

// Base of the batch notifications: carries the UUID of its batch.
class QOR_PLATFORM_EXPORT QORBatchNotification : public QORNotification {
 public:
  explicit QORBatchNotification(const char* uuid);
  const char* GetBatchUuid() const { return _uuid; }
  QORMetaClass* GetMetaObject() const override;
  static QORMetaClass* MetaObject();

 protected:
  ~QORBatchNotification() override;

 private:
  char _uuid[QOR_BATCH_UUID_SIZE];
};

// A batch has ended (its status and return code are known).
class QOR_PLATFORM_EXPORT QORBatchEndNotifWNZ : public QORBatchNotification {
 public:
  explicit QORBatchEndNotifWNZ(const char* uuid) : QORBatchNotification(uuid) {}
  static const char* ClassName() { return "QORBatchEndNotifWNZ"; }
  QORMetaClass* GetMetaObject() const override;
  static QORMetaClass* MetaObject();
};

// A batch went through another step (a status change other than its end).
class QOR_PLATFORM_EXPORT QORBatchOtherStepsNotif : public QORBatchNotification {
 public:
  explicit QORBatchOtherStepsNotif(const char* uuid) : QORBatchNotification(uuid) {}
  static const char* ClassName() { return "QORBatchOtherStepsNotif"; }
  QORMetaClass* GetMetaObject() const override;
  static QORMetaClass* MetaObject();
};

// The publisher of batch notifications.
QOR_PLATFORM_EXPORT QORPublisher* GetBatchPublisherWNZ();

class QOR_PLATFORM_EXPORT QORBatchLogWNZ {
 public:
  // Deletes the log files of batch "uuid".
  static void DeleteLogs(const char* uuid);
};

// ---- Batch descriptions ----------------------------------------------------

// A batch's description: its name and applicative parameters, written as
// the XML parameter file in the batch folder ($QOR_HOME/batch).
class QOR_PLATFORM_EXPORT QORPLMBatch {
 public:
  // Creates a description (a test double when a factory was set), or null.
  // The caller deletes it.
  static QORPLMBatch* Create(const QORString& name);
  // Replaces the creation of descriptions (an empty function puts the real
  // one back).
  static void SetFactory(std::function<QORPLMBatch*(const QORString&)> factory);

  explicit QORPLMBatch(const QORString& name);
  virtual ~QORPLMBatch();

  // Sets parameter "key" to "values", replacing an earlier setting; keys
  // keep the order of their first setting. E_INVALIDARG for an empty key.
  virtual HRESULT SetApplicativeParameters(const QORString& key,
                                           const QORListValQORUnicodeString& values);
  // Writes the parameter file (in the batch folder, or in "folder" when not
  // empty) and gives its path.
  virtual HRESULT FillXmlFile(const QORUnicodeString& folder, QORUnicodeString& path);
  // The path of the batch's report file (in the batch folder).
  virtual HRESULT GetReportName(QORUnicodeString& path);

  const QORString& GetName() const { return _name; }

 protected:
  QORString _name;
  struct Parameters;
  Parameters* _parameters;
  QORUnicodeString _reportName;
};

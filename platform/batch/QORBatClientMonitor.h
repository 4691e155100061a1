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

#include <cstdint>
#include <functional>
#include <string>

#include "component/QORNotification.h"
#include "system/QORList.h"
#include "system/QORString.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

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

// The monitor's result codes (QOR_E_BATCH_*) are rows of QORResultCodes.def.

// Return codes that the platform gives to batches it ended itself.
const int QOR_BATCH_RC_KILLED = 137;       // ended by KillBatch
const int QOR_BATCH_RC_SERVER_LOST = 250;  // its server died before the task ended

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
  // receives the new batch's UUID (a buffer of QOR_BATCH_UUID_SIZE bytes),
  // only on success. "noWindow" 1 keeps the batch's output in its log; 0
  // also shows it on the client's standard error.
  // A server is a QORBatchServer child process ($QOR_BATCH_SERVER, else
  // beside the platform library); its start returns once the server has
  // reported that it started (status QORBatchStarted), waiting "timeout"
  // milliseconds at most (-1: 30 s). A task goes to its server and starts
  // as QORBatchSubmitted; its reports come with WaitOnMessage.
  // Returns S_OK; E_INVALIDARG for a null buffer, an empty path, another
  // type or an unknown server; QOR_E_BATCH_START when the server could not
  // be started (nothing is left running); QOR_E_BATCH_SERVER_GONE when the
  // task's server has ended.
  virtual HRESULT StartBatch(const QORUnicodeString& parameterFile, char* uuid, void* reserved1,
                             QORBatchType type, void* reserved2, int timeout,
                             const char* serverUuid, int noWindow) = 0;

  // Reads the batches' reports and delivers them as notifications, on this
  // thread, until "*flag" is non-zero; notifications after the one that set
  // the flag stay for the next wait. With the flag already set: delivers
  // what has arrived, then returns. A batch's status and return code change
  // as its notifications are delivered. When a server dies, the end of each
  // of its unfinished tasks (QOR_BATCH_RC_SERVER_LOST) comes before its own.
  // "timeout" is in milliseconds, -1 waits without limit; "mode" is unused.
  // Returns S_OK; E_INVALIDARG for a null flag; QOR_E_BATCH_TIMEOUT;
  // QOR_E_BATCH_NOTHING when no server is left to report anything.
  virtual HRESULT WaitOnMessage(int* flag, int timeout, int mode) = 0;

  // Ends batch "uuid". A server gets SIGTERM, then SIGKILL after 2 s, and
  // is reaped; its unfinished tasks end with QOR_BATCH_RC_KILLED. A task is
  // killed by its server, which the call waits for (5 s at most). Either
  // way the batch's status is QORBatchKilled on return and its end
  // notification comes with the next wait. S_OK (also for a batch that had
  // ended), E_INVALIDARG for an unknown batch, QOR_E_BATCH_TIMEOUT when the
  // server did not confirm a task's end.
  virtual HRESULT KillBatch(const char* uuid, int mode) = 0;

  // The process id of server batch "uuid" while it runs, else 0 (for
  // diagnostics and tests).
  virtual int GetBatchProcessId(const char* uuid);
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

// How far a running task has come: the objects it has read and written so
// far (the package import reports them as it goes, a few times a second at
// most). Comes between the task's running status and its end.
class QOR_PLATFORM_EXPORT QORBatchProgressNotif : public QORBatchNotification {
 public:
  QORBatchProgressNotif(const char* uuid, int64_t read, int64_t written)
      : QORBatchNotification(uuid), _read(read), _written(written) {}
  int64_t GetObjectsRead() const { return _read; }
  int64_t GetObjectsWritten() const { return _written; }
  static const char* ClassName() { return "QORBatchProgressNotif"; }
  QORMetaClass* GetMetaObject() const override;
  static QORMetaClass* MetaObject();

 private:
  int64_t _read;
  int64_t _written;
};

// The publisher of batch notifications.
QOR_PLATFORM_EXPORT QORPublisher* GetBatchPublisherWNZ();

class QOR_PLATFORM_EXPORT QORBatchLogWNZ {
 public:
  // Deletes the log files of batch "uuid" ($QOR_HOME/batch/logs/UUID.log),
  // and for a server those of the tasks it ran. A UUID that is not 1 to 32
  // letters and digits names no log and is ignored.
  static void DeleteLogs(const char* uuid);
  // The log file of batch "uuid", or "" for a malformed UUID.
  static std::string GetLogPath(const char* uuid);
};

// ---- Batch descriptions ----------------------------------------------------

// A batch's description: its name and applicative parameters, written as
// the XML parameter file in the batch folder ($QOR_HOME/batch).
//
// The folders of descriptions do not pile up: the first parameter file that
// a process writes first removes the folders of processes that have ended,
// except the one that holds the newest report (see QORBatchFolders.h).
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
  QORPLMBatch(const QORPLMBatch&) = delete;
  QORPLMBatch& operator=(const QORPLMBatch&) = delete;

  // Sets parameter "key" to "values", replacing an earlier setting; keys
  // keep the order of their first setting. E_INVALIDARG for an empty key.
  virtual HRESULT SetApplicativeParameters(const QORString& key,
                                           const QORListValQORUnicodeString& values);
  // Writes the parameter file (see QORBatchParameterFile.h) in this
  // description's folder under the batch folder ($QOR_HOME/batch/NAME-ID/,
  // created 0700), or in "folder" when not empty, under a fresh name at each
  // call, and gives its path. The file is written whole or not at all.
  // Returns S_OK, a failure code from errno when the folder or file cannot be
  // written (with the path and why among the failure reasons), or
  // E_INVALIDARG for a value that is not UTF-8.
  virtual HRESULT FillXmlFile(const QORUnicodeString& folder, QORUnicodeString& path);
  // The path of the batch's report file, in this description's folder; the
  // task writes it and, when it fails, "KVGReturnMessage.txt" beside it.
  virtual HRESULT GetReportName(QORUnicodeString& path);
  // The report path that GetReportName last gave in this process ("" before
  // the first call), for telling a user where the last import's report is.
  static QORUnicodeString LastReportName();

  const QORString& GetName() const { return _name; }

 protected:
  QORString _name;
  struct Parameters;
  Parameters* _parameters;
  QORUnicodeString _reportName;
};

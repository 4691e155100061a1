// The client monitor: server batches are QORBatchServer child processes,
// each linked to the monitor by a socket pair; tasks go to their server over
// that socket, and reports come back on it (see QORBatchChannel.h).
#include "batch/QORBatClientMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/QORBatchChannel.h"
#include "process/QORProcess.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

const int kStartTimeoutMs = 30000;  // a server that does not report by then is killed
const int kKillGraceMs = 2000;      // between SIGTERM and SIGKILL
const int kTaskKillWaitMs = 5000;   // for the server to confirm a task's end

QORBatClientMonitor* g_override = nullptr;

typedef std::chrono::steady_clock Clock;

// Milliseconds left until "deadline" (-1: no deadline), at least 0.
int MsLeft(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The batch server's program, or QOR_E_BATCH_START (with its reason) when
// there is none to run.
HRESULT FindServerExecutable(std::string& exe) {
  exe = QORFindPlatformExecutable("QOR_BATCH_SERVER", "QORBatchServer");
  if (access(exe.c_str(), X_OK) == 0) return S_OK;
  fprintf(stderr, "QORBatClientMonitor: no batch server at %s\n", exe.c_str());
  QORFailureReasons::Record(QorFailureBatch, QOR_E_BATCH_START,
                            "no batch server at " + exe + " (QOR_BATCH_SERVER names another)");
  return QOR_E_BATCH_START;
}

// Opens the server's log at "logPath" for appending, making its folders.
HRESULT OpenServerLog(const std::string& logPath, int& log) {
  size_t slash = logPath.rfind('/');
  if (QORBatchFolder(true).empty() || !QORBatchMakeFolders(logPath.substr(0, slash)))
    return QORResultFromErrno(errno ? errno : EACCES);
  log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return log < 0 ? QORResultFromErrno(errno) : S_OK;
}

// Starts the batch server "exe": its log on its standard output and error,
// its end of the channel as descriptor 3 and, when the client has one, the
// client's standard error as descriptor 4 for the batch window.
HRESULT StartServerProcess(const std::string& exe, const std::string& uuid,
                           const std::string& parameterFile, bool showWindow, int log, int channel,
                           pid_t& pid) {
  bool hasStderr = fcntl(2, F_GETFD) >= 0;
  QORProcessOptions options;
  options.stdoutFd = log;
  options.stderrFd = log;
  options.handed = {{channel, 3}};
  if (hasStderr) options.handed.push_back({2, 4});
  options.defaultSignals = true;
  // The server outlives the thread that starts it: it ends when its
  // channel closes, with this process at the latest.
  options.killWithParent = false;
  std::vector<std::string> args = {"--uuid", uuid, "--params", parameterFile, "--channel-fd", "3"};
  if (hasStderr) args.insert(args.end(), {"--window-fd", "4"});
  if (showWindow) args.push_back("--window");
  QORProcess process;
  if (SUCCEEDED(QORStartProcess(exe, args, options, process))) {
    pid = process.pid;
    return S_OK;
  }
  QORFailureReason why;
  QORFailureReasons::GetLast(QorFailureProcess, why);
  fprintf(stderr, "QORBatClientMonitor: %s\n", why.text.c_str());
  QORFailureReasons::Record(QorFailureBatch, QOR_E_BATCH_START,
                            "the batch server did not start: " + why.text);
  return QOR_E_BATCH_START;
}

// A started server: its process and this side's end of its channel.
struct ServerLink {
  pid_t pid = -1;
  int channel = -1;
};

// Starts the server "exe" on a new socket pair, its log on "log", which is
// closed whatever happens. Gives the process and this side's end in "link".
HRESULT LaunchServer(const std::string& exe, const std::string& uuid,
                     const std::string& parameterFile, bool showWindow, int log, ServerLink& link) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    HRESULT hr = QORResultFromErrno(errno);
    close(log);
    return hr;
  }
  HRESULT hr = StartServerProcess(exe, uuid, parameterFile, showWindow, log, pair[1], link.pid);
  close(log);
  close(pair[1]);
  if (FAILED(hr)) {
    close(pair[0]);
    return hr;
  }
  link.channel = pair[0];
  return S_OK;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

struct BatchRecord {
  QORBatchType type = QORBatchTypeTask;
  std::string server;  // for a task
  QORBatchStatus status = QORBatchNotStarted;
  int rc = 0;
  bool ended = false;    // as the notifications delivered so far tell
  bool endRead = false;  // its end has come in (it may wait for delivery)
  bool killRequested = false;
};

struct ServerProcess {
  std::string uuid;
  pid_t pid = -1;
  int pidfd = -1;
  QORBatchChannel channel;
  std::vector<std::string> tasks;  // every task handed to it, in order
  bool alive = true;
};

// A report read but not yet delivered. The batch's record takes the new
// state when the notification is delivered, so that a handler sees the
// state that its notification announces.
struct Pending {
  std::string uuid;
  bool end;
  QORBatchStatus status;
  int rc;
  bool progress = false;  // a task's progress, which changes no state
  int64_t read = 0, written = 0;
};

class QORBatRealClientMonitor : public QORBatClientMonitor {
 public:
  // Makes sure the batch folder and its logs folder exist.
  HRESULT InitializeMonitoring(void*) override {
    std::string folder = QORBatchFolder(true);
    if (folder.empty() || !QORBatchMakeFolders(folder + "/logs"))
      return QORResultFromErrno(errno ? errno : EACCES);
    return S_OK;
  }
  HRESULT StartBatch(const QORUnicodeString& parameterFile, char* uuid, void*, QORBatchType type,
                     void*, int timeout, const char* serverUuid, int noWindow) override;
  HRESULT GetBatchStatus(const char* uuid, QORBatchStatus& status) override;
  HRESULT GetBatchReturnCode(const char* uuid, int& code) override;
  HRESULT WaitOnMessage(int* flag, int timeout, int mode) override;
  HRESULT KillBatch(const char* uuid, int mode) override;
  int GetBatchProcessId(const char* uuid) override;

  std::vector<std::string> TasksOf(const std::string& server) const;

 private:
  HRESULT StartServer(const std::string& parameterFile, const std::string& uuid, int timeout,
                      bool window);
  // Records the started server "uuid" and its batch, starting.
  ServerProcess& AddServer(const std::string& uuid, const ServerLink& link);
  // Whether a report read says that the server "uuid" runs.
  bool HasReportedStart(const std::string& uuid) const;
  // Reads the server's reports until it says that it runs, for "limitMs" at
  // most. False when it did not say so in time, or ended.
  bool WaitForStartReport(ServerProcess& server, int limitMs);
  // Kills a server that did not start and forgets it with every report of
  // it. Returns QOR_E_BATCH_START, with the reason naming its log.
  HRESULT AbandonStart(ServerProcess& server, const std::string& exe, const std::string& logPath);
  HRESULT StartTask(const std::string& parameterFile, const std::string& uuid,
                    const std::string& server, bool window);
  BatchRecord* Find(const char* uuid);
  // Waits up to "ms" (-1: no limit) for reports from live servers and handles
  // what comes. False when no server is alive.
  bool Pump(int ms);
  void Handle(ServerProcess& server, const QORBatchMessage& message);
  // The server's socket has closed: ends its unfinished tasks, reaps it and
  // records its own end, in that order.
  void ServerGone(ServerProcess& server, bool killed);
  void Queue(const std::string& uuid, bool end, QORBatchStatus status, int rc) {
    _pending.push_back({uuid, end, status, rc});
  }
  // Gives "record" the state of "pending" (an ended batch stays as it is).
  static void Apply(BatchRecord& record, const Pending& pending);
  void Deliver(const Pending& pending);

  std::map<std::string, BatchRecord> _batches;
  std::map<std::string, std::unique_ptr<ServerProcess>> _servers;
  std::deque<Pending> _pending;
};

QORBatRealClientMonitor& RealMonitor() {
  // Never destroyed: servers end when this process's sockets close at exit.
  static auto* monitor = new QORBatRealClientMonitor;
  return *monitor;
}

// ---- Starting --------------------------------------------------------------

HRESULT QORBatRealClientMonitor::StartBatch(const QORUnicodeString& parameterFile, char* uuid,
                                            void*, QORBatchType type, void*, int timeout,
                                            const char* serverUuid, int noWindow) {
  if (!uuid || parameterFile.IsEmpty()) return E_INVALIDARG;
  std::string newUuid = QORNewBatchUuid();
  HRESULT hr;
  if (type == QORBatchTypeServer)
    hr = StartServer(parameterFile.ToUTF8(), newUuid, timeout, noWindow == 0);
  else if (type == QORBatchTypeTask)
    hr = StartTask(parameterFile.ToUTF8(), newUuid, serverUuid ? serverUuid : "", noWindow == 0);
  else
    hr = E_INVALIDARG;
  if (SUCCEEDED(hr)) snprintf(uuid, QOR_BATCH_UUID_SIZE, "%s", newUuid.c_str());
  return hr;
}

HRESULT QORBatRealClientMonitor::StartServer(const std::string& parameterFile,
                                             const std::string& uuid, int timeout,
                                             bool showWindow) {
  std::string exe;
  QOR_RETURN_IF_FAILED(FindServerExecutable(exe));
  std::string logPath = QORBatchLogWNZ::GetLogPath(uuid.c_str());
  int log = -1;
  QOR_RETURN_IF_FAILED(OpenServerLog(logPath, log));
  ServerLink link;
  QOR_RETURN_IF_FAILED(LaunchServer(exe, uuid, parameterFile, showWindow, log, link));
  ServerProcess& server = AddServer(uuid, link);
  // The start returns once the server has reported that it runs.
  if (!WaitForStartReport(server, timeout >= 0 ? timeout : kStartTimeoutMs))
    return AbandonStart(server, exe, logPath);
  _batches[uuid].status = QORBatchStarted;
  return S_OK;
}

bool QORBatRealClientMonitor::HasReportedStart(const std::string& uuid) const {
  for (const Pending& p : _pending)
    if (p.uuid == uuid && !p.end && p.status >= QORBatchStarted) return true;
  return false;
}

bool QORBatRealClientMonitor::WaitForStartReport(ServerProcess& server, int limitMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (server.alive && !HasReportedStart(server.uuid)) {
    int left = MsLeft(true, deadline);
    if (left == 0) break;
    struct pollfd p = {server.channel.Fd(), POLLIN, 0};
    int n = poll(&p, 1, left);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    std::vector<QORBatchMessage> messages;
    int got = server.channel.Receive(messages);
    for (const QORBatchMessage& m : messages) Handle(server, m);
    if (got <= 0) ServerGone(server, false);
  }
  return server.alive && HasReportedStart(server.uuid);
}

ServerProcess& QORBatRealClientMonitor::AddServer(const std::string& uuid, const ServerLink& link) {
  auto server = std::make_unique<ServerProcess>();
  server->uuid = uuid;
  server->pid = link.pid;
  server->pidfd = OpenPidFd(link.pid);
  server->channel = QORBatchChannel(link.channel);
  ServerProcess& added = *server;
  _servers[uuid] = std::move(server);
  BatchRecord& record = _batches[uuid];
  record.type = QORBatchTypeServer;
  record.status = QORBatchStarting;
  return added;
}

HRESULT QORBatRealClientMonitor::AbandonStart(ServerProcess& server, const std::string& exe,
                                              const std::string& logPath) {
  // Never started: nothing of it is reported to anyone.
  if (server.alive) {
    kill(server.pid, SIGKILL);
    ServerGone(server, true);
  }
  fprintf(stderr, "QORBatClientMonitor: the batch server did not start (see %s)\n",
          logPath.c_str());
  QORFailureReasons::Record(
      QorFailureBatch, QOR_E_BATCH_START,
      "the batch server " + exe + " did not start (its log: " + logPath + ")");
  const std::string uuid = server.uuid;
  while (!_pending.empty() && _pending.back().uuid == uuid) _pending.pop_back();
  _batches.erase(uuid);
  _servers.erase(uuid);
  return QOR_E_BATCH_START;
}

HRESULT QORBatRealClientMonitor::StartTask(const std::string& parameterFile,
                                           const std::string& uuid, const std::string& server,
                                           bool window) {
  auto it = _servers.find(server);
  if (it == _servers.end()) return E_INVALIDARG;
  ServerProcess& s = *it->second;
  if (!s.alive) return QOR_E_BATCH_SERVER_GONE;
  if (!s.channel.Send({"task", uuid, parameterFile, window ? "1" : "0"})) {
    // The server is going: its end arrives with the next wait.
    return QOR_E_BATCH_SERVER_GONE;
  }
  BatchRecord& record = _batches[uuid];
  record.type = QORBatchTypeTask;
  record.server = server;
  record.status = QORBatchSubmitted;
  s.tasks.push_back(uuid);
  return S_OK;
}

// ---- Reports ---------------------------------------------------------------

BatchRecord* QORBatRealClientMonitor::Find(const char* uuid) {
  if (!uuid) return nullptr;
  auto it = _batches.find(uuid);
  return it == _batches.end() ? nullptr : &it->second;
}

void QORBatRealClientMonitor::Handle(ServerProcess& server, const QORBatchMessage& m) {
  if (m.size() < 3) return;
  BatchRecord* record = Find(m[1].c_str());
  // A server speaks only for itself and its own tasks.
  if (!record || record->endRead || (m[1] != server.uuid && record->server != server.uuid)) return;
  if (m[0] == "progress" && m.size() == 4 && m[1] != server.uuid) {
    char* end1 = nullptr;
    char* end2 = nullptr;
    long long read = strtoll(m[2].c_str(), &end1, 10), written = strtoll(m[3].c_str(), &end2, 10);
    if (m[2].empty() || m[3].empty() || *end1 || *end2 || read < 0 || written < 0) return;
    Pending pending{m[1], false, QORBatchNotStarted, 0};
    pending.progress = true;
    pending.read = read;
    pending.written = written;
    _pending.push_back(pending);
    return;
  }
  if (m.size() != 3) return;
  char* end = nullptr;
  long value = strtol(m[2].c_str(), &end, 10);
  if (m[2].empty() || *end) return;
  if (m[0] == "status") {
    Queue(m[1], false, static_cast<QORBatchStatus>(value), 0);
  } else if (m[0] == "end") {
    record->endRead = true;
    Queue(m[1], true, record->killRequested ? QORBatchKilled : QORBatchEnded,
          static_cast<int>(value));
  }
}

void QORBatRealClientMonitor::ServerGone(ServerProcess& server, bool killed) {
  if (!server.alive) return;
  server.alive = false;
  server.channel.Close();
  for (const std::string& task : server.tasks) {
    BatchRecord& record = _batches[task];
    if (record.endRead) continue;  // its own end is on its way
    record.endRead = record.ended = true;
    record.rc = record.killRequested || killed ? QOR_BATCH_RC_KILLED : QOR_BATCH_RC_SERVER_LOST;
    record.status = record.killRequested || killed ? QORBatchKilled : QORBatchEnded;
    Queue(task, true, record.status, record.rc);
  }
  // The socket closes as the server exits; give it a moment, then force it.
  bool exited = false;
  if (server.pidfd >= 0) {
    struct pollfd p = {server.pidfd, POLLIN, 0};
    exited = poll(&p, 1, kKillGraceMs) > 0;
  }
  if (!exited && server.pidfd >= 0) kill(server.pid, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(server.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (server.pidfd >= 0) close(server.pidfd);
  server.pidfd = -1;
  BatchRecord& record = _batches[server.uuid];
  record.endRead = record.ended = true;
  if (got == server.pid && WIFEXITED(status))
    record.rc = WEXITSTATUS(status);
  else if (got == server.pid && WIFSIGNALED(status))
    record.rc = 128 + WTERMSIG(status);
  else
    record.rc = QOR_BATCH_RC_SERVER_LOST;
  record.status = killed || record.killRequested ? QORBatchKilled : QORBatchEnded;
  Queue(server.uuid, true, record.status, record.rc);
}

bool QORBatRealClientMonitor::Pump(int ms) {
  std::vector<ServerProcess*> live;
  std::vector<struct pollfd> fds;
  for (auto& entry : _servers) {
    if (!entry.second->alive) continue;
    live.push_back(entry.second.get());
    fds.push_back({entry.second->channel.Fd(), POLLIN, 0});
  }
  if (live.empty()) return false;
  int n = poll(fds.data(), fds.size(), ms);
  if (n <= 0) return true;
  for (size_t i = 0; i < live.size(); ++i) {
    if (!fds[i].revents) continue;
    std::vector<QORBatchMessage> messages;
    int got = live[i]->channel.Receive(messages);
    for (const QORBatchMessage& m : messages) Handle(*live[i], m);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ServerGone(*live[i], false);
  }
  return true;
}

void QORBatRealClientMonitor::Apply(BatchRecord& record, const Pending& pending) {
  if (record.ended) return;
  record.status = pending.status;
  if (pending.end) {
    record.rc = pending.rc;
    record.ended = true;
  }
}

void QORBatRealClientMonitor::Deliver(const Pending& pending) {
  if (pending.progress) {
    QORBatchNotification* notification =
        new QORBatchProgressNotif(pending.uuid.c_str(), pending.read, pending.written);
    GetBatchPublisherWNZ()->Dispatch(notification, "QORBatchProgress");
    notification->Release();
    return;
  }
  auto it = _batches.find(pending.uuid);
  if (it != _batches.end()) Apply(it->second, pending);
  QORBatchNotification* notification;
  if (pending.end)
    notification = new QORBatchEndNotifWNZ(pending.uuid.c_str());
  else
    notification = new QORBatchOtherStepsNotif(pending.uuid.c_str());
  GetBatchPublisherWNZ()->Dispatch(notification,
                                   pending.end ? "QORBatchEnd" : "QORBatchOtherSteps");
  notification->Release();
}

HRESULT QORBatRealClientMonitor::WaitOnMessage(int* flag, int timeout, int) {
  if (!flag) return E_INVALIDARG;
  bool limited = timeout >= 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout : 0);
  bool setOnEntry = *flag != 0;
  for (;;) {
    Pump(0);  // what has arrived already
    while (!_pending.empty()) {
      Pending next = _pending.front();
      _pending.pop_front();
      Deliver(next);
      // The rest stays queued for the next wait once the awaited event came.
      if (*flag && !setOnEntry) return S_OK;
    }
    if (*flag) return S_OK;
    int left = MsLeft(limited, deadline);
    if (limited && left == 0) return QOR_E_BATCH_TIMEOUT;
    if (!Pump(left)) return QOR_E_BATCH_NOTHING;
  }
}

HRESULT QORBatRealClientMonitor::GetBatchStatus(const char* uuid, QORBatchStatus& status) {
  BatchRecord* record = Find(uuid);
  if (!record) return E_INVALIDARG;
  status = record->status;
  return S_OK;
}

HRESULT QORBatRealClientMonitor::GetBatchReturnCode(const char* uuid, int& code) {
  BatchRecord* record = Find(uuid);
  if (!record) return E_INVALIDARG;
  if (!record->ended) return E_FAIL;
  code = record->rc;
  return S_OK;
}

// ---- Ending ----------------------------------------------------------------

HRESULT QORBatRealClientMonitor::KillBatch(const char* uuid, int) {
  BatchRecord* record = Find(uuid);
  if (!record) return E_INVALIDARG;
  if (record->endRead) return S_OK;
  record->killRequested = true;
  if (record->type == QORBatchTypeServer) {
    ServerProcess& server = *_servers[uuid];
    kill(server.pid, SIGTERM);
    ServerGone(server, true);
    return S_OK;
  }
  ServerProcess& server = *_servers[record->server];
  std::string task = uuid;
  if (!server.channel.Send({"kill", task})) {
    ServerGone(server, false);
    return S_OK;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTaskKillWaitMs);
  while (!_batches[task].endRead) {
    int left = MsLeft(true, deadline);
    if (left == 0 || !Pump(left)) break;
  }
  if (!_batches[task].endRead) return QOR_E_BATCH_TIMEOUT;
  // The task has ended when the kill returns; its notification follows.
  for (const Pending& p : _pending)
    if (p.uuid == task && p.end) Apply(_batches[task], p);
  return S_OK;
}

int QORBatRealClientMonitor::GetBatchProcessId(const char* uuid) {
  if (!uuid) return 0;
  auto it = _servers.find(uuid);
  return it != _servers.end() && it->second->alive ? it->second->pid : 0;
}

std::vector<std::string> QORBatRealClientMonitor::TasksOf(const std::string& server) const {
  auto it = _servers.find(server);
  return it == _servers.end() ? std::vector<std::string>() : it->second->tasks;
}

}  // namespace

// ---- The monitor's entry points --------------------------------------------

QORBatClientMonitorWNZ::~QORBatClientMonitorWNZ() = default;
QORBatClientMonitor::~QORBatClientMonitor() = default;

int QORBatClientMonitor::GetBatchProcessId(const char*) { return 0; }

QORBatClientMonitorWNZ* QORBatClientMonitorWNZ::GetTheClientMonitorWNZ() {
  return QORBatClientMonitor::GetTheClientMonitor();
}

QORBatClientMonitor* QORBatClientMonitor::GetTheClientMonitor() {
  return g_override ? g_override : &RealMonitor();
}

void QORBatClientMonitor::SetTheClientMonitor(QORBatClientMonitor* monitor) {
  g_override = monitor;
}

// ---- Notifications ---------------------------------------------------------

QORBatchNotification::QORBatchNotification(const char* uuid) {
  snprintf(_uuid, sizeof _uuid, "%s", uuid ? uuid : "");
}
QORBatchNotification::~QORBatchNotification() = default;

QORMetaClass* QORBatchNotification::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject("QORBatchNotification", 0, QORNotification::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORBatchNotification));
  return meta;
}
QORMetaClass* QORBatchNotification::GetMetaObject() const { return MetaObject(); }

QORMetaClass* QORBatchEndNotifWNZ::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject(ClassName(), 0, QORBatchNotification::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORBatchEndNotifWNZ));
  return meta;
}
QORMetaClass* QORBatchEndNotifWNZ::GetMetaObject() const { return MetaObject(); }

QORMetaClass* QORBatchOtherStepsNotif::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject(ClassName(), 0, QORBatchNotification::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORBatchOtherStepsNotif));
  return meta;
}
QORMetaClass* QORBatchOtherStepsNotif::GetMetaObject() const { return MetaObject(); }

QORMetaClass* QORBatchProgressNotif::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject(ClassName(), 0, QORBatchNotification::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORBatchProgressNotif));
  return meta;
}
QORMetaClass* QORBatchProgressNotif::GetMetaObject() const { return MetaObject(); }

QORPublisher* GetBatchPublisherWNZ() {
  static QORPublisher* publisher = new QORPublisher;
  return publisher;
}

// ---- Logs ------------------------------------------------------------------

std::string QORBatchLogWNZ::GetLogPath(const char* uuid) {
  if (!QORIsBatchUuid(uuid)) return "";
  return QORBatchFolder(false) + "/logs/" + uuid + ".log";
}

void QORBatchLogWNZ::DeleteLogs(const char* uuid) {
  std::string path = GetLogPath(uuid);
  if (path.empty()) return;
  unlink(path.c_str());
  for (const std::string& task : RealMonitor().TasksOf(uuid)) {
    std::string taskLog = GetLogPath(task.c_str());
    if (!taskLog.empty()) unlink(taskLog.c_str());
  }
}

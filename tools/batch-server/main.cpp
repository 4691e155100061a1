// QORBatchServer: the process behind a server batch.
//
//   QORBatchServer --uuid UUID --params FILE --channel-fd FD [--window-fd FD] [--window]
//       serves the client monitor over the socket FD: runs the tasks it is
//       given one at a time, each in a child process of its own, and reports
//       each status change, the progress that the task reports over a pipe,
//       and each end. Ends when the client's end of the
//       socket closes (the client is gone), on SIGTERM, SIGINT or SIGHUP;
//       a running task is killed and reaped first.
//   QORBatchServer --run-task FILE [--uuid UUID] [--window-fd FD] [--progress-fd FD]
//       runs one task in this process and exits with its return code; its
//       log lines go to standard error and, with --window-fd, to FD too;
//       with --progress-fd, its progress lines go to that FD.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "QORBatchLog.h"
#include "QORBatchTask.h"
#include "batch/QORBatClientMonitor.h"
#include "batch/QORBatchChannel.h"
#include "batch/QORBatchParameterFile.h"
#include "process/QORProcess.h"

namespace {

struct Options {
  std::string uuid, params, runTask;
  int channel = -1;
  int window = -1;
  int progress = -1;  // of a task run on its own
  bool showWindow = false;
};

struct Task {
  std::string uuid, params;
  bool window = false;
};

struct Running {
  pid_t pid = -1;
  Task task;
  bool killed = false;
  int progress = -1;    // the read end of the task's progress pipe
  std::string pending;  // a progress line not read whole yet
};

int Usage() {
  fprintf(stderr,
          "usage: QORBatchServer --uuid UUID --params FILE --channel-fd FD [--window-fd FD] "
          "[--window]\n"
          "       QORBatchServer --run-task FILE [--uuid UUID] [--window-fd FD] "
          "[--progress-fd FD]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string value;
    if (a == "--uuid" && next(o.uuid)) continue;
    if (a == "--params" && next(o.params)) continue;
    if (a == "--run-task" && next(o.runTask)) continue;
    if (a == "--window") {
      o.showWindow = true;
      continue;
    }
    if ((a == "--channel-fd" || a == "--window-fd" || a == "--progress-fd") && next(value)) {
      char* end = nullptr;
      long fd = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || fd < 0) return false;
      (a == "--channel-fd"  ? o.channel
       : a == "--window-fd" ? o.window
                            : o.progress) = static_cast<int>(fd);
      continue;
    }
    return false;
  }
  return true;
}

// The task's child process: this program again with --run-task, its own
// log on its standard output and error, its window when it shows one, and
// killed with the server. It reports its progress as lines "READ WRITTEN"
// on a pipe, whose read end goes to "progress" (-1 when none could be made:
// the task runs without). Gives its process id, or -1.
pid_t StartTask(const Task& task, const Options& o, int& progress) {
  std::string logPath = QORBatchLogWNZ::GetLogPath(task.uuid.c_str());
  int log =
      logPath.empty() ? -1 : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pipe[2] = {-1, -1};
  if (pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) pipe[0] = pipe[1] = -1;
  QORProcessOptions options;
  if (log >= 0) options.stdoutFd = options.stderrFd = log;
  options.defaultSignals = true;
  std::vector<std::string> args = {"--run-task", task.params, "--uuid", task.uuid};
  if (task.window && o.window >= 0) {
    options.handed.push_back({o.window, 3});
    args.insert(args.end(), {"--window-fd", "3"});
  }
  if (pipe[1] >= 0) {
    options.handed.push_back({pipe[1], 4});
    args.insert(args.end(), {"--progress-fd", "4"});
  }
  QORProcess process;
  HRESULT hr = QORStartProcess(QORThisProgram(), args, options, process);
  if (log >= 0) close(log);
  if (pipe[1] >= 0) close(pipe[1]);
  if (FAILED(hr) && pipe[0] >= 0) close(pipe[0]);
  progress = SUCCEEDED(hr) ? pipe[0] : -1;
  return SUCCEEDED(hr) ? process.pid : -1;
}

// Passes on what the running task has reported of its progress; at the end
// of its pipe (the task has ended), closes it.
void ForwardProgress(Running& running, QORBatchChannel& channel) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(running.progress, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      running.pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || errno != EAGAIN) {
      close(running.progress);
      running.progress = -1;
    }
    break;
  }
  size_t start = 0, end;
  std::string last;
  while ((end = running.pending.find('\n', start)) != std::string::npos) {
    last = running.pending.substr(start, end - start);
    start = end + 1;
  }
  running.pending.erase(0, start);
  // Only the newest counts: the client shows where the task is now.
  long long objectsRead = 0, objectsWritten = 0;
  if (!last.empty() && sscanf(last.c_str(), "%lld %lld", &objectsRead, &objectsWritten) == 2)
    channel.Send({"progress", running.task.uuid, std::to_string(objectsRead),
                  std::to_string(objectsWritten)});
}

// A server at work: the tasks waiting, the one running, and the reasons to
// stop. Each task runs in a child process of its own, one at a time.
class Server {
 public:
  Server(const Options& o, const QORBatchLog& log, QORBatchChannel& channel, int signals)
      : _o(o), _log(log), _channel(channel), _signals(signals) {}

  // Serves until the client is gone or a signal says to stop; a running task
  // is killed and reaped first. Gives the exit code.
  int Run() {
    while (!_stopping) {
      struct pollfd fds[3] = {
          {_channel.Fd(), POLLIN, 0}, {_signals, POLLIN, 0}, {_running.progress, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents && _running.progress >= 0) ForwardProgress(_running, _channel);
      if (fds[1].revents) ReadSignals();
      if (!_stopping && fds[0].revents) ReadClient();
      if (!_stopping) StartNextTask();
    }
    KillRunningTask();
    return _exitCode;
  }

 private:
  void ReadSignals() {
    struct signalfd_siginfo info;
    while (read(_signals, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) {
        Stop(static_cast<int>(info.ssi_signo));
        return;
      }
      ReapTasks();
      // signalfd is blocking: read only what poll announced.
      struct pollfd more = {_signals, POLLIN, 0};
      if (poll(&more, 1, 0) <= 0) return;
    }
  }

  void Stop(int signal) {
    _log.Printf("server %s: signal %d, stopping", _o.uuid.c_str(), signal);
    _exitCode = 128 + signal;
    _stopping = true;
  }

  void ReapTasks() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
      if (pid == _running.pid) TaskEnded(status);
  }

  void TaskEnded(int status) {
    // What it reported before it ended comes before its end.
    if (_running.progress >= 0) {
      ForwardProgress(_running, _channel);
      if (_running.progress >= 0) close(_running.progress);
    }
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (_running.killed) rc = QOR_BATCH_RC_KILLED;
    _log.Printf("server %s: task %s ended, return code %d", _o.uuid.c_str(),
                _running.task.uuid.c_str(), rc);
    _channel.Send({"end", _running.task.uuid, std::to_string(rc)});
    _running = Running();
  }

  void ReadClient() {
    std::vector<QORBatchMessage> messages;
    int got = _channel.Receive(messages);
    for (const QORBatchMessage& m : messages) {
      if (m.size() == 4 && m[0] == "task" && QORIsBatchUuid(m[1].c_str()))
        QueueTask({m[1], m[2], m[3] == "1"});
      else if (m.size() == 2 && m[0] == "kill")
        KillTask(m[1]);
    }
    if (got <= 0) {
      _log.Printf("server %s: the client is gone, stopping", _o.uuid.c_str());
      _stopping = true;
    }
  }

  void QueueTask(const Task& task) {
    _queue.push_back(task);
    _log.Printf("server %s: task %s queued", _o.uuid.c_str(), task.uuid.c_str());
  }

  // The running task is killed (its end follows when it is reaped); a
  // waiting one ends at once.
  void KillTask(const std::string& uuid) {
    if (_running.pid > 0 && _running.task.uuid == uuid) {
      _running.killed = true;
      kill(_running.pid, SIGKILL);
    }
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
      if (it->uuid != uuid) continue;
      _queue.erase(it);
      _channel.Send({"end", uuid, std::to_string(QOR_BATCH_RC_KILLED)});
      return;
    }
  }

  void StartNextTask() {
    if (_running.pid > 0 || _queue.empty()) return;
    _running = Running();
    _running.task = _queue.front();
    _queue.pop_front();
    _running.pid = StartTask(_running.task, _o, _running.progress);
    if (_running.pid < 0) {
      _log.Printf("server %s: cannot start task %s", _o.uuid.c_str(), _running.task.uuid.c_str());
      _channel.Send({"end", _running.task.uuid, std::to_string(QOR_BATCH_RC_SERVER_LOST)});
      _running = Running();
      return;
    }
    _log.Printf("server %s: task %s running (pid %d)", _o.uuid.c_str(), _running.task.uuid.c_str(),
                static_cast<int>(_running.pid));
    _channel.Send({"status", _running.task.uuid, std::to_string(QORBatchRunning)});
  }

  void KillRunningTask() {
    if (_running.pid <= 0) return;
    kill(_running.pid, SIGKILL);
    waitpid(_running.pid, nullptr, 0);
  }

  const Options& _o;
  const QORBatchLog& _log;
  QORBatchChannel& _channel;
  const int _signals;
  std::deque<Task> _queue;
  Running _running;
  int _exitCode = 0;
  bool _stopping = false;
};

// Reads the server's parameter file and logs the batch it serves. False
// (and the reason in the log) when the file cannot be used.
bool LogBatch(const Options& o, const QORBatchLog& log) {
  QORBatchParameterFile params;
  std::string error;
  if (FAILED(QORReadBatchParameterFile(o.params, params, error))) {
    log.Printf("server %s: %s", o.uuid.c_str(), error.c_str());
    return false;
  }
  log.Printf("server %s: batch %s, pid %d", o.uuid.c_str(), params.name.c_str(),
             static_cast<int>(getpid()));
  for (const auto& p : params.parameters)
    log.Printf("server %s: parameter %s = %s", o.uuid.c_str(), p.first.c_str(),
               p.second.empty() ? "" : p.second.front().c_str());
  return true;
}

// The signals that stop the server, and the ends of its tasks, as a
// descriptor to poll (-1 when none could be made); a broken pipe is ignored.
int SignalsToPoll() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &handled, SFD_CLOEXEC);
}

int Serve(const Options& o) {
  QORBatchLog log(2, o.showWindow ? o.window : -1);
  if (!LogBatch(o, log)) return 2;
  int signals = SignalsToPoll();
  if (signals < 0) return 2;
  QORBatchChannel channel(o.channel);
  if (!channel.Send({"status", o.uuid, std::to_string(QORBatchStarted)})) return 2;
  return Server(o, log, channel, signals).Run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("QORBatchServer %s\n", QOR_VERSION_TEXT);
    return 0;
  }
  Options o;
  if (!ParseOptions(argc, argv, o)) return Usage();
  if (!o.runTask.empty()) {
    // As a task of a server: a window whose reader has gone fails its
    // writes instead of ending the task.
    signal(SIGPIPE, SIG_IGN);
    QORBatchLog log(2, o.window);
    return QORRunBatchTask(o.uuid.empty() ? QORNewBatchUuid() : o.uuid, o.runTask, log, o.progress);
  }
  if (o.uuid.empty() || o.params.empty() || o.channel < 0) return Usage();
  return Serve(o);
}

#include "process/QORProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "system/QORFailureReasons.h"

extern char** environ;

namespace {

HRESULT Refuse(const std::string& what, int err, const char* why = nullptr) {
  HRESULT hr = err == EINVAL ? E_INVALIDARG : QORResultFromErrno(err);
  if (why)
    QORFailureReasons::Record(QorFailureProcess, hr, what + ": " + why);
  else
    QORFailureReasons::RecordErrno(QorFailureProcess, hr, what, err);
  return hr;
}

// Opens the child's output file without following a link to another file:
// created if missing, emptied only once it is known to be a regular file of
// its own. Gives the descriptor, or -1 with the failure recorded in "hr".
int OpenOutput(const QORUnicodeString& path, const std::string& executable, HRESULT& hr) {
  const std::string what = "cannot create " + path.ToUTF8() + ", the output of " + executable;
  // O_NONBLOCK: a FIFO without a reader is refused at once instead of waited on.
  int fd = open(path.ConvertToChar(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    hr = err == ELOOP ? Refuse(what, err, "it is a symbolic link")
                      : Refuse(what, err == ENXIO ? EINVAL : err,
                               err == ENXIO ? "it is not a regular file" : nullptr);
    return -1;
  }
  struct stat st;
  int err = 0;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    why = "it is not a regular file";
  } else if (st.st_nlink != 1) {
    err = EMLINK;
    why = "it is linked to another name";
  } else if (ftruncate(fd, 0) != 0) {
    err = errno;
  }
  if (err != 0) {
    close(fd);
    hr = Refuse(what, err, why);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Everything the child does between the fork and the exec, made before the
// fork: after it, the child of a process with threads may only make
// async-signal-safe calls, and the child of vfork must leave the caller's
// memory as it is.
struct ChildPlan {
  std::vector<char*> argv;
  // The child's descriptors: each move's "fd" (a copy of the caller's, above
  // every "as") becomes "as". The standard streams come first.
  std::vector<QORProcessOptions::Handed> moves;
  std::vector<int> keep;  // every "as", sorted: the child closes the others
  int report = -1;        // where the child writes the errno of a failed start
  pid_t parent = -1;
  bool killWithParent = true;
  bool defaultSignals = false;
  sigset_t mask;  // the starting thread's own, for a child that keeps it
  std::vector<std::pair<int, struct rlimit>> limits;
};

// Closes every descriptor from "low" up to "high" (both included).
void CloseRange(unsigned low, unsigned high) {
  if (low > high || close_range(low, high, 0) == 0) return;
  // Kernels before 5.9: one at a time, up to the descriptor limit.
  struct rlimit open = {};
  getrlimit(RLIMIT_NOFILE, &open);
  rlim_t end = std::min<rlim_t>(open.rlim_cur, rlim_t{high} + 1);
  for (rlim_t fd = low; fd < end; ++fd) close(static_cast<int>(fd));
}

[[noreturn]] void Fail(const ChildPlan& plan, int err) {
  ssize_t ignored = write(plan.report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// The child's side: its descriptors, signals and limits, then the program.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Killed with the thread that started it, and so with a killed caller;
  // a caller that died before this line is caught by the parent test.
  if (plan.killWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(127);
  }
  for (const QORProcessOptions::Handed& move : plan.moves)
    if (dup2(move.fd, move.as) < 0) Fail(plan, errno);
  unsigned next = 3;
  for (int fd : plan.keep) {
    if (fd < 3) continue;
    CloseRange(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  CloseRange(next, static_cast<unsigned>(plan.report) - 1);
  CloseRange(static_cast<unsigned>(plan.report) + 1, ~0U);
  for (const auto& limit : plan.limits)
    if (setrlimit(limit.first, &limit.second) != 0) Fail(plan, errno);
  // Every signal is blocked here (see QORStartProcess): a handler of the
  // caller goes back to the default before any signal can reach it, since
  // it would run in the caller's memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                   (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (!handled && !(plan.defaultSignals && action.sa_handler == SIG_IGN)) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, plan.defaultSignals ? &none : &plan.mask, nullptr);
  execve(plan.argv[0], plan.argv.data(), environ);
  Fail(plan, errno);
}

// Copies "fd" above every descriptor the child is to have, close-on-exec,
// so that the child's dup2 onto its numbers never overwrites one it still
// needs. Gives the copy, or -1 with errno set.
int CopyAbove(int fd, int floor) { return fcntl(fd, F_DUPFD_CLOEXEC, floor); }

bool ValidOptions(const QORProcessOptions& options) {
  std::vector<int> numbers;
  for (int stream : {options.stdinFd, options.stdoutFd, options.stderrFd})
    if (stream < QORProcessOptions::kNullDevice) return false;
  for (const QORProcessOptions::Handed& h : options.handed) {
    if (h.fd < 0 || h.as < 3) return false;
    numbers.push_back(h.as);
  }
  std::sort(numbers.begin(), numbers.end());
  return std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

// The resource limits of "options", each no higher than the caller's own
// hard limit (which an unprivileged child could not raise).
std::vector<std::pair<int, struct rlimit>> Limits(const QORProcessOptions& options) {
  std::vector<std::pair<int, struct rlimit>> limits;
  auto add = [&limits](int resource, rlim_t soft, rlim_t hard) {
    struct rlimit now;
    if (getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY) {
      soft = std::min(soft, now.rlim_max);
      hard = std::min(hard, now.rlim_max);
    }
    limits.push_back({resource, {soft, hard}});
  };
  if (options.memoryLimitBytes > 0)
    add(RLIMIT_AS, options.memoryLimitBytes, options.memoryLimitBytes);
  if (options.cpuLimitSeconds > 0)
    add(RLIMIT_CPU, options.cpuLimitSeconds, rlim_t{options.cpuLimitSeconds} + 1);
  return limits;
}

// The descriptors made for one start, closed when it is over.
class StartDescriptors {
 public:
  ~StartDescriptors() { CloseAll(); }
  void CloseAll() {
    for (int fd : _fds) close(fd);
    _fds.clear();
  }
  // Keeps "fd" (when valid) to close at the end; gives it.
  int Own(int fd) {
    if (fd >= 0) _fds.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> _fds;
};

// Fills the descriptor part of "plan": a copy above every child number of
// each stream and handed descriptor, and the report pipe's writing end.
// "output" is the opened output file, or -1. Returns 0 or an errno value.
int PlanDescriptors(const QORProcessOptions& options, int output, int reportWrite,
                    StartDescriptors& made, ChildPlan& plan) {
  int floor = 3;
  for (const QORProcessOptions::Handed& h : options.handed) floor = std::max(floor, h.as + 1);
  std::vector<QORProcessOptions::Handed> wanted;
  int streams[3] = {options.stdinFd, output >= 0 ? output : options.stdoutFd, options.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == QORProcessOptions::kNullDevice) {
      streams[i] = made.Own(open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (streams[i] < 0) return errno;
    }
    if (streams[i] >= 0) wanted.push_back({streams[i], i});
    plan.keep.push_back(i);
  }
  for (const QORProcessOptions::Handed& h : options.handed) {
    wanted.push_back(h);
    plan.keep.push_back(h.as);
  }
  for (const QORProcessOptions::Handed& w : wanted) {
    int copy = made.Own(CopyAbove(w.fd, floor));
    if (copy < 0) return errno;
    plan.moves.push_back({copy, w.as});
  }
  plan.report = made.Own(CopyAbove(reportWrite, floor));
  if (plan.report < 0) return errno;
  std::sort(plan.keep.begin(), plan.keep.end());
  return 0;
}

// Reads what the child reported through "report": 0 once it has started
// the executable, else the errno of its failure.
int ReadReport(int report) {
  int err = 0;
  ssize_t got;
  do {
    got = read(report, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

HRESULT QORStartProcess(const std::string& executable, const std::vector<std::string>& arguments,
                        const QORProcessOptions& options, QORProcess& process) {
  if (executable.empty() || !ValidOptions(options)) return E_INVALIDARG;
  const std::string what = "cannot start " + executable;
  ChildPlan plan;
  plan.argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.parent = getpid();
  plan.killWithParent = options.killWithParent;
  plan.defaultSignals = options.defaultSignals;
  plan.limits = Limits(options);

  StartDescriptors made;
  int output = -1;
  if (!options.stdoutPath.IsEmpty()) {
    HRESULT hr = S_OK;
    output = made.Own(OpenOutput(options.stdoutPath, executable, hr));
    if (output < 0) return FAILED(hr) ? hr : Refuse(what, errno);
  }
  // The child reports a failed start through this pipe; it closes on exec.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return Refuse(what, errno);
  made.Own(report[1]);
  int reading = report[0];
  int err = PlanDescriptors(options, output, report[1], made, plan);
  if (err != 0) {
    close(reading);
    return Refuse(what, err);
  }

  // No signal may reach the child before it has put the caller's handlers
  // aside; the starting thread gets its own mask back at once.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  // vfork: the child borrows this process's memory until it execs, so that
  // starting it copies nothing (this process may hold a large body).
  pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  made.CloseAll();  // the reading end then sees the end of the child's copy
  if (pid < 0) {
    close(reading);
    return Refuse(what, forkErr);
  }
  int startErr = ReadReport(reading);
  close(reading);
  if (startErr != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Refuse(what, startErr);
  }
  process.pid = pid;
  return S_OK;
}

HRESULT QORStartProcess(const std::string& executable, const std::vector<std::string>& arguments,
                        const QORUnicodeString& stdoutPath, QORProcess& process) {
  if (executable.empty() || stdoutPath.IsEmpty()) return E_INVALIDARG;
  QORProcessOptions options;
  options.stdoutPath = stdoutPath;
  return QORStartProcess(executable, arguments, options, process);
}

HRESULT QORWaitProcess(QORProcess& process, int& exitStatus) {
  if (process.pid <= 0) return E_INVALIDARG;
  int status = 0;
  pid_t pid = process.pid;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int err = errno;
      process.pid = -1;
      return Refuse("cannot wait for process " + std::to_string(pid), err);
    }
  }
  process.pid = -1;
  if (WIFEXITED(status))
    exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exitStatus = 128 + WTERMSIG(status);
  else
    exitStatus = 255;
  return S_OK;
}

HRESULT QORRunProcess(const std::string& executable, const std::vector<std::string>& arguments,
                      const QORUnicodeString& stdoutPath, int& exitStatus) {
  QORProcess process;
  QOR_RETURN_IF_FAILED(QORStartProcess(executable, arguments, stdoutPath, process));
  return QORWaitProcess(process, exitStatus);
}

HRESULT QORPlaceProcessOutput(const std::string& executable, const QORUnicodeString& output,
                              const QORUnicodeString& stdoutPath) {
  if (executable.empty() || output.IsEmpty() || stdoutPath.IsEmpty()) return E_INVALIDARG;
  int from = open(output.ConvertToChar(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (from < 0)
    return Refuse("cannot read " + output.ToUTF8() + ", the output of " + executable, errno);
  HRESULT hr = S_OK;
  int to = OpenOutput(stdoutPath, executable, hr);
  if (to < 0) {
    close(from);
    return hr;
  }
  const std::string what = "cannot write " + stdoutPath.ToUTF8() + ", the output of " + executable;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      hr = Refuse("cannot read " + output.ToUTF8() + ", the output of " + executable, errno);
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got && SUCCEEDED(hr);) {
      ssize_t n = write(to, buffer + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        hr = Refuse(what, errno);
      else
        done += n;
    }
    if (FAILED(hr)) break;
  }
  close(from);
  if (close(to) != 0 && SUCCEEDED(hr)) hr = Refuse(what, errno);
  return hr;
}

std::string QORThisProgram() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

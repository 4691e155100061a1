#include "process/QORProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Moves a descriptor above the standard ones, so that the child's dup2
// onto 0 and 1 never overwrites one it still needs.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

HRESULT QORStartProcess(const std::string& executable, const std::vector<std::string>& arguments,
                        const QORUnicodeString& stdoutPath, QORProcess& process) {
  if (executable.empty() || stdoutPath.IsEmpty()) return E_INVALIDARG;

  // Everything the child needs is made before the fork: after it, the child
  // of a process with threads may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  HRESULT hr = S_OK;
  int output = AboveStandard(OpenOutput(stdoutPath, executable, hr));
  if (output < 0) return FAILED(hr) ? hr : Refuse("cannot start " + executable, errno);
  int input = AboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The child reports a failed exec through this pipe; it closes on exec.
  int report[2] = {-1, -1};
  if (input < 0 || pipe2(report, O_CLOEXEC) != 0) {
    hr = Refuse("cannot start " + executable, errno);
    close(output);
    if (input >= 0) close(input);
    return hr;
  }
  const pid_t parent = getpid();
  // vfork: the child borrows this process's memory until it execs, so that
  // starting it copies nothing (this process may hold a large body).
  pid_t pid = vfork();
  if (pid == 0) {
    // Killed with the thread that started it, and so with a killed caller;
    // a caller that died before this line is caught by the parent test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(input, 0);
    dup2(output, 1);
    execve(executable.c_str(), argv.data(), environ);
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  int forkErr = errno;
  close(report[1]);
  close(output);
  close(input);
  if (pid < 0) {
    close(report[0]);
    return Refuse("cannot start " + executable, forkErr);
  }
  int execErr = 0;
  ssize_t got;
  do {
    got = read(report[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Refuse("cannot start " + executable, execErr);
  }
  process.pid = pid;
  return S_OK;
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

#include "QORProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QORFailureReasons.h"

extern char** environ;

HRESULT QORRunProcess(const std::string& executable, const std::vector<std::string>& arguments,
                      const QORUnicodeString& stdoutPath, int& exitStatus) {
  if (executable.empty() || stdoutPath.IsEmpty()) return E_INVALIDARG;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The output file is made here rather than in the child, so that a folder
  // that refuses it is told apart from a program that cannot start.
  int output = open(stdoutPath.ConvertToChar(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) {
    int err = errno;
    QORFailureReasons::RecordErrno(
        QorFailureProcess, QORResultFromErrno(err),
        "cannot create " + stdoutPath.ToUTF8() + ", the output of " + executable, err);
    return QORResultFromErrno(err);
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(output);
    return E_OUTOFMEMORY;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);

  pid_t pid = -1;
  int err = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output);
  if (err != 0) {
    QORFailureReasons::RecordErrno(QorFailureProcess, QORResultFromErrno(err),
                                   "cannot start " + executable, err);
    return QORResultFromErrno(err);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return QORResultFromErrno(errno);
  }
  if (WIFEXITED(status))
    exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exitStatus = 128 + WTERMSIG(status);
  else
    exitStatus = 255;
  return S_OK;
}

// Runs a program as a whole process for a benchmark: started directly (no
// shell), its standard output to a file, timed from the start to its end,
// with its peak resident size.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

struct QORBenchChild {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not start
  long maxRssKiB = 0;
  double seconds = 0;     // wall time
  double cpuSeconds = 0;  // user and system time of all its threads
};

// Runs args[0] with args[1..] and waits for it, with the file "in" as its
// standard input and the file "errors" as its standard error when given.
// REQUIRES: args is not empty and args[0] is a path. A child started with
// posix_spawn begins in this process's address space, whose peak the kernel
// carries into the child's maxRssKiB (see bench_web_import's
// ResetPeakMemory).
inline QORBenchChild QORBenchRun(const std::vector<std::string>& args,
                                 const std::string& out = "/dev/null",
                                 const std::string& in = std::string(),
                                 const std::string& errors = std::string()) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  QORBenchChild child;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return child;
  struct rusage usage;
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  child.maxRssKiB = usage.ru_maxrss;
  child.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  return child;
}

// Calls "ours" and "baseline" one after the other, "ours" first when
// "oursFirst" is set, and flips "oursFirst" for the next pair, so that over
// the iterations both sides see the machine in the same states.
template <class Ours, class Baseline>
void QORBenchAlternate(bool& oursFirst, Ours&& ours, Baseline&& baseline) {
  if (oursFirst) {
    ours();
    baseline();
  } else {
    baseline();
    ours();
  }
  oursFirst = !oursFirst;
}

// QORBenchAlternate of two programs run with QORBenchRun.
inline void QORBenchRunPair(const std::vector<std::string>& ours,
                            const std::vector<std::string>& baseline, bool& oursFirst,
                            QORBenchChild& oursChild, QORBenchChild& baselineChild) {
  QORBenchAlternate(
      oursFirst, [&] { oursChild = QORBenchRun(ours); },
      [&] { baselineChild = QORBenchRun(baseline); });
}

// The build's qor-storage-service on a free loopback port, for the
// benchmarks that talk to it: started directly (no shell) over a store and a
// files folder of the benchmark's, its standard error to /dev/null, and
// stopped when the object goes. Once started, QOR_HTTP_CREDENTIALS names the
// folder of its runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/QORServiceCredentials.h"

extern char** environ;

class QORBenchService {
 public:
  QORBenchService() = default;
  ~QORBenchService() { Stop(); }
  QORBenchService(const QORBenchService&) = delete;
  QORBenchService& operator=(const QORBenchService&) = delete;

  // Starts the service over the store "store" and the folder "files", with
  // "options" after them, and reads the URL that it prints once it listens
  // (waiting up to 30 s). Returns false when it did not start or printed no
  // http URL. REQUIRES: not started.
  bool Start(const std::string& store, const std::string& files,
             const std::vector<std::string>& options = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {QOR_BENCH_BINARY_DIR "/qor-storage-service",
                                     "--port",
                                     "0",
                                     "--store",
                                     store,
                                     "--files",
                                     files};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int err = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err != 0) _pid = -1;
    std::string line;
    char c;
    pollfd wait{out[0], POLLIN, 0};
    while (_pid > 0 && poll(&wait, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
      line.push_back(c);
    close(out[0]);
    if (line.compare(0, 7, "http://") != 0) return false;
    _url = line;
    // Its clients (the library in this process and the commands it starts)
    // find the service's key as a client on another machine would.
    setenv("QOR_HTTP_CREDENTIALS", QORServiceFolder(store).c_str(), 1);
    return true;
  }

  // Stops the service (SIGTERM) and reaps it; nothing when none runs.
  void Stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
    _url.clear();
  }

  // The service's process, or -1 when none runs.
  pid_t Pid() const { return _pid; }
  // "http://127.0.0.1:PORT" once started, else "".
  const std::string& Url() const { return _url; }
  // The line of the service's credential, as the platform's HTTP client
  // adds it, for the benchmarks' own clients.
  std::string AuthorizationLine() const {
    return "Authorization: Bearer " + QORFindServiceKey(_url);
  }

 private:
  pid_t _pid = -1;
  std::string _url;
};

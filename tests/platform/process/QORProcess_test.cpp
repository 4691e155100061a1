// The process service: the child's output file, its descriptors, signals
// and limits, its start and its wait (arguments and exit codes:
// tests/tools/certutil).
#include "process/QORProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "QORTestSupport.h"
#include "system/QORFailureReasons.h"

namespace {

// This test program started again with QOR_PROCESS_PROBE set is the child
// of the tests below: before any test runs, it writes what it was given to
// standard output and ends.
//   fd N TARGET     each open descriptor and what it names
//   blocked N ...   the blocked signals
//   ignored N ...   the ignored signals
int Probe() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 2;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out += "fd " + std::string(entry->d_name) + " " + std::string(target, n > 0 ? n : 0) + "\n";
  }
  closedir(dir);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string blockedLine = "blocked", ignoredLine = "ignored";
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigismember(&blocked, sig) == 1) blockedLine += " " + std::to_string(sig);
    if (sigaction(sig, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
        action.sa_handler == SIG_IGN)
      ignoredLine += " " + std::to_string(sig);
  }
  out += blockedLine + "\n" + ignoredLine + "\n";
  return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 2;
}

[[maybe_unused]] const bool kIsProbe = [] {
  if (getenv("QOR_PROCESS_PROBE")) _exit(Probe());
  return false;
}();

// What the probe wrote: its descriptors and what each names, and the lines
// of its signals.
struct ProbeReport {
  std::map<int, std::string> fds;
  std::string blocked, ignored;
};

ProbeReport ReadProbe(const std::string& text) {
  ProbeReport report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "fd ") == 0) {
      size_t space = line.find(' ', 3);
      report.fds[std::stoi(line.substr(3, space - 3))] = line.substr(space + 1);
    } else if (line.compare(0, 7, "blocked") == 0) {
      report.blocked = line;
    } else if (line.compare(0, 7, "ignored") == 0) {
      report.ignored = line;
    }
  }
  return report;
}

// Runs the probe with "options", its output in "out" of "dir".
ProbeReport RunProbe(const QORTempDir& dir, QORProcessOptions options) {
  options.stdoutPath = dir.File("probe.txt");
  QORScopedEnv probe("QOR_PROCESS_PROBE", "1");
  QORProcess process;
  int status = -1;
  EXPECT_HR(S_OK, QORStartProcess("/proc/self/exe", {}, options, process));
  EXPECT_HR(S_OK, QORWaitProcess(process, status));
  EXPECT_EQ(0, status);
  return ReadProbe(QORReadFile(dir.File("probe.txt")));
}

// What the caller's descriptor "fd" names.
std::string Names(int fd) {
  char target[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return std::string(target, n > 0 ? n : 0);
}

TEST(QORRunProcess, WritesTheOutputFileAndGivesTheExitStatus) {
  QORTempDir dir;
  struct Case {
    const char* label;
    bool stale;  // an earlier output is there
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const Case kCases[] = {
      {"new output file", false, {"-c", "printf 'one two'"}, 0, "one two"},
      {"an earlier output is emptied first", true, {"-c", "printf new"}, 0, "new"},
      {"ended by a signal", false, {"-c", "kill -9 $$"}, 128 + 9, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = dir.File("out.txt");
    unlink(out.c_str());
    if (c.stale) dir.Write("out.txt", "an earlier and longer output");
    int status = -1;
    EXPECT_HR(S_OK, QORRunProcess("/bin/sh", c.args, out, status));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.out, QORReadFile(out));
  }
}

TEST(QORRunProcess, NeverWritesThroughALinkAtTheOutputPath) {
  QORTempDir dir;
  std::string victim = dir.Write("victim.txt", "precious");
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink(victim.c_str(), dir.File("symlink_out").c_str()));
  ASSERT_EQ(0, link(victim.c_str(), dir.File("hardlink_out").c_str()));
  ASSERT_EQ(0, symlink("/dev/null", dir.File("device_out").c_str()));
  struct Case {
    const char* label;
    std::string path;
    HRESULT hr;
  };
  // A FIFO without a reader would block the open for good.
  const Case kCases[] = {
      {"symbolic link to another file", dir.File("symlink_out"), QORResultFromErrno(ELOOP)},
      {"hard link of another file", dir.File("hardlink_out"), QORResultFromErrno(EMLINK)},
      {"FIFO", fifo, E_INVALIDARG},
      {"a folder", dir.path(), QORResultFromErrno(EISDIR)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    int status = -1;
    EXPECT_HR(c.hr, QORRunProcess("/bin/sh", {"-c", "printf written"}, c.path, status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("precious", QORReadFile(victim));
  }
}

TEST(QORStartProcess, FailuresToStart) {
  QORTempDir dir;
  std::string out = dir.File("out.txt");
  std::string notExecutable = dir.Write("plain.txt", "");
  struct Case {
    const char* label;
    std::string executable, output;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"missing program", dir.File("no-such-program"), out, static_cast<HRESULT>(0x80070002)},
      {"not executable", notExecutable, out, E_ACCESSDENIED},
      {"no output path", "/bin/true", "", E_INVALIDARG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProcess process;
    EXPECT_HR(c.hr, QORStartProcess(c.executable, {}, c.output, process));
    EXPECT_EQ(-1, process.pid);
    int status = -1;
    EXPECT_HR(E_INVALIDARG, QORWaitProcess(process, status));
  }
}

// A process that is not a child of this one cannot be waited for: the code
// comes with the reason.
TEST(QORWaitProcess, AProcessNotOursIsRefusedWithAReason) {
  QORProcess process;
  process.pid = getppid();
  int status = -1;
  QORFailureReasons::Forget();
  EXPECT_HR(QORResultFromErrno(ECHILD), QORWaitProcess(process, status));
  EXPECT_EQ(-1, process.pid);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureProcess, reason));
  EXPECT_EQ("cannot wait for process " + std::to_string(getppid()) + ": No child processes",
            reason.text);
}

TEST(QORStartProcess, ChildrenRunAlongsideUntilWaitedFor) {
  QORTempDir dir;
  // The first child waits for the second one's output: both run at once.
  std::string fifo = dir.File("handshake");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  QORProcess reader, writer;
  ASSERT_HR(S_OK,
            QORStartProcess("/bin/sh", {"-c", "cat \"$0\"", fifo}, dir.File("r.txt"), reader));
  ASSERT_HR(S_OK, QORStartProcess("/bin/sh", {"-c", "printf hello > \"$0\"", fifo},
                                  dir.File("w.txt"), writer));
  int readerStatus = -1, writerStatus = -1;
  EXPECT_HR(S_OK, QORWaitProcess(writer, writerStatus));
  EXPECT_HR(S_OK, QORWaitProcess(reader, readerStatus));
  EXPECT_EQ(0, readerStatus);
  EXPECT_EQ(0, writerStatus);
  EXPECT_EQ("hello", QORReadFile(dir.File("r.txt")));
  EXPECT_HR(E_INVALIDARG, QORWaitProcess(reader, readerStatus)) << "reaped once";
}

// The child has its three streams and the handed descriptors at the given
// numbers, even where a number is also one of the caller's descriptors
// being handed, and nothing else the caller holds open.
TEST(QORStartProcess, HandsOverTheGivenDescriptorsAndNoOthers) {
  QORTempDir dir;
  int input = open(dir.Write("in.txt", "").c_str(), O_RDONLY | O_CLOEXEC);
  int errors = open(dir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int handed = open(dir.Write("handed.txt", "").c_str(), O_RDONLY | O_CLOEXEC);
  int leaked = open(dir.Write("leaked.txt", "").c_str(), O_RDONLY);  // not close-on-exec
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  ASSERT_TRUE(input >= 0 && errors >= 0 && handed >= 0 && leaked >= 0);
  // The file goes to the number the pipe's end has in this process.
  QORProcessOptions options;
  options.stdinFd = input;
  options.stderrFd = errors;
  options.handed = {{handed, pipeEnds[1]}, {pipeEnds[1], 40}};
  ProbeReport report = RunProbe(dir, options);
  std::map<int, std::string> expected = {{0, Names(input)},
                                         {1, dir.File("probe.txt")},
                                         {2, Names(errors)},
                                         {pipeEnds[1], Names(handed)},
                                         {40, Names(pipeEnds[1])}};
  EXPECT_EQ(expected, report.fds);
  for (int fd : {input, errors, handed, leaked, pipeEnds[0], pipeEnds[1]})
    EXPECT_EQ(0, close(fd)) << "the caller's descriptors stay its own";
}

TEST(QORStartProcess, StreamsDefaultToNothingInAndTheCallersOut) {
  QORTempDir dir;
  ProbeReport report = RunProbe(dir, QORProcessOptions());
  EXPECT_EQ("/dev/null", report.fds[0]);
  EXPECT_EQ(Names(2), report.fds[2]);
  EXPECT_EQ(3u, report.fds.size());
}

// The caller blocks one signal in the starting thread, ignores another and
// handles a third; a handler never reaches the child.
TEST(QORStartProcess, GivesTheCallersSignalsOrTheDefaults) {
  struct Case {
    const char* label;
    bool defaultSignals;
    std::string blocked, ignored;
  };
  const Case kCases[] = {
      {"the caller's mask and ignored signals", false, "blocked " + std::to_string(SIGUSR1),
       "ignored " + std::to_string(SIGUSR2)},
      {"the defaults", true, "blocked", "ignored"},
  };
  struct sigaction ignore = {}, handle = {}, oldUsr2, oldTerm;
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  sigaction(SIGUSR2, &ignore, &oldUsr2);
  sigaction(SIGTERM, &handle, &oldTerm);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &usr1, &oldMask);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    QORProcessOptions options;
    options.defaultSignals = c.defaultSignals;
    ProbeReport report = RunProbe(dir, options);
    EXPECT_EQ(c.blocked, report.blocked);
    EXPECT_EQ(c.ignored, report.ignored);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
}

// A child killed with its parent ends when the thread that started it ends,
// though it waits for a line; the other one runs on and ends on its own
// once given its line.
TEST(QORStartProcess, KillsTheChildWithTheStartingThreadWhenAsked) {
  struct Case {
    const char* label;
    bool killWithParent;
    int status;
  };
  const Case kCases[] = {
      {"killed with the thread", true, 128 + SIGKILL},
      {"outlives the thread", false, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    int input[2];
    ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
    QORProcess process;
    std::thread starter([&] {
      QORProcessOptions options;
      options.stdinFd = input[0];
      options.killWithParent = c.killWithParent;
      EXPECT_HR(S_OK, QORStartProcess("/bin/sh", {"-c", "read line; exit 7"}, options, process));
    });
    starter.join();
    close(input[0]);
    if (!c.killWithParent) {
      ASSERT_EQ(2, write(input[1], "x\n", 2));
    }
    int status = -1;
    EXPECT_HR(S_OK, QORWaitProcess(process, status));
    EXPECT_EQ(c.status, status);
    close(input[1]);
  }
}

// A child that maps more than its memory limit fails to; the same child
// without the limit runs through.
TEST(QORStartProcess, AChildOverItsMemoryLimitFails) {
  struct Case {
    const char* label;
    uint64_t limit;
    int status;
    const char* error;  // in its standard error
  };
  const Case kCases[] = {
      {"no limit", 0, 0, ""},
      {"32 MiB for a 64 MiB buffer", 32u << 20, 1, "memory exhausted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    int errors = open(dir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QORProcessOptions options;
    options.stderrFd = errors;
    options.memoryLimitBytes = c.limit;
    QORProcess process;
    ASSERT_HR(S_OK,
              QORStartProcess("/bin/dd", {"if=/dev/zero", "of=/dev/null", "bs=64M", "count=1"},
                              options, process));
    close(errors);
    int status = -1;
    EXPECT_HR(S_OK, QORWaitProcess(process, status));
    EXPECT_EQ(c.status, status);
    EXPECT_NE(std::string::npos, QORReadFile(dir.File("err.txt")).find(c.error));
  }
}

// A child that computes past its CPU limit gets SIGXCPU; one that ignores
// it is killed a second of CPU later. Both spin at once.
TEST(QORStartProcess, AChildOverItsCpuLimitIsKilled) {
  struct Case {
    const char* label;
    const char* script;
    int status;
  };
  const Case kCases[] = {
      {"ended by SIGXCPU", "while :; do :; done", 128 + SIGXCPU},
      {"SIGXCPU ignored", "trap '' XCPU; while :; do :; done", 128 + SIGKILL},
  };
  QORProcess processes[2];
  for (int i = 0; i < 2; ++i) {
    QORProcessOptions options;
    options.cpuLimitSeconds = 1;
    options.defaultSignals = true;
    ASSERT_HR(S_OK, QORStartProcess("/bin/sh", {"-c", kCases[i].script}, options, processes[i]));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kCases[i].label);
    int status = -1;
    EXPECT_HR(S_OK, QORWaitProcess(processes[i], status));
    EXPECT_EQ(kCases[i].status, status);
  }
}

TEST(QORStartProcess, RefusesOptionsItCannotKeep) {
  QORTempDir dir;
  int open0 = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int closed = 900;  // high enough not to be taken by the start itself
  ASSERT_EQ(-1, fcntl(closed, F_GETFD));
  struct Case {
    const char* label;
    std::vector<QORProcessOptions::Handed> handed;
    int stdinFd;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"a standard stream's number", {{open0, 2}}, QORProcessOptions::kNullDevice, E_INVALIDARG},
      {"one number twice", {{open0, 5}, {open0, 5}}, QORProcessOptions::kNullDevice, E_INVALIDARG},
      {"a negative descriptor", {{-1, 5}}, QORProcessOptions::kNullDevice, E_INVALIDARG},
      {"a stream below the null device", {}, -3, E_INVALIDARG},
      {"a descriptor not open",
       {{closed, 5}},
       QORProcessOptions::kNullDevice,
       QORResultFromErrno(EBADF)},
      {"a stream not open", {}, closed, QORResultFromErrno(EBADF)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProcessOptions options;
    options.handed = c.handed;
    options.stdinFd = c.stdinFd;
    QORProcess process;
    EXPECT_HR(c.hr, QORStartProcess("/bin/true", {}, options, process));
    EXPECT_EQ(-1, process.pid);
  }
  close(open0);
}

// An output put in place later leaves what the child would have left had it
// written there itself: the same bytes and mode, the same refusals with the
// same codes and reasons, and whatever was planted there as it was.
TEST(QORPlaceProcessOutput, LeavesWhatTheChildsOwnOutputWouldHave) {
  struct Case {
    const char* label;
    void (*plant)(const std::string& folder);  // in a fresh folder, out.txt to be written
  };
  const Case kCases[] = {
      {"nothing there", [](const std::string&) {}},
      {"an earlier, longer output of mode 0600",
       [](const std::string& f) {
         int fd = open((f + "/out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(28, write(fd, "an earlier and longer output", 28));
         close(fd);
       }},
      {"a symbolic link",
       [](const std::string& f) { ASSERT_EQ(0, symlink("victim.txt", (f + "/out.txt").c_str())); }},
      {"a hard link",
       [](const std::string& f) {
         ASSERT_EQ(0, link((f + "/victim.txt").c_str(), (f + "/out.txt").c_str()));
       }},
      {"a FIFO",
       [](const std::string& f) { ASSERT_EQ(0, mkfifo((f + "/out.txt").c_str(), 0600)); }},
      {"a folder",
       [](const std::string& f) { ASSERT_EQ(0, mkdir((f + "/out.txt").c_str(), 0700)); }},
  };
  const std::vector<std::string> kChild = {"-c", "printf 'MD5 hash of x:\\n0123\\n'"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    auto fresh = [&](const std::string& name) {
      std::string folder = dir.File(name);
      mkdir(folder.c_str(), 0755);
      dir.Write(name + "/victim.txt", "precious");
      c.plant(folder);
      return folder;
    };
    std::string direct = fresh("direct"), placed = fresh("placed");
    int status = -1;
    QORFailureReasons::Forget();
    HRESULT directHr = QORRunProcess("/bin/sh", kChild, direct + "/out.txt", status);
    QORFailureReason directReason;
    QORFailureReasons::GetLast(QorFailureProcess, directReason);

    // The same child's output, written beforehand into another folder.
    std::string early = dir.File("early.txt");
    ASSERT_HR(S_OK, QORRunProcess("/bin/sh", kChild, early, status));
    QORFailureReasons::Forget();
    EXPECT_HR(directHr, QORPlaceProcessOutput("/bin/sh", early, placed + "/out.txt"));
    QORFailureReason placedReason;
    QORFailureReasons::GetLast(QorFailureProcess, placedReason);
    EXPECT_EQ(QORFolderSnapshot(direct), QORFolderSnapshot(placed));
    std::string reason = placedReason.text;
    size_t at = reason.find(placed);
    if (at != std::string::npos) reason.replace(at, placed.size(), direct);
    EXPECT_EQ(directReason.text, reason);
    EXPECT_EQ("MD5 hash of x:\n0123\n", QORReadFile(early)) << "the early output stays";
  }
}

TEST(QORPlaceProcessOutput, AnOutputThatCannotBeReadCreatesNothing) {
  QORTempDir dir;
  QORFailureReasons::Forget();
  EXPECT_HR(QORResultFromErrno(ENOENT),
            QORPlaceProcessOutput("CertUtil", dir.File("missing"), dir.File("out.txt")));
  EXPECT_TRUE(QORFolderSnapshot(dir.path()).empty());
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureProcess, reason));
  EXPECT_EQ(
      "cannot read " + dir.File("missing") + ", the output of CertUtil: No such file or directory",
      reason.text);
  EXPECT_HR(E_INVALIDARG, QORPlaceProcessOutput("", dir.File("a"), dir.File("b")));
}

}  // namespace

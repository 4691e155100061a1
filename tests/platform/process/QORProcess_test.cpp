// The process service: the child's output file, its start and its wait
// (arguments and exit codes: tests/tools/certutil).
#include "process/QORProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "QORTestSupport.h"
#include "system/QORFailureReasons.h"

namespace {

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

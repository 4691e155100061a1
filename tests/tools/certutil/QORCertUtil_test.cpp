// The CertUtil tool: its output lines, its error line and its exit status.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "QORTestSupport.h"
#include "process/QORProcess.h"
#include "system/QORSystem.h"

namespace {

// Runs the CertUtil tool as a child process and compares its exit status, standard output and
// standard error with exact texts. The CertUtil function forks, sends both streams to files in the
// test's temporary folder, executes the tool and returns what came back as a ToolRun. Expected
// digests are written out in the tables, or taken from md5sum for the large file. The last test
// turns to QORRunProcess, which runs md5sum here, and checks how it hands over arguments and
// reports a program that cannot start.
struct ToolRun {
  int status;  // exit status, -1 when it did not run
  std::string out, err;
};

// Runs CertUtil with "args", its standard output and error to files. Run by
// root, it loses the rights that pass over file modes, so that a file's mode
// keeps it from reading as it keeps any user.
ToolRun CertUtil(const QORTempDir& dir, const std::vector<std::string>& args) {
  // The two file names are fixed, so a later run in the same folder truncates the output of the
  // one before; it must be read first, as is done below.
  std::string tool = QORHelperDir() + "/CertUtil", out = dir.File("stdout.txt"),
              err = dir.File("stderr.txt");
  // execv takes pointers to writable text, so the arguments are copied. Neither tool nor copies
  // may be resized once their pointers are in argv.
  std::vector<char*> argv = {&tool[0]};
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  // The child leaves through _exit, not exit, so that it neither flushes the test program's
  // buffered output a second time nor runs its exit handlers. The statuses 125 to 127 differ from
  // the 0, 1 and 2 that the tests expect of the tool.
  if (pid == 0) {
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(125);
    // Taking both rights out of the bounding set works at execv, when root's rights are computed
    // anew from that set. Without it root would read the mode 0 file and the "Permission denied"
    // case would fail.
    if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun run{-1, "", ""};
  int status = 0;
  if (pid < 0) return run;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal gives -1, so a crash cannot match an expected status.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = QORReadFile(out);
  run.err = QORReadFile(err);
  return run;
}

TEST(CertUtil, PrintsTheHeadingTheDigestAndTheCompletionLine) {
  QORTempDir dir;
  struct Case {
    const char* label;
    const char* name;
    std::string content;
    const char* digest;
  };
  const Case kCases[] = {
      {"three bytes", "abc.bin", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"empty file", "empty.bin", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"blanks and signs in the name", "a b&(1)%.stp", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"printf's signs in the name", "100%s & %n %d.stp", "abc",
       "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write(c.name, c.content);
    ToolRun run = CertUtil(dir, {"-hashfile", path, "MD5"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("MD5 hash of " + path + ":\n" + c.digest +
                  "\nCertUtil: -hashfile command completed successfully.\n",
              run.out);
    EXPECT_EQ("", run.err);
  }
}

TEST(CertUtil, StreamsLargeFilesToTheSameDigestAsMd5sum) {
  QORTempDir dir;
  std::string content;
  // Only the low eight bits are kept. Seven steps add 31 * 7 + 1 = 218, so the pattern comes round
  // after 896 bytes; without i / 7 it would after 256.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 31 + i / 7);
  std::string path = dir.Write("large.bin", content);
  ToolRun run = CertUtil(dir, {"-hashfile", path, "MD5"});
  int status = -1;
  ASSERT_HR(S_OK, QORRunProcess("/usr/bin/md5sum", {path}, dir.File("md5sum.txt"), status));
  // md5sum starts its line with the 32 digits of the digest. The line breaks in the search below
  // make CertUtil print them alone on a line.
  std::string reference = QORReadFile(dir.File("md5sum.txt")).substr(0, 32);
  EXPECT_NE(std::string::npos, run.out.find("\n" + reference + "\n"));
}

// A path of 1444 bytes, with a line break and a DEL, whose cuts to 960 bytes
// fall inside two-byte characters, and the form in which it is shown.
std::string LongPath(bool shown) {
  std::string segment;
  for (int i = 0; i < 100; ++i) segment += "\xC3\xA9";
  segment += "/";
  auto repeat = [](const std::string& text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += text;
    return all;
  };
  if (!shown) return "/no-such-folder-x/line\nbreak/" + repeat(segment, 7) + "end\x7F.stp";
  // The head is 29 + 402 + 46 = 477 bytes and the tail 68 + 1 + 402 + 8 = 479; with the three dots
  // that makes 959. One more two-byte character would pass 960. The line break and the DEL each
  // become a question mark.
  return "/no-such-folder-x/line?break/" + repeat(segment, 2) + repeat("\xC3\xA9", 23) + "..." +
         repeat("\xC3\xA9", 34) + "/" + repeat(segment, 2) + "end?.stp";
}

TEST(CertUtil, FailsWithoutADigestAndSaysWhy) {
  QORTempDir dir;
  std::string fifo = dir.File("part.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string zero = dir.File("zero.stp");
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  std::string locked = dir.Write("locked.stp", "abc");
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  std::string signs = dir.File("a b&c 100%d %s.stp");
  const std::string kFailed = "CertUtil: -hashfile command FAILED: ";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 goes with a file that could not be hashed, 2 with a command line that was refused.
  // Reading /proc/self/mem from offset 0 fails because nothing is mapped there, although opening
  // it succeeds.
  const Case kCases[] = {
      {"missing file",
       {"-hashfile", dir.File("none"), "MD5"},
       1,
       kFailed + dir.File("none") + ": No such file or directory\n"},
      {"missing file with blanks, ampersands and percent signs",
       {"-hashfile", signs, "MD5"},
       1,
       kFailed + signs + ": No such file or directory\n"},
      {"missing file with a long path",
       {"-hashfile", LongPath(false), "MD5"},
       1,
       kFailed + LongPath(true) + ": No such file or directory\n"},
      {"a folder",
       {"-hashfile", dir.path(), "MD5"},
       1,
       kFailed + dir.path() + ": Is a directory\n"},
      {"a file without read permission",
       {"-hashfile", locked, "MD5"},
       1,
       kFailed + locked + ": Permission denied\n"},
      // Open, but every read fails.
      {"a file that cannot be read",
       {"-hashfile", "/proc/self/mem", "MD5"},
       1,
       kFailed + "/proc/self/mem: Input/output error\n"},
      // Neither waits for a writer nor hashes without end.
      {"a FIFO", {"-hashfile", fifo, "MD5"}, 1, kFailed + fifo + ": Invalid argument\n"},
      {"a link to /dev/zero",
       {"-hashfile", zero, "MD5"},
       1,
       kFailed + zero + ": Invalid argument\n"},
      {"unknown algorithm",
       {"-hashfile", dir.Write("f", "x"), "SHA7"},
       2,
       "CertUtil: unsupported hash algorithm: SHA7\n"},
      {"missing arguments", {"-hashfile"}, 2, "usage: CertUtil -hashfile PATH MD5\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ToolRun run = CertUtil(dir, c.args);
    EXPECT_EQ(c.status, run.status);
    // Standard output stays empty on failure, so the heading may not be printed before the digest
    // is known.
    EXPECT_EQ("", run.out);
    EXPECT_EQ(c.err, run.err);
  }
}

TEST(QORRunProcess, PassesArgumentsAsTheyAreAndReportsTheExitStatus) {
  QORTempDir dir;
  int status = -1;
  // The shell takes the first "sh" as $0 and the other four as "$@", and printf repeats its format
  // for each. A helper that joined the arguments into one command line would split "a b" and
  // expand $(x).
  ASSERT_HR(S_OK, QORRunProcess("/bin/sh",
                                {"-c", "printf '%s|' \"$@\"; exit 3", "sh", "a b", "$(x)", "'q'",
                                 "; rm -rf /"},
                                dir.File("out"), status));
  EXPECT_EQ(3, status);
  EXPECT_EQ("a b|$(x)|'q'|; rm -rf /|", QORReadFile(dir.File("out")));
  // 0x80070002 is the HRESULT of Win32 error 2, file not found: a program that cannot start is
  // told by the return value, not by status.
  EXPECT_HR(static_cast<HRESULT>(0x80070002),
            QORRunProcess(dir.File("no-such-program"), {}, dir.File("out2"), status));
  EXPECT_HR(E_INVALIDARG, QORRunProcess("", {}, dir.File("out3"), status));
}

}  // namespace

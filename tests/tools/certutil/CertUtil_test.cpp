// The CertUtil tool: its output lines and exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QORTestSupport.h"
#include "process/QORProcess.h"
#include "system/QORSystem.h"

namespace {

struct ToolRun {
  HRESULT hr;
  int status;
  std::string out;
};

ToolRun CertUtil(const QORTempDir& dir, const std::vector<std::string>& args) {
  ToolRun run{E_FAIL, -1, ""};
  std::string out = dir.File("stdout.txt");
  run.hr = QORRunProcess(QORHelperDir() + "/CertUtil", args, out, run.status);
  run.out = QORReadFile(out);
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write(c.name, c.content);
    ToolRun run = CertUtil(dir, {"-hashfile", path, "MD5"});
    EXPECT_HR(S_OK, run.hr);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("MD5 hash of " + path + ":\n" + c.digest +
                  "\nCertUtil: -hashfile command completed successfully.\n",
              run.out);
  }
}

TEST(CertUtil, StreamsLargeFilesToTheSameDigestAsMd5sum) {
  QORTempDir dir;
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 31 + i / 7);
  std::string path = dir.Write("large.bin", content);
  ToolRun run = CertUtil(dir, {"-hashfile", path, "MD5"});
  int status = -1;
  ASSERT_HR(S_OK, QORRunProcess("/usr/bin/md5sum", {path}, dir.File("md5sum.txt"), status));
  std::string reference = QORReadFile(dir.File("md5sum.txt")).substr(0, 32);
  EXPECT_NE(std::string::npos, run.out.find("\n" + reference + "\n"));
}

TEST(CertUtil, FailsWithoutADigestForAnUnreadableFileOrAWrongCommand) {
  QORTempDir dir;
  std::string fifo = dir.File("part.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string zero = dir.File("zero.stp");
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"missing file", {"-hashfile", dir.File("none"), "MD5"}},
      {"a folder", {"-hashfile", dir.path(), "MD5"}},
      // Neither waits for a writer nor hashes without end.
      {"a FIFO", {"-hashfile", fifo, "MD5"}},
      {"a link to /dev/zero", {"-hashfile", zero, "MD5"}},
      {"unknown algorithm", {"-hashfile", dir.Write("f", "x"), "SHA7"}},
      {"missing arguments", {"-hashfile"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ToolRun run = CertUtil(dir, c.args);
    EXPECT_HR(S_OK, run.hr);
    EXPECT_NE(0, run.status);
    EXPECT_EQ("", run.out);
  }
}

TEST(QORRunProcess, PassesArgumentsAsTheyAreAndReportsTheExitStatus) {
  QORTempDir dir;
  int status = -1;
  ASSERT_HR(S_OK, QORRunProcess("/bin/sh", {"-c", "printf '%s|' \"$@\"; exit 3", "sh", "a b",
                                            "$(x)", "'q'", "; rm -rf /"},
                                dir.File("out"), status));
  EXPECT_EQ(3, status);
  EXPECT_EQ("a b|$(x)|'q'|; rm -rf /|", QORReadFile(dir.File("out")));
  EXPECT_HR(static_cast<HRESULT>(0x80070002),
            QORRunProcess(dir.File("no-such-program"), {}, dir.File("out2"), status));
  EXPECT_HR(E_INVALIDARG, QORRunProcess("", {}, dir.File("out3"), status));
}

}  // namespace

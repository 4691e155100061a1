// The system services: the environment, the arguments, paths, the programs of
// the platform, files, directories and the end of the process.
#include "system/QORSystem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "QORTestSupport.h"
#include "process/QORProcess.h"
#include "system/QORFailureReasons.h"

namespace {

const HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
const HRESULT kIsADirectory = static_cast<HRESULT>(0x80070015);

// ---- Environment -----------------------------------------------------------

TEST(QORGetEnv, DefinedButEmptyCountsAsSet) {
  QORScopedEnv empty("QOR_TEST_EMPTY", "");
  QORScopedEnv unset("QOR_TEST_UNSET", nullptr);
  QORScopedEnv value("QOR_TEST_VALUE", "v");
  ASSERT_NE(nullptr, QORGetEnv("QOR_TEST_EMPTY"));
  EXPECT_STREQ("", QORGetEnv("QOR_TEST_EMPTY"));
  EXPECT_EQ(nullptr, QORGetEnv("QOR_TEST_UNSET"));
  EXPECT_STREQ("v", QORGetEnv("QOR_TEST_VALUE"));
  EXPECT_EQ(nullptr, QORGetEnv(nullptr));
}

// ---- Arguments -------------------------------------------------------------

class MVQSysTSGetArgTest : public ::testing::Test {
 protected:
  void TearDown() override { QORResetProcessArguments(); }
};

TEST_F(MVQSysTSGetArgTest, ReadsNameValuePairs) {
  QORSetProcessArguments({"-Url", "argv0-is-not-an-argument", "-WendraUrl", "https://launcher",
                          "-Url", "", "-Next", "-Other", "-Last"});
  struct Case {
    const char* label;
    const char* name;
    HRESULT hr;
    const char* value;
  };
  const Case kCases[] = {
      {"a pair", "WendraUrl", S_OK, "https://launcher"},
      {"an empty value; argv[0] is not looked at", "Url", S_OK, ""},
      {"a value that looks like a flag", "Next", S_OK, "-Other"},
      {"last argument has no value", "Last", S_OK, ""},
      {"absent", "Missing", E_FAIL, "untouched"},
      {"names are case-sensitive", "wendraurl", E_FAIL, "untouched"},
      {"the dash belongs to the flag, not the name", "-WendraUrl", E_FAIL, "untouched"},
      {"empty name", "", E_INVALIDARG, "untouched"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    int first = 0, second = 0;
    QORUnicodeString value("untouched");
    EXPECT_HR(c.hr, MVQSysTSGetArg(c.name, first, second, value));
    EXPECT_STREQ(c.value, value.ConvertToChar());
    QORString narrow("untouched");
    EXPECT_HR(c.hr, MVQSysTSGetArg(c.name, first, second, narrow));
    EXPECT_STREQ(c.value, narrow.CastToCharPtr());
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
  }
}

// Run in a child started with real arguments: the process's own command
// line is what MVQSysTSGetArg reads when nothing was set.
TEST_F(MVQSysTSGetArgTest, ReadsTheProcessCommandLine) {
  if (getenv("QOR_ARGS_CHILD")) {
    int first = 0, second = 0;
    QORUnicodeString value;
    HRESULT hr = MVQSysTSGetArg("WendraUrl", first, second, value);
    bool ok = hr == S_OK && value == "https://h\xC3\xA9te/launcher";
    exit(ok ? 0 : 3);
  }
  QORScopedEnv child("QOR_ARGS_CHILD", "1");
  QORProcess process;
  ASSERT_HR(S_OK, QORStartProcess("/proc/self/exe",
                                  {"--gtest_filter=MVQSysTSGetArgTest.ReadsTheProcessCommandLine",
                                   "-WendraUrl", "https://h\xC3\xA9te/launcher"},
                                  QORProcessOptions(), process));
  int status = -1;
  ASSERT_HR(S_OK, QORWaitProcess(process, status));
  EXPECT_EQ(0, status);
}

// ---- Paths -----------------------------------------------------------------

TEST(QORSplitPathEx, SplitsAtTheLastSlashOnly) {
  struct Case {
    const char* label;
    const char* path;
    const char* dir;
    const char* file;
  };
  const Case kCases[] = {
      {"slashes", "/a/b/part.stp", "/a/b", "part.stp"},
      {"a backslash is part of the name", "/a/back\\slash.stp", "/a", "back\\slash.stp"},
      {"backslashes only", "C:\\dir\\part.stp", "", "C:\\dir\\part.stp"},
      {"slash after a backslash", "a\\b/c.txt", "a\\b", "c.txt"},
      {"bare name", "part.stp", "", "part.stp"},
      {"trailing separator", "dir/", "dir", ""},
      {"file in the root folder", "/part.stp", "/", "part.stp"},
      {"non-ASCII", "/d\xC3\xA9/\xC3\xA9.x", "/d\xC3\xA9", "\xC3\xA9.x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString path(c.path), dir("old"), file("old");
    EXPECT_HR(S_OK, QORSplitPathEx(&path, &dir, &file));
    EXPECT_STREQ(c.dir, dir.ConvertToChar());
    EXPECT_STREQ(c.file, file.ConvertToChar());
  }
  QORUnicodeString path("x/y"), file;
  EXPECT_HR(S_OK, QORSplitPathEx(&path, nullptr, &file));
  EXPECT_STREQ("y", file.ConvertToChar());
  EXPECT_HR(E_INVALIDARG, QORSplitPathEx(nullptr, nullptr, &file));
}

TEST(QORIsSamePath, OneFileUnderAnyOfItsNames) {
  QORTempDir dir;
  std::string file = dir.Write("sub/part.stp", "x");
  std::string other = dir.Write("sub/other.stp", "x");
  ASSERT_EQ(0, symlink(file.c_str(), dir.File("link.stp").c_str()));
  ASSERT_EQ(0, link(file.c_str(), dir.File("hard.stp").c_str()));
  struct Case {
    const char* label;
    std::string a, b;
    bool same;
  };
  const Case kCases[] = {
      {"the same text", file, file, true},
      {"through ..", file, dir.File("sub/../sub/part.stp"), true},
      {"a symbolic link", file, dir.File("link.stp"), true},
      {"a hard link", file, dir.File("hard.stp"), true},
      {"another file", file, other, false},
      {"missing, one place", dir.File("sub/new_out"), dir.File("sub/./new_out"), true},
      {"missing, two places", dir.File("sub/new_out"), dir.File("new_out"), false},
      {"empty", "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.same, QORIsSamePath(c.a.c_str(), c.b.c_str()));
  }
}

TEST(MVQSysPath, ParentAndAppend) {
  struct ParentCase {
    const char* label;
    const char* path;
    HRESULT hr;
    const char* parent;
  };
  const ParentCase kParents[] = {
      {"nested", "/a/b/report.txt", S_OK, "/a/b"},
      {"in the root folder", "/report.txt", S_OK, "/"},
      {"bare name", "report.txt", S_OK, "."},
      {"backslashes", "C:\\batch\\report.txt", S_OK, "C:\\batch"},
      {"empty", "", E_FAIL, "unchanged"},
  };
  for (const auto& c : kParents) {
    SCOPED_TRACE(c.label);
    MVQSysPath parent(QORUnicodeString("unchanged"));
    EXPECT_HR(c.hr, MVQSysPath(QORUnicodeString(c.path)).GetParent(parent));
    EXPECT_STREQ(c.parent, parent.GetString().ConvertToChar());
  }

  struct AppendCase {
    const char* label;
    const char* path;
    const char* part;
    HRESULT hr;
    const char* result;
  };
  const AppendCase kAppends[] = {
      {"a part with a leading backslash", "/b", "\\KVGReturnMessage.txt", S_OK,
       "/b/KVGReturnMessage.txt"},
      {"folder already ends in a separator", "/b/", "x", S_OK, "/b/x"},
      {"inner backslashes become slashes", "a", "b\\c", S_OK, "a/b/c"},
      {"onto an empty path", "", "x", S_OK, "x"},
      {"empty part", "a", "", E_INVALIDARG, "a"},
      {"separators only", "a", "\\/", E_INVALIDARG, "a"},
  };
  for (const auto& c : kAppends) {
    SCOPED_TRACE(c.label);
    MVQSysPath path{QORUnicodeString(c.path)};
    EXPECT_HR(c.hr, path.Append(c.part));
    EXPECT_STREQ(c.result, path.GetString().ConvertToChar());
  }

  QORTempDir dir;
  dir.Write("here.txt", "x");
  MVQSysPath present{QORUnicodeString(dir.path())};
  ASSERT_HR(S_OK, present.Append("here.txt"));
  EXPECT_TRUE(present.Exists());
  MVQSysPath absent{QORUnicodeString(dir.path())};
  ASSERT_HR(S_OK, absent.Append("\\gone.txt"));
  EXPECT_FALSE(absent.Exists());
}

// ---- Programs of the platform --------------------------------------------

// Finding the programs that only the platform starts (CertUtil,
// QORBatchServer): the variable when set, else libexec/qortyx/ beside the
// platform library's folder; never PATH.

// The same file whatever the spelling of its path ("lib/../libexec").
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(QORFindPlatformExecutable, TheHelperFolderByDefaultAndTheVariableWhenSet) {
  QORTempDir dir;
  std::string fake = dir.Write("CertUtil", "#!/bin/sh\nexit 0\n");
  chmod(fake.c_str(), 0755);
  // A program of that name on PATH is never taken.
  std::string path = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  QORScopedEnv onPath("PATH", path.c_str());

  struct Case {
    const char* label;
    const char* variable;  // QOR_CERTUTIL, null: unset
    std::string expected;  // the path given, or "" for the helper folder's program
  };
  const Case kCases[] = {
      {"unset", nullptr, ""},
      {"empty counts as unset", "", ""},
      {"set", "/opt/tools/CertUtil", "/opt/tools/CertUtil"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv variable("QOR_CERTUTIL", c.variable);
    std::string found = QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil");
    if (c.expected.empty()) {
      EXPECT_TRUE(SameFile(QORHelperDir() + "/CertUtil", found)) << found;
    } else {
      EXPECT_EQ(c.expected, found);
    }
  }
}

TEST(QORFindPlatformExecutable, AMissingProgramIsNamedWhereItShouldLie) {
  std::string found = QORFindPlatformExecutable(nullptr, "QORNoSuchHelper");
  std::string expected = QORPlatformLibraryDirectory() + "/";
  EXPECT_EQ(expected, found.substr(0, expected.size()));
  EXPECT_EQ("/libexec/qortyx/QORNoSuchHelper",
            found.substr(found.size() - std::string("/libexec/qortyx/QORNoSuchHelper").size()));
}

// ---- Files -----------------------------------------------------------------

// Reads every line as the metadata readers do: test the end, then read.
std::string ReadLines(const std::string& path, const char* mode, int limit = 1024) {
  unsigned int d = 0;
  if (FAILED(QORFOpen(path.c_str(), mode, d))) return "<open failed>";
  std::string out;
  std::vector<char> buffer(limit + 1);
  while (QORFEof(d) != 0) {
    if (QORFGets(buffer.data(), limit, d) != 0) break;
    out += buffer.data();
    out += "|";
  }
  QORFClose(d);
  return out;
}

TEST(QORFiles, LinesInTextAndBinaryMode) {
  QORTempDir dir;
  struct Case {
    const char* label;
    std::string content;
    const char* mode;
    int limit;
    std::string expected;
  };
  const Case kCases[] = {
      {"CR LF reads as LF in text mode", "one\r\ntwo\nthree", "r", 1024, "one\n|two\n|three|"},
      {"binary mode keeps CR LF", "one\r\ntwo", "rb", 1024, "one\r\n|two|"},
      {"a lone CR stays", "a\rb\n", "r", 1024, "a\rb\n|"},
      {"long line in pieces of the limit", "abcdefgh\n", "r", 3, "abc|def|gh\n|"},
      {"CR LF split by the limit is still one LF", "abc\r\nd", "r", 4, "abc\n|d|"},
      {"CR at the limit before another character", "abc\rd\n", "r", 4, "abc\r|d\n|"},
      {"empty file: at the end at once", "", "r", 1024, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write("lines.txt", c.content);
    EXPECT_EQ(c.expected, ReadLines(path, c.mode, c.limit));
  }
}

TEST(QORFiles, OpenFailuresLeaveTheDescriptor) {
  QORTempDir dir;
  struct Case {
    const char* label;
    std::string path;
    const char* mode;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"missing file", dir.File("missing.txt"), "r", kFileNotFound},
      {"a folder", dir.path(), "rb", kIsADirectory},
      {"a folder to write", dir.path(), "w", kIsADirectory},
      {"a folder to read and write", dir.path(), "r+", kIsADirectory},
      {"empty path", "", "r", E_INVALIDARG},
      {"empty mode", dir.File("x"), "", E_INVALIDARG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    unsigned int d = 0;
    EXPECT_HR(c.hr, QORFOpen(c.path.c_str(), c.mode, d));
    EXPECT_EQ(0u, d);
  }
  EXPECT_HR(E_INVALIDARG, QORFClose(12345));
  uint64_t size = 7;
  EXPECT_HR(E_INVALIDARG, QORFSize(12345, size));
}

TEST(QORFiles, ReadingOpensRegularFilesOnlyAndWithoutWaiting) {
  QORTempDir dir;
  std::string file = dir.Write("part.QORPart", "bytes");
  std::string fifo = dir.File("part.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", dir.File("zero.QORPart").c_str()));
  ASSERT_EQ(0, symlink(fifo.c_str(), dir.File("fifo.QORPart").c_str()));
  ASSERT_EQ(0, symlink(file.c_str(), dir.File("link.QORPart").c_str()));
  struct Case {
    const char* label;
    std::string path;
    HRESULT hr;
  };
  // A FIFO without a writer would block an ordinary open for good.
  const Case kCases[] = {
      {"regular file", file, S_OK},
      {"link to a regular file", dir.File("link.QORPart"), S_OK},
      {"FIFO", fifo, E_INVALIDARG},
      {"link to a FIFO", dir.File("fifo.QORPart"), E_INVALIDARG},
      {"device", "/dev/zero", E_INVALIDARG},
      {"link to a device", dir.File("zero.QORPart"), E_INVALIDARG},
      {"folder", dir.path(), kIsADirectory},
      {"missing", dir.File("none"), kFileNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    for (const char* mode : {"r", "rb"}) {
      SCOPED_TRACE(mode);
      unsigned int d = 0;
      EXPECT_HR(c.hr, QORFOpen(c.path.c_str(), mode, d));
      if (SUCCEEDED(c.hr)) {
        EXPECT_HR(S_OK, QORFClose(d));
      }
    }
    FILE* stream = nullptr;
    uint64_t size = 99;
    EXPECT_HR(c.hr, QOROpenRegularFile(c.path.c_str(), stream, &size));
    EXPECT_EQ(SUCCEEDED(c.hr) ? 5u : 99u, size);
    if (stream) fclose(stream);
  }
  // The reason says what the path is instead.
  unsigned int d = 0;
  QORFailureReasons::Forget();
  ASSERT_HR(E_INVALIDARG, QORFOpen(fifo.c_str(), "r", d));
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureFiles, reason));
  EXPECT_EQ("cannot read " + fifo + ": it is not a regular file (a FIFO)", reason.text);
}

// Writes past a 16-byte file size limit, which only the close's flush
// meets, and prints the close's code and reason; run in a child process.
void CloseBeyondTheFileSizeLimit(const std::string& path) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit small = {16, limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  unsigned int d = 0;
  if (FAILED(QORFOpen(path.c_str(), "w", d))) _exit(2);
  if (FAILED(QORFWrite(d, std::string(100, 'x').data(), 100))) _exit(3);
  HRESULT hr = QORFClose(d);
  setrlimit(RLIMIT_FSIZE, &limit);  // the death test's own output is a file
  QORFailureReason reason;
  QORFailureReasons::GetLast(QorFailureFiles, reason);
  fprintf(stderr, "%s [%s]\n", QORResultName(hr), reason.text.c_str());
  _exit(0);
}

// What is still buffered is written at the close: a write refused then
// fails the close, with a reason.
TEST(QORFiles, ACloseThatCannotWriteTheRestFails) {
  QORTempDir dir;
  EXPECT_EXIT(CloseBeyondTheFileSizeLimit(dir.File("manifest.xml")), ::testing::ExitedWithCode(0),
              "E_ERRNO_EFBIG \\[cannot finish .*/manifest.xml: File too large\\]");
}

TEST(QORFiles, ReadsStopAtTheSizeSeenAtTheOpen) {
  QORTempDir dir;
  std::string path = dir.Write("growing.txt", "line one\n");
  unsigned int text = 0, binary = 0, mixed = 0;
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "r", text));
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", binary));
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", mixed));
  FILE* stream = nullptr;
  ASSERT_HR(S_OK, QOROpenRegularFile(path.c_str(), stream));
  std::ofstream(path, std::ios::app) << "line two\n";

  char line[64];
  ASSERT_EQ(0, QORFGets(line, 63, text));
  EXPECT_STREQ("line one\n", line);
  EXPECT_EQ(0, QORFEof(text)) << "the line written after the open is not read";
  uint64_t size = 0, read = 0;
  EXPECT_HR(S_OK, QORFSize(binary, size));
  EXPECT_EQ(9u, size);
  char block[64];
  EXPECT_HR(S_OK, QORFRead(binary, block, sizeof block, read));
  EXPECT_EQ(9u, read);
  EXPECT_EQ(9u, fread(block, 1, sizeof block, stream));
  // After a line read, a block read goes on where the line ended.
  ASSERT_EQ(0, QORFGets(line, 4, mixed));
  EXPECT_STREQ("line", line);
  EXPECT_HR(S_OK, QORFRead(mixed, block, sizeof block, read));
  EXPECT_EQ(" one\n", std::string(block, read));
  QORFClose(mixed);
  // The stream can be read again from its start, still up to the same end.
  ASSERT_EQ(0, fseek(stream, 5, SEEK_SET));
  EXPECT_EQ(4u, fread(block, 1, sizeof block, stream));
  EXPECT_EQ("one\n", std::string(block, 4));
  fclose(stream);
  QORFClose(text);
  QORFClose(binary);
}

// A reader that relies on the file holding what it held at the open: any
// range reads while the file keeps its size, and nothing once it has grown
// or shrunk (by a byte), whatever the range.
TEST(QORFiles, ReadUnchangedFailsOnceTheFileHasChangedSize) {
  QORTempDir dir;
  const std::string content = "0123456789";
  struct Case {
    const char* label;
    off_t newSize;  // -1: unchanged
    HRESULT hr;
  };
  const Case kCases[] = {
      {"unchanged", -1, S_OK},
      {"grown by a byte", 11, QOR_E_FILE_CHANGED},
      {"shrunk by a byte", 9, QOR_E_FILE_CHANGED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write("part.bin", content);
    unsigned int d = 0;
    ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", d));
    if (c.newSize >= 0) {
      ASSERT_EQ(0, truncate(path.c_str(), c.newSize));
    }
    QORFailureReasons::Forget();
    char block[10] = {0};
    EXPECT_HR(c.hr, QORFReadUnchanged(d, 3, block, 4));  // from the middle
    EXPECT_HR(c.hr, QORFReadUnchanged(d, 10, nullptr, 0));  // nothing, at its end
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ("3456", std::string(block, 4));
      uint64_t read = 0;
      EXPECT_HR(S_OK, QORFRead(d, block, sizeof block, read));
      EXPECT_EQ(content, std::string(block, read)) << "the position of QORFRead did not move";
    } else {
      QORFailureReason reason;
      ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureFiles, reason));
      EXPECT_EQ(path + " changed while it was read: 10 bytes when it was opened, " +
                    std::to_string(c.newSize) + " now; try again once it is written whole",
                reason.text);
    }
    QORFClose(d);
  }
  // A range past the size seen at the open, or a file opened to write.
  std::string path = dir.Write("part.bin", content);
  unsigned int reading = 0, writing = 0;
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", reading));
  ASSERT_HR(S_OK, QORFOpen(dir.File("out.bin").c_str(), "wb", writing));
  char block[16];
  EXPECT_HR(E_INVALIDARG, QORFReadUnchanged(reading, 8, block, 3));
  EXPECT_HR(E_INVALIDARG, QORFReadUnchanged(reading, 11, block, 0));
  EXPECT_HR(E_INVALIDARG, QORFReadUnchanged(writing, 0, block, 0));
  QORFClose(reading);
  QORFClose(writing);
}

TEST(QORFiles, WriteSizeReadAndClose) {
  QORTempDir dir;
  std::string path = dir.File("data.bin");
  unsigned int d = 0;
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "wb", d));
  ASSERT_NE(0u, d);
  ASSERT_HR(S_OK, QORFWrite(d, "0123456789", 10));
  uint64_t size = 0;
  ASSERT_HR(S_OK, QORFSize(d, size));
  EXPECT_EQ(10u, size) << "the size counts what was written before the close";
  ASSERT_HR(S_OK, QORFClose(d));
  EXPECT_HR(E_INVALIDARG, QORFClose(d)) << "a closed descriptor is gone";

  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", d));
  char block[16] = {};
  uint64_t read = 0;
  EXPECT_HR(S_OK, QORFRead(d, block, sizeof block, read));
  EXPECT_EQ(10u, read) << "reports the bytes actually read";
  EXPECT_EQ(std::string("0123456789"), std::string(block, read));
  EXPECT_HR(S_OK, QORFRead(d, block, sizeof block, read));
  EXPECT_EQ(0u, read);
  EXPECT_HR(S_OK, QORFClose(d));
}

TEST(QORFiles, SizeOfAFileOverFourGiB) {
  QORTempDir dir;
  std::string path = dir.File("sparse.bin");
  const uint64_t kSize = (5ull << 30) + 3;
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, ftruncate(fileno(f), static_cast<off_t>(kSize)));
    fclose(f);
  }
  unsigned int d = 0;
  ASSERT_HR(S_OK, QORFOpen(path.c_str(), "rb", d));
  uint64_t size = 0;
  EXPECT_HR(S_OK, QORFSize(d, size));
  EXPECT_EQ(kSize, size);
  EXPECT_HR(S_OK, QORFClose(d));
}

TEST(QORFiles, DeleteFileAndItsLenientForm) {
  QORTempDir dir;
  struct Case {
    const char* label;
    bool exists;
    std::string path;
    HRESULT strict;
    HRESULT lenient;
  };
  const Case kCases[] = {
      {"existing file", true, dir.File("a.txt"), S_OK, S_OK},
      {"missing file", false, dir.File("gone.txt"), kFileNotFound, S_OK},
      {"empty path", false, "", E_INVALIDARG, E_INVALIDARG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.exists) dir.Write("a.txt", "x");
    EXPECT_HR(c.strict, QORDeleteFile(c.path.c_str()));
    if (c.exists) dir.Write("a.txt", "x");
    EXPECT_HR(c.lenient, _QORDeleteFile(c.path.c_str()));
    EXPECT_FALSE(QORFileExists(c.path.c_str()));
  }
}

TEST(QORFiles, WriteFileAtomically) {
  QORTempDir dir;
  std::string path = dir.File("params.xml");
  ASSERT_HR(S_OK, QORWriteFileAtomically(path.c_str(), "first", 5));
  EXPECT_EQ("first", QORReadFile(path));

  // Replacing an owner-only file keeps it owner-only.
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  ASSERT_HR(S_OK, QORWriteFileAtomically(path.c_str(), "second", 6));
  EXPECT_EQ("second", QORReadFile(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  EXPECT_HR(kFileNotFound, QORWriteFileAtomically(dir.File("no/such/folder.xml").c_str(), "x", 1));
  EXPECT_HR(E_INVALIDARG, QORWriteFileAtomically("", "x", 1));

  // No temporary file is left beside the target.
  std::set<std::string> names;
  QORUnicodeString folder(dir.path());
  QORDIR* handle = nullptr;
  ASSERT_EQ(0, QOROpenDirectory(&folder, handle));
  QORDirEnt entry;
  int end = 0;
  while (QORReadDirectory(handle, &entry, &end, 0) == 0) names.insert(entry.name.ConvertToChar());
  QORCloseDirectory(handle);
  EXPECT_EQ((std::set<std::string>{".", "..", "params.xml"}), names);
}

// ---- Directories -----------------------------------------------------------

TEST(QORDirectory, EntriesWithTheirPathsAndTheEndFlag) {
  QORTempDir dir;
  dir.Write("only.stp", "x");
  QORUnicodeString folder(dir.path());
  QORDIR* handle = nullptr;
  ASSERT_EQ(0, QOROpenDirectory(&folder, handle));
  ASSERT_NE(nullptr, handle);

  std::set<std::string> names;
  int end = 0;
  int reads = 0;
  QORDirEnt entry;
  while (QORReadDirectory(handle, &entry, &end, 0) == 0) {
    ++reads;
    names.insert(entry.name.ConvertToChar());
    EXPECT_EQ(dir.path() + "/" + entry.name.ConvertToChar(), entry.path.ConvertToChar());
    // The flag goes up with the last entry, not one read later.
    EXPECT_EQ(reads == 3 ? 1 : 0, end) << "after read " << reads;
  }
  EXPECT_EQ(3, reads);
  EXPECT_EQ((std::set<std::string>{".", "..", "only.stp"}), names);
  EXPECT_NE(0, QORReadDirectory(handle, &entry, &end, 0)) << "nothing more to read";
  EXPECT_EQ(1, end);
  EXPECT_HR(S_OK, QORCloseDirectory(handle));

  // A folder path that ends in a separator gives the same entry paths.
  QORUnicodeString slashed(dir.path() + "/");
  ASSERT_EQ(0, QOROpenDirectory(&slashed, handle));
  while (QORReadDirectory(handle, &entry, &end, 0) == 0) {
    if (entry.name == "only.stp") {
      EXPECT_EQ(dir.File("only.stp"), entry.path.ConvertToChar());
    }
  }
  EXPECT_HR(S_OK, QORCloseDirectory(handle));
}

TEST(QORDirectory, EntriesComeInTheByteOrderOfTheirNames) {
  QORTempDir dir;
  // Created out of order; upper case sorts before lower case, a longer name
  // after its beginning, and UTF-8 after ASCII.
  const std::vector<std::string> kNames = {"bolt.stp_out", "b", "pi\u00E8ce",  "Z",
                                           "bolt.stp",     "a", "bolt.stp.bak"};
  for (const std::string& name : kNames) dir.Write(name, "x");
  QORUnicodeString folder(dir.path());
  QORDIR* handle = nullptr;
  ASSERT_EQ(0, QOROpenDirectory(&folder, handle));
  std::vector<std::string> names;
  QORDirEnt entry;
  int end = 0;
  while (QORReadDirectory(handle, &entry, &end, 0) == 0) names.push_back(entry.name.ToUTF8());
  EXPECT_HR(S_OK, QORCloseDirectory(handle));
  EXPECT_EQ((std::vector<std::string>{".", "..", "Z", "a", "b", "bolt.stp", "bolt.stp.bak",
                                      "bolt.stp_out", "pi\u00E8ce"}),
            names);
}

TEST(QORDirectory, PrivateFolderInTheTemporaryFolder) {
  QORTempDir tmp;
  QORScopedEnv base("TMPDIR", tmp.path().c_str());
  QORUnicodeString folder;
  ASSERT_HR(S_OK, QORMakePrivateFolder("fingerprints", folder));
  const std::string path = folder.ToUTF8();
  EXPECT_EQ(tmp.path() + "/qortyx-fingerprints.", path.substr(0, path.size() - 6));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777) << "only its owner may enter it";
  tmp.Write(path.substr(tmp.path().size() + 1) + "/1", "x");
  EXPECT_HR(QORResultFromErrno(ENOTEMPTY), QORRemoveFolder(folder));
  unlink((path + "/1").c_str());
  EXPECT_HR(S_OK, QORRemoveFolder(folder));
  EXPECT_FALSE(QORFileExists(folder));

  QORScopedEnv missing("TMPDIR", tmp.File("missing").c_str());
  QORUnicodeString untouched("untouched");
  EXPECT_HR(QORResultFromErrno(ENOENT), QORMakePrivateFolder("fingerprints", untouched));
  EXPECT_EQ("untouched", untouched.ToUTF8());
}

TEST(QORDirectory, FoldersThatCannotBeOpened) {
  QORTempDir dir;
  std::string file = dir.Write("file.txt", "x");
  struct Case {
    const char* label;
    std::string path;
  };
  const Case kCases[] = {
      {"missing", dir.File("missing")},
      {"a file", file},
      {"empty path", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString path(c.path);
    QORDIR* sentinel = reinterpret_cast<QORDIR*>(0x1);
    QORDIR* handle = sentinel;
    EXPECT_NE(0, QOROpenDirectory(&path, handle));
    EXPECT_EQ(sentinel, handle) << "the handle is left as it was";
  }
  QORDIR* handle = nullptr;
  EXPECT_NE(0, QOROpenDirectory(nullptr, handle));
  EXPECT_HR(E_INVALIDARG, QORCloseDirectory(nullptr));
}

// ---- End of the process --------------------------------------------------

// Exit callbacks and the fatal-error report: what the process does at its end.

int Report(int argument) {
  fprintf(stderr, "callback %d;", argument);
  return 0;
}

// A static object whose destructor reports when statics die.
struct Witness {
  ~Witness() { fprintf(stderr, "statics die;"); }
};

int RegisterFromInside(int) {
  QORCallOnExit(Report, 99);
  fprintf(stderr, "outer;");
  return 0;
}

TEST(QORCallOnExitDeathTest, RunLastRegisteredFirstBeforeStaticsDie) {
  EXPECT_EXIT(
      {
        static Witness witness;
        (void)witness;
        QORCallOnExit(Report, 1);
        QORCallOnExit(Report, 2);
        QORCallOnExit(Report, 3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^callback 3;callback 2;callback 1;statics die;$");
}

TEST(QORCallOnExitDeathTest, ACallbackRegisteredDuringExitStillRuns) {
  EXPECT_EXIT(
      {
        QORCallOnExit(RegisterFromInside, 0);
        exit(4);
      },
      ::testing::ExitedWithCode(4), "^outer;callback 99;$");
}

TEST(QORCallOnExit, RefusesANullCallback) { EXPECT_HR(E_INVALIDARG, QORCallOnExit(nullptr, 0)); }

TEST(QORFatalErrorDeathTest, PrintsTheMessageWithItsPlaceAndAborts) {
  EXPECT_DEATH(QORFatalError("AssertionFailed:SUCCEEDED(hr)", "QORTyxHelper", 42),
               "AssertionFailed:SUCCEEDED\\(hr\\) \\(QORTyxHelper:42\\)");
  EXPECT_EXIT(QORFatalError("x", "f", 1), ::testing::KilledBySignal(SIGABRT), "x");
}

}  // namespace

// qortyx import-web and find, with the host argument -WendraUrl, against
// qor-storage-service.
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"
#include "process/QORProcess.h"

namespace {

// Runs qortyx as a child process against a storage service started for the test, and checks its
// exit status and its "key: value" output. Qortyx() gathers a run into a CommandRun, and Value()
// picks one field out of the text. The first test hands the identifier that import-web printed on
// to the check of find, so the import has to come first; the second covers a failing run and a
// usage error.
struct CommandRun {
  int status = -1;
  std::string out;
};

// The output is read into the CommandRun at once, because the next call with the same "dir" writes
// to the same file.
CommandRun Qortyx(const QORTempDir& dir, const std::vector<std::string>& args) {
  CommandRun run;
  std::string out = dir.File("qortyx.out");
  EXPECT_HR(S_OK, QORRunProcess(QORBinaryDir() + "/qortyx", args, out, run.status));
  run.out = QORReadFile(out);
  return run;
}

// The key counts only after a newline, so a key on the very first line is not found. The 3 steps
// over the newline, the colon and the space: in "\nobject: AB\n" the match is at 0, and 0 + 6 + 3
// = 9 is where "AB" begins. Without a closing newline the rest of the text is the value.
std::string Value(const std::string& out, const std::string& key) {
  size_t at = out.find("\n" + key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  return out.substr(at, out.find('\n', at) - at);
}

TEST(QORTyxWebCommands, ImportWebPrintsTheObjectAndFindGivesItBack) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTempDir dir;
  std::string part = dir.Write("bolt.QORPart", "part"), hvl = dir.Write("bolt.hvl", "hvl");
  std::string step = dir.Write("bolt.stp", "step"), vkz = dir.Write("bolt.vkzprt", "vkz");
  std::string metadata = dir.Write("bolt_timestamp.csv", "h\nbolt,2026\n");
  QORScopedEnv launcher("WendraUrl", nullptr);
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space");

  // The space and the ampersand in the identifier have a meaning of their own in URLs and forms,
  // so they show that it arrives whole.
  CommandRun imported = Qortyx(dir, {"-WendraUrl", service.Url(), "import-web", "--import-id",
                                     "ORV 1&x", "--title", "T", "--description", "D", "--part",
                                     part, "--hvl", hvl, "--step", step, "--vkz", vkz,
                                     "--metadata", metadata});
  EXPECT_EQ(0, imported.status) << imported.out;
  std::string object = Value(imported.out, "object");
  ASSERT_EQ(32u, object.size()) << imported.out;
  EXPECT_EQ("\nobject: " + object + "\nresult: 0x00000000\n", imported.out);

  CommandRun found = Qortyx(dir, {"-WendraUrl", service.Url(), "find", "--import-id", "ORV 1&x"});
  EXPECT_EQ(0, found.status);
  // Value() needs a newline before the key, hence the one put in front in case "answer" is on the
  // first line.
  EXPECT_NE(std::string::npos, Value("\n" + found.out, "answer").find("\"id\":\"" + object + "\""))
      << found.out;
  EXPECT_NE(std::string::npos, found.out.find("\nresult: 0x00000000\n"));
}

TEST(QORTyxWebCommands, FailuresAndUsageErrors) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTempDir dir;
  QORScopedEnv launcher("WendraUrl", nullptr);
  QORScopedEnv context("QOR_SECURITY_CONTEXT", nullptr);
  CommandRun noContext = Qortyx(dir, {"-Url", service.Url(), "find", "--import-id", "x"});
  EXPECT_EQ(1, noContext.status);
  EXPECT_EQ("result: 0x80004005\n", noContext.out);
  // Arguments that are not complete end with 2 and without a result line, unlike the failure
  // above, which has one and ends with 1.
  CommandRun usage = Qortyx(dir, {"import-web", "--import-id", "x"});
  EXPECT_EQ(2, usage.status);
  EXPECT_EQ("", usage.out);
}

}  // namespace

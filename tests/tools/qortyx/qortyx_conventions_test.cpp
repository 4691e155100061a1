// The command line's conventions: help, version, the --option=value form,
// where the host arguments end, suggestions, and --json for every command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"

namespace {

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(QortyxConventions, HelpAndVersion) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* out;  // what standard output holds
  } kCases[] = {
      {"-h", {"-h"}, "usage: qortyx [-WendraUrl URL | -Url URL] [--json] COMMAND"},
      {"--help", {"--help"}, "commands:"},
      {"help COMMAND", {"help", "find-file"}, "usage: qortyx find-file DIRECTORY EXTENSION"},
      {"COMMAND -h", {"hvl", "-h"}, "usage: qortyx hvl PART_FILE"},
      {"COMMAND --help among its options",
       {"find", "--import-id", "x", "--help"},
       "usage: qortyx find --import-id ID"},
      {"-h after a host argument", {"-Url", "http://127.0.0.1:9", "-h"}, "commands:"},
      {"--version", {"--version"}, "qortyx 1."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(Holds(r.out, c.out)) << r.out;
    EXPECT_EQ("", r.err);
  }
  for (const char* program : {"qor-storage-service", "QORBatchServer", "CertUtil"}) {
    SCOPED_TRACE(program);
    // The helper programs lie in libexec/qortyx/, the others in bin/.
    std::string dir =
        std::string(program) == "qor-storage-service" ? QORBinaryDir() : QORHelperDir();
    QORProgramResult r = QORRunProgram({dir + "/" + program, "--version"});
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(0u, r.out.rfind(std::string(program) + " 1.", 0)) << r.out;
  }
}

TEST(QortyxConventions, UsageErrorsSayWhatWasMeant) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* err;  // what standard error holds
  } kCases[] = {
      {"a mistyped command",
       {"find-fil", "/tmp", ".stp"},
       "unknown command 'find-fil'; did you mean 'find-file'?"},
      {"a mistyped option",
       {"find", "--import-idd", "x"},
       "unknown option '--import-idd'; did you mean --import-id?"},
      {"a mistyped option in the = form",
       {"find", "--importid=x"},
       "unknown option '--importid'; did you mean --import-id?"},
      {"an option the command does not know",
       {"find", "--import-id", "x", "--verbose"},
       "unknown option '--verbose'"},
      {"an option given to a command of paths",
       {"hvl", "--part", "a.QORPart"},
       "unknown option '--part'"},
      {"the = form is read", {"open", "--mode=3", "0123"}, "--mode is 1 or 2"},
      {"an option that goes with another",
       {"import-web", "--jobs", "4"},
       "--jobs goes with --list"},
      {"an option that goes with another, in the = form",
       {"import-web", "--jobs=4"},
       "--jobs goes with --list"},
      {"a word that is no host argument ends them",
       {"-Uri", "http://x", "find-file"},
       "unknown option '-Uri'; did you mean '-Url'?"},
      {"a host argument without its value", {"-WendraUrl"}, "-WendraUrl needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(2, r.exitStatus);
    EXPECT_TRUE(Holds(r.err, c.err)) << r.err;
    EXPECT_EQ("", r.out) << "no result line for a usage error";
  }
}

TEST(QortyxConventions, HostArgumentsInBothForms) {
  QORTempDir dir;
  dir.Write("bracket.stp", "x");
  for (const std::vector<std::string>& host :
       {std::vector<std::string>{"-Url", "http://127.0.0.1:9"},
        std::vector<std::string>{"-Url=http://127.0.0.1:9", "--json"}}) {
    std::vector<std::string> args = host;
    args.insert(args.end(), {"find-file", dir.path(), ".stp"});
    QORProgramResult r = QORRunQortyx(args);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(Holds(r.out, dir.File("bracket.stp"))) << r.out;
  }
}

// Every command with --json: one JSON object on standard output, the
// library's lines on standard error, whether the command succeeds or fails.
TEST(QortyxJson, EveryCommandPrintsOneObject) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTempDir home;
  QORScopedEnv qorHome("QOR_HOME", home.path().c_str());
  QORScopedEnv store("QOR_PLM_STORE", service.StorePath().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space");
  QORScopedEnv launcher("WendraUrl", nullptr);
  std::string part = home.Write("p/hinge.QORPart", "not a shape");
  std::string hvl = home.Write("p/hinge.hvl", "glTF"), step = home.Write("p/hinge.stp", "ISO");
  std::string metadata = home.Write("p/hinge_timestamp.csv", "part,stamp\nhinge,2026-10-01\n");
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* resultName;
    const char* member;  // a member the object must have besides the result
  } kCases[] = {
      {"import-web",
       {"import-web", "--import-id", "ORV-HINGE-1", "--title", "Hinge", "--description", "H1",
        "--part", part, "--hvl", hvl, "--step", step, "--metadata", metadata},
       "S_OK",
       "object"},
      {"import-web, refused",
       {"import-web", "--import-id", "ORV-HINGE-1", "--title", "Hinge", "--description", "H1",
        "--part", part, "--hvl", hvl, "--step", step, "--metadata", metadata},
       "E_FAIL",
       "reason"},
      {"find", {"find", "--import-id", "ORV-HINGE-1"}, "S_OK", "answer"},
      {"import-package", {"import-package", manifest}, "S_OK", "report"},
      {"root", {"root", manifest}, "S_OK", "plmid"},
      {"open-root", {"open-root", manifest}, "S_OK", "opened"},
      {"complete", {"complete", "0123"}, "S_OK", "plmid"},
      {"open", {"open", "--mode", "2", "0123"}, "E_FAIL", "reason"},
      {"find-file", {"find-file", home.File("p"), ".stp"}, "S_OK", "file"},
      {"hvl", {"hvl", part}, "E_FAIL", "reason"},
      {"list", {"list", "--origin", "web"}, "S_OK", "object"},
      {"show", {"show", "0123456789ABCDEF0123456789ABCDEF"}, "E_FILE_NOT_FOUND", "reason"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"-Url", service.Url(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QORProgramResult r = QORRunQortyx(args);
    nlohmann::json object = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << r.out;
    EXPECT_EQ(c.args[0], object.value("command", ""));
    EXPECT_EQ(c.resultName, object.value("result_name", "")) << r.out << r.err;
    EXPECT_EQ(10u, object.value("result", "").size());
    EXPECT_TRUE(object.contains(c.member)) << r.out;
    EXPECT_EQ(std::string(c.resultName).rfind("S_", 0) == 0 ? 0 : 1, r.exitStatus);
    EXPECT_EQ(std::string::npos, r.out.find("===")) << "trace lines go to standard error";
    if (c.args[0] == "list") {
      EXPECT_TRUE(object["object"].is_array()) << r.out;
    }
  }
  QORProgramResult usage = QORRunQortyx({"--json", "find"});
  EXPECT_EQ(2, usage.exitStatus);
  nlohmann::json object = nlohmann::json::parse(usage.out, nullptr, false);
  ASSERT_TRUE(object.is_object()) << usage.out;
  EXPECT_EQ("--import-id is required", object.value("usage_error", ""));
}

}  // namespace

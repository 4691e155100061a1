// The command line's conventions: help, version, usage errors and their exit
// status, the --option=value form, where the host arguments end,
// suggestions, and --json and --quiet for every command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"

namespace {

// Runs qortyx and its companion programs as child processes and compares exit status, standard
// output and standard error with what tables of cases expect. Holds() serves where a part of the
// text is enough; exact comparisons are kept for output that must be empty or fixed. The schema
// test differs in that its cases share one storage service and build on each other in table order.
// It saves what each case printed and has a Python script validate all of it at the end.
bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Help and version are answers, not errors: status 0, text on standard output, nothing on standard
// error. That holds too when -h or --help comes after other options or a host argument, and no
// server is started for the address given here.
TEST(QortyxConventions, HelpAndVersion) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* out;  // what standard output holds
  } kCases[] = {
      {"-h", {"-h"}, "usage: qortyx [-WendraUrl URL | -Url URL] [--json] [--quiet] COMMAND"},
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
    // rfind() with position 0 can match only at the very start, so the output has to begin with
    // the program's name and a version 1.
    EXPECT_EQ(0u, r.out.rfind(std::string(program) + " 1.", 0)) << r.out;
  }
}

// Each case must end with 2, name the wrong word on standard error and leave standard output
// empty. In the last case the second --list is the value of --jobs: it is refused for not being a
// number, and not as an option given twice.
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
      {"an option given twice",
       {"find", "--import-id", "a", "--import-id=b"},
       "qortyx find: --import-id given twice"},
      {"an option given twice, once as another's value is not",
       {"import-web", "--list", "a.csv", "--jobs", "--list"},
       "--jobs is a number from 1 to 256"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(2, r.exitStatus);
    EXPECT_TRUE(Holds(r.err, c.err)) << r.err;
    EXPECT_EQ("", r.out) << "no result line for a usage error";
  }
}

// What follows a host argument must reach the command whether the value is a word of its own or
// joined with "=". find-file searches a local directory, so nothing has to listen at the address.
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
    // The path appears unchanged in the text output and in the JSON object, so one check does for
    // both forms.
    EXPECT_TRUE(Holds(r.out, dir.File("bracket.stp"))) << r.out;
  }
}

// Every command's --json output, as it succeeds and as it fails, against
// the schema of its output under docs/json (checked by python3-jsonschema):
// one JSON object on standard output, the library's lines on standard error.
TEST(QortyxCommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* message;  // expected on standard error
  };
  // No command at all is a usage error, so the usage text goes to standard error with status 2,
  // whereas --help prints it on standard output with status 0.
  const Case kCases[] = {
      {"no command", {}, "usage: qortyx"},
      {"unknown command", {"no-such-command"}, "unknown command 'no-such-command'"},
      {"host argument without a value", {"-Url"}, "-Url needs a value"},
      {"find-file without its arguments", {"find-file", "/tmp"}, "expects DIRECTORY and EXTENSION"},
      {"find-file with too many", {"find-file", "/tmp", ".a", ".b"}, "usage: qortyx find-file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(2, r.exitStatus);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ("", r.out) << "no result line for a usage error";
  }
}

TEST(QortyxCommandLine, HelpExitsWithZero) {
  QORProgramResult all = QORRunQortyx({"--help"});
  EXPECT_EQ(0, all.exitStatus);
  EXPECT_NE(std::string::npos, all.out.find("find-file")) << all.out;
  // Asking for help wins over the missing DIRECTORY and EXTENSION, which would otherwise make this
  // a usage error.
  QORProgramResult one = QORRunQortyx({"find-file", "--help"});
  EXPECT_EQ(0, one.exitStatus);
  EXPECT_NE(std::string::npos, one.out.find("usage: qortyx find-file DIRECTORY EXTENSION"))
      << one.out;
}

// Both services must be up before the first case, and the temporary directory has to last until
// the validation at the end, since the saved outputs and the list of cases lie in it.
TEST(QortyxJson, EveryCommandsOutputMatchesItsSchema) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  // This second service gives a fixed answer to the lookup, status 200 with the body "a text", for
  // the case of an answer that is no JSON.
  QORStorageServiceFixture notJson({"--answer", "/resources/xcadwq/findobject/v1,200,a text"});
  ASSERT_TRUE(notJson.Started()) << notJson.Error();
  QORTempDir home;
  QORScopedEnv qorHome("QOR_HOME", home.path().c_str());
  // The commands are pointed at the store that the service itself uses, so both work on the same
  // objects.
  QORScopedEnv store("QOR_PLM_STORE", service.StorePath().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space");
  QORScopedEnv launcher("WendraUrl", nullptr);
  // import-web takes these files whatever they hold, but hvl needs a real shape: this part is its
  // failing case, and the sample bolt copied below is its good one.
  std::string part = home.Write("p/hinge.QORPart", "not a shape");
  std::string hvl = home.Write("p/hinge.hvl", "glTF"), step = home.Write("p/hinge.stp", "ISO");
  std::string metadata = home.Write("p/hinge_timestamp.csv", "part,stamp\nhinge,2026-10-01\n");
  std::string bolt = home.path() + "/bolt.QORPart";
  ASSERT_EQ(0, QORRunProgram({"/bin/cp", QORSourceDir() + "/samples/part/bolt.QORPart", bolt})
                   .exitStatus);
  // The first row has the identifier that the first case has already imported, and the run is
  // still expected to end with S_OK. The VKZ column is left empty in both rows, and the files
  // named lie beside the list in p/.
  std::string list = home.Write(
      "p/parts.csv",
      "import id,title,description,part,visualization,STEP,VKZ,metadata\n"
      "ORV-HINGE-1,Hinge,H1,hinge.QORPart,hinge.hvl,hinge.stp,,hinge_timestamp.csv\n"
      "ORV-HINGE-2,Hinge 2,H2,hinge.QORPart,hinge.hvl,hinge.stp,,hinge_timestamp.csv\n");
  // This list lacks most of the columns that the one above has, which is to give E_INVALIDARG.
  std::string shortList = home.Write("p/short.csv", "import id,title\nORV-HINGE-3,Hinge\n");
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  // Well formed as an identifier, 32 hexadecimal digits, but no object has it: complete still
  // succeeds, while open and show end with 3.
  std::string missing = "0123456789ABCDEF0123456789ABCDEF";
  std::vector<std::string> importHinge = {
      "import-web", "--import-id", "ORV-HINGE-1", "--title", "Hinge", "--description", "H1",
      "--part",     part,          "--hvl",       hvl,       "--step", step,   "--metadata", metadata};
  // The order of the rows matters. "import-web, refused" repeats the arguments of the row before
  // it and fails because that one succeeded, and "find" looks up the same object. Exit status and
  // result name are separate columns because one does not give the other: E_FAIL goes with 1 for
  // hvl and with 3 for open.
  const struct {
    const char* label;
    std::vector<std::string> args;  // after -Url URL
    const char* schema;
    int exitStatus;
    const char* resultName;  // of the last line, "" for none
  } kCases[] = {
      {"import-web", importHinge, "import-web", 0, "S_OK"},
      {"import-web, refused", importHinge, "import-web", 1, "E_FAIL"},
      {"import-web --list", {"import-web", "--list", list}, "import-web", 0, "S_OK"},
      {"import-web --list with problems",
       {"import-web", "--list", shortList},
       "import-web",
       1,
       "E_INVALIDARG"},
      {"find", {"find", "--import-id", "ORV-HINGE-1"}, "find", 0, "S_OK"},
      {"find, nothing found", {"find", "--import-id", "ORV-NONE"}, "find", 0, "S_OK"},
      {"import-package", {"import-package", manifest}, "import-package", 0, "S_OK"},
      {"root", {"root", manifest}, "root", 0, "S_OK"},
      {"open-root", {"open-root", manifest}, "open-root", 0, "S_OK"},
      {"complete", {"complete", missing}, "complete", 0, "S_OK"},
      {"open", {"open", "--mode", "2", missing}, "open", 3, "E_FAIL"},
      {"find-file", {"find-file", home.File("p"), ".stp"}, "find-file", 0, "S_OK"},
      {"hvl", {"hvl", bolt}, "hvl", 0, "S_OK"},
      {"hvl, not a shape", {"hvl", part}, "hvl", 1, "E_FAIL"},
      {"list", {"list", "--origin", "web"}, "list", 0, "S_OK"},
      {"show", {"show", missing}, "show", 3, "E_FILE_NOT_FOUND"},
      {"a usage error", {"find"}, "usage-error", 2, ""},
      {"--version", {"--version"}, "version", 0, ""},
  };
  // Collects one line for each saved output, the schema's name, a tab and the file's path, for the
  // script that runs at the end.
  std::string cases;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"-Url", service.Url(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QORProgramResult r = QORRunQortyx(args);
    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("===")) << "trace lines go to standard error";
    // Takes the last line. The search starts at size - 2 to pass over the final newline: in
    // "a\n{}\n", 5 characters long, it starts at 3, finds the newline at 1 and leaves "{}\n". With
    // a single line rfind() gives npos, and npos + 1 is 0, so the whole output is taken.
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    // With exceptions turned off, text that is no JSON gives a discarded value, which the check
    // for an object then refuses with the output shown.
    nlohmann::json object = nlohmann::json::parse(last, nullptr, false);
    ASSERT_TRUE(object.is_object()) << r.out;
    // A usage error and --version have no result, so their rows leave the name empty and it is not
    // checked.
    if (*c.resultName) {
      EXPECT_EQ(c.resultName, object.value("result_name", "")) << r.out;
    }
    // The whole output is saved, not just the last line, so that anything printed besides the
    // object reaches the validation too. The row's index serves as file name, which works because
    // "c" is a reference into the table.
    std::string output = home.Write("out/" + std::to_string(&c - kCases) + ".json", r.out);
    cases += std::string(c.schema) + "\t" + output + "\n";
  }
  // show of an object and find with an answer that is not JSON.
  QORProgramResult listed = QORRunQortyx({"--json", "list"});
  std::string id = nlohmann::json::parse(listed.out, nullptr, false)["object"][0].value("id", "");
  ASSERT_EQ(32u, id.size()) << listed.out;
  QORProgramResult shown = QORRunQortyx({"show", id, "--json"});
  EXPECT_EQ(0, shown.exitStatus) << shown.err;
  cases += "show\t" + home.Write("out/show.json", shown.out) + "\n";
  // An answer that cannot be passed on as JSON is given as a string in "answer_text", and the
  // object must still match the schema of find.
  QORProgramResult text = QORRunQortyx({"-Url", notJson.Url(), "find", "--import-id", "x", "--json"});
  EXPECT_EQ("a text", nlohmann::json::parse(text.out, nullptr, false).value("answer_text", ""))
      << text.out;
  cases += "find\t" + home.Write("out/find-text.json", text.out) + "\n";

  // One run of the script checks every saved output: it gets the folder of the schemas and the
  // file of collected cases, and a status other than 0 fails the test with what it printed.
  QORProgramResult check =
      QORRunProgram({"/usr/bin/python3", QORSourceDir() + "/tests/tools/qortyx/validate_json.py",
                     QORSourceDir() + "/docs/json", home.Write("cases.txt", cases)});
  EXPECT_EQ(0, check.exitStatus) << check.out << check.err;
}

// --json and --quiet wherever they stand, but never as an option's value.
TEST(QortyxJson, FlagsAfterTheCommand) {
  QORTempDir dir;
  dir.Write("bracket.stp", "x");
  QORProgramResult after = QORRunQortyx({"find-file", dir.path(), ".stp", "--json"});
  EXPECT_EQ(0, after.exitStatus) << after.err;
  EXPECT_EQ(dir.File("bracket.stp"),
            nlohmann::json::parse(after.out, nullptr, false).value("file", ""))
      << after.out;
  // "--json" as the value of --import-id is the identifier looked up, so
  // the output is text; the lookup fails for want of a server.
  QORScopedEnv launcher("WendraUrl", nullptr);
  // The output has to begin with the plain result line, which shows that --json was not taken as a
  // flag here.
  QORProgramResult value = QORRunQortyx({"find", "--import-id", "--json"});
  EXPECT_EQ(0u, value.out.find("result: 0x80004005")) << value.out;
  QORProgramResult version = QORRunQortyx({"--version", "--json"});
  EXPECT_EQ(0u, version.out.find("{\"program\":\"qortyx\",\"version\":\"1.")) << version.out;
  EXPECT_EQ("", version.err);
}

// --quiet leaves out the library's lines; the results, the result line and
// the reason stay.
TEST(QortyxQuiet, OnlyResultsAndReasons) {
  QORTempDir home;
  QORScopedEnv qorHome("QOR_HOME", home.path().c_str());
  QORScopedEnv store("QOR_PLM_STORE", nullptr);
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  // A run without --quiet comes first, to prove that this command does trace to standard output
  // under these settings. Otherwise the cases below would pass with nothing to leave out.
  QORProgramResult traced = QORRunQortyx({"import-package", manifest});
  ASSERT_EQ(0, traced.exitStatus) << traced.err;
  ASSERT_NE(std::string::npos, traced.out.find("=== QORTyxHelper::ImportKVDXFile --- in ---===\n"));
  const struct {
    const char* label;
    std::vector<std::string> args;
    int exitStatus;
    const char* out;  // a regular expression
  } kCases[] = {
      {"before the command", {"--quiet", "import-package", manifest}, 0,
       "report: [^\n]+\\.report\nresult: 0x00000000\n"},
      {"after it", {"root", manifest, "--quiet"}, 0,
       "plmid: [0-9A-F]{32}\nresult: 0x00000000\n"},
      {"a failure keeps its reason", {"--quiet", "import-package", home.File("none.kvdx.xml")}, 3,
       "result: 0x80070002\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    // regex_match() wants the whole output to fit, so a single stray line before, between or after
    // the expected ones fails the case.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    if (c.exitStatus == 0) {
      EXPECT_EQ("", r.err);
    } else {
      // The command's name is fixed in this text because the only failing row is an
      // import-package; a failing row for another command would need its own.
      EXPECT_EQ(0u, r.err.find("qortyx: import-package failed (")) << r.err;
    }
  }
}

}  // namespace

// Where the library's trace goes (QOR_TRACE), seen from a program that links
// the library: qortyx, whose "root" command traces before and after its
// result line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"

namespace {

// The trace lines of "text", and the rest of it.
void SplitTrace(const std::string& text, std::string& trace, std::string& rest) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    (line.rfind("=== ", 0) == 0 ? trace : rest) += line + "\n";
}

TEST(QortyxTrace, GoesWhereQorTraceSays) {
  QORTempDir dir;
  QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
  const std::string manifest = dir.File("none.xml");
  const std::string result = "result: 0x80070002\n";
  const std::string reason = "qortyx: root failed (E_FILE_NOT_FOUND): cannot read " + manifest +
                             ": No such file or directory\n";
  const std::string existing = dir.Write("existing.log", "earlier\n");
  chmod(existing.c_str(), 0644);
  const std::string unusable = dir.File("no-such-folder/trace.log");
  const std::string made = dir.File("trace.log"), madeForJson = dir.File("json.log");
  struct Case {
    const char* label;
    const char* setting;  // null: unset
    bool json;
    std::string file;            // where the trace should be, when in a file
    const char* where;           // "out", "err", "file" or "none"
    std::string errBefore = "";  // standard error before the reason
  };
  const Case kCases[] = {
      {"unset: standard output", nullptr, false, "", "out"},
      {"empty: as unset", "", false, "", "out"},
      {"stdout", "stdout", false, "", "out"},
      {"stderr, in any case", "StdErr", false, "", "err"},
      {"off", "off", false, "", "none"},
      {"a new file", made.c_str(), false, made, "file"},
      {"an existing file is appended to", existing.c_str(), false, existing, "file"},
      {"a file that cannot be opened: standard error, with why", unusable.c_str(), false, "", "err",
       "QOR_TRACE: cannot open " + unusable +
           " for appending: No such file or directory; the trace goes to standard error\n"},
      {"--json keeps standard output for the object", nullptr, true, "", "err"},
      {"--json with a file", madeForJson.c_str(), true, madeForJson, "file"},
  };
  std::string reference;  // the trace as the default run prints it
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv setting("QOR_TRACE", c.setting);
    std::vector<std::string> args = {"root", manifest};
    if (c.json) args.insert(args.begin(), "--json");
    QORProgramResult r = QORRunQortyx(args);
    EXPECT_EQ(3, r.exitStatus);  // the manifest is not there
    std::string outTrace, out, errTrace, err, fileTrace, fileRest;
    SplitTrace(r.out, outTrace, out);
    SplitTrace(r.err, errTrace, err);
    if (!c.file.empty()) SplitTrace(QORReadFile(c.file), fileTrace, fileRest);
    if (reference.empty()) reference = outTrace;
    ASSERT_NE("", reference) << "the command traces nothing";
    const std::string where = c.where;
    const std::string& traced = where == "out"    ? outTrace
                                : where == "err"  ? errTrace
                                : where == "file" ? fileTrace
                                                  : std::string();
    // Cleanup's lines name the batch server, whose identifier changes.
    EXPECT_EQ(where == "none" ? 0u : reference.size(), traced.size());
    EXPECT_EQ(where == "out", !outTrace.empty());
    EXPECT_EQ(where == "err", !errTrace.empty());
    EXPECT_EQ(c.json ? "{" : result, c.json ? out.substr(0, 1) : out);
    EXPECT_EQ(c.errBefore + reason, err);
    if (!c.file.empty()) {
      EXPECT_EQ(c.file == existing ? "earlier\n" : "", fileRest);
      struct stat st;
      ASSERT_EQ(0, stat(c.file.c_str(), &st));
      EXPECT_EQ(c.file == existing ? 0644u : 0600u, st.st_mode & 0777) << "owner only when made";
    }
  }
}

// The web services' failure lines are messages, not trace lines: they stay on
// standard output whatever the trace's setting.
TEST(QortyxTrace, MessagesStayOnStandardOutput) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTempDir dir;
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space");
  QORScopedEnv trace("QOR_TRACE", "off");
  QORProgramResult r = QORRunQortyx(
      {"-Url", service.Url(), "import-web", "--import-id", "ORV-T", "--title", "T", "--description",
       "D", "--part", dir.File("missing.QORPart"), "--hvl", dir.Write("w.hvl", "h"), "--step",
       dir.Write("w.stp", "s"), "--metadata", dir.Write("w.csv", "h\nw,1\n")});
  EXPECT_EQ(3, r.exitStatus) << r.err;  // the part file is not there
  EXPECT_EQ(
      "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"
      "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!\nresult: 0x80070002\n",
      r.out);
}

}  // namespace

// The complete and open commands of qortyx against a store: what they
// print, line by line.
#include <gtest/gtest.h>

#include <cstdio>

#include "../../identification/QORIdentificationTestSupport.h"

using namespace QORIdTest;

namespace {

// Runs qortyx with "args"; gives its standard output and exit status.
std::string RunQortyx(const std::string& args, int& status) {
  // The command goes through a shell, so "args" may hold a redirection, as the tests of "complete
  // -" use. Standard error is thrown away; these tests look at output and status.
  std::string command = QORBinaryDir() + "/qortyx " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  // "status" is left untouched here, so callers start it at -1, which no expected status equals.
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit; another end gives -1.
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(Commands, CompleteAndOpen) {
  QORStoreFixture db;
  AddSmallPackage(db);
  int status = -1;
  // One line for each argument, in the order given: the repeated identifier is printed twice, and
  // an unknown one gives QORPLMID_Null without changing the result or the status.
  EXPECT_EQ(std::string("plmid: ") + kPart + "\nplmid: QORPLMID_Null\nplmid: " + kPart +
                "\nresult: 0x00000000\n",
            RunQortyx(std::string("complete ") + kPart + " nonsense " + kPart, status));
  EXPECT_EQ(0, status);

  // Mode 1 loads the root, the instance below it and the part that it refers to; mode 2, tried
  // next, loads the root alone.
  EXPECT_EQ(std::string("opened: ") + kRoot + " Product Assembly\nloaded: " + kRoot +
                " Product Assembly\nloaded: " + kInstance + " Instance Bracket.1\nloaded: " +
                kPart + " Component Bracket\nresult: 0x00000000\n",
            RunQortyx(std::string("open --mode 1 ") + kRoot, status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(std::string("opened: ") + kRoot + " Product Assembly\nloaded: " + kRoot +
                " Product Assembly\nresult: 0x00000000\n",
            RunQortyx(std::string("open --mode 2 ") + kRoot, status));

  // An identifier that completes to nothing cannot be opened.
  EXPECT_EQ("result: 0x80004005\n",
            RunQortyx("open --mode 2 C0000000000000000000000000000009", status));
  // Status 3 marks an object that is not found, whereas the unsupported mode 4 below ends with 2,
  // as a wrong command line does.
  EXPECT_EQ(3, status);
  RunQortyx(std::string("open --mode 4 ") + kRoot, status);
  EXPECT_EQ(2, status);
}

TEST(Commands, CompleteReadsIdentifiersFromStandardInput) {
  QORStoreFixture db;
  AddSmallPackage(db);
  QORTempDir dir;
  const std::string result = "result: 0x00000000\n";
  const std::string part = std::string("plmid: ") + kPart + "\n";
  const std::string none = "plmid: QORPLMID_Null\n";
  struct Case {
    const char* label;
    std::string input;
    std::string output;
  };
  // An empty line counts as an identifier and gives a null line, but no input at all gives none,
  // just the result.
  const Case kCases[] = {
      {"one a line", std::string(kPart) + "\nnonsense\n" + kPart + "\n", part + none + part},
      {"last line without its line feed", std::string("nonsense\n") + kPart, none + part},
      {"CR LF line ends", std::string(kPart) + "\r\n" + kPart + "\r\n", part + part},
      {"an empty line is an identifier", std::string("\n") + kPart + "\n", none + part},
      {"no input", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string input = dir.Write("ids.txt", c.input);
    int status = -1;
    EXPECT_EQ(c.output + result, RunQortyx("complete - < " + input, status));
    EXPECT_EQ(0, status);
  }

  // Many more than fit on a command line, in lines that straddle the reads.
  std::string input, expected;
  // Every third line, from the first on, is the known part, so a lost or shifted line changes the
  // pattern. The others are C and 31 digits, 33 bytes with the line feed, a length that divides no
  // power-of-two buffer evenly.
  for (int i = 0; i < 20000; ++i) {
    char absent[33];
    snprintf(absent, sizeof absent, "C%031d", i);
    input += (i % 3 ? std::string(absent) : std::string(kPart)) + "\n";
    expected += i % 3 ? none : part;
  }
  int status = -1;
  EXPECT_EQ(expected + result, RunQortyx("complete - < " + dir.Write("many.txt", input), status));

  // "-" reads every identifier: it takes no others beside it.
  RunQortyx(std::string("complete - ") + kPart, status);
  EXPECT_EQ(2, status);
}

}  // namespace

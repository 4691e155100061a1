// qortyx find-file: the file it prints, the result line and the reasons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace {

// Runs the command on small folders and compares output, standard error and status in full. A
// search without a match is a success with status 0 and a reason on standard error; a folder that
// cannot be opened fails with 1.
TEST(QortyxFindFile, PrintsTheFileAndTheResult) {
  QORTempDir dir;
  dir.Write("part.stp", "x");
  dir.Write("notes.txt", "x");
  QORTempDir empty;
  // A folder after a web import: each file beside its fingerprint's output.
  QORTempDir imported;
  // The name bolt.stp_out holds ".stp" as well, so a plain substring search could return it; the
  // case on this folder expects bolt.stp.
  for (const char* name : {"bolt.stp_out", "bolt.stp", "bolt.QORPart_out", "bolt.QORPart"})
    imported.Write(name, "x");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitStatus;
    std::string out;
    // Empty by default, so a case that leaves it out demands a silent standard error.
    std::string err = "";
  };
  // The first case asks for ".STP" and gets part.stp: letter case does not matter in the match.
  const Case kCases[] = {
      {"a match",
       {"find-file", dir.path(), ".STP"},
       0,
       "file: " + dir.File("part.stp") + "\nresult: 0x00000000\n"},
      {"host arguments before the command",
       {"-WendraUrl", "https://l", "find-file", dir.path(), ".txt"},
       0,
       "file: " + dir.File("notes.txt") + "\nresult: 0x00000000\n"},
      {"the STEP file, not its fingerprint's output",
       {"find-file", imported.path(), ".stp"},
       0,
       "file: " + imported.File("bolt.stp") + "\nresult: 0x00000000\n"},
      {"no match",
       {"find-file", empty.path(), ".stp"},
       0,
       "result: 0x00000000\n",
       "qortyx: find-file: no entry of the folder " + empty.path() +
           " has a name holding '.stp' after its first character\n"},
      {"a directory that cannot be opened",
       {"find-file", dir.File("missing"), ".stp"},
       1,
       "result: 0x80004005\n",
       "qortyx: find-file failed (E_FAIL): cannot open the folder " + dir.File("missing") +
           ": No such file or directory\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

}  // namespace

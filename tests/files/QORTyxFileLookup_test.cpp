// Finding a file of a given extension in one directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "system/QORSystem.h"

namespace {

struct LookupCase {
  const char* label;
  const char* extension;
  std::vector<std::string> files;    // created in a fresh folder
  std::vector<std::string> folders;  // likewise, with a matching file inside
  const char* found;                 // entry name handed out, or null for none
};

TEST(GetFilefromDirectory, WhichEntriesMatch) {
  const LookupCase kCases[] = {
      {"'.' and '..' never match", ".", {}, {}, nullptr},
      {"extension at the end", ".stp", {"part.stp"}, {}, "part.stp"},
      {"a name that only begins with the extension", ".stp", {".stp"}, {}, nullptr},
      {"a name that begins with the extension text", "stp", {"stpfile"}, {}, nullptr},
      {"the extension in the middle", ".stp", {"part.stp.bak"}, {}, "part.stp.bak"},
      {"the last occurrence counts", "stp", {"stp_stp"}, {}, "stp_stp"},
      {"not there at all", ".stp", {"part.igs", "stp"}, {}, nullptr},
      {"upper-case extension, lower-case name", ".STP", {"part.stp"}, {}, "part.stp"},
      {"upper-case extension, upper-case name", ".STP", {"PART.STP"}, {}, "PART.STP"},
      {"lower-case extension, upper-case name", ".stp", {"PART.STP"}, {}, nullptr},
      {"lower-case extension, mixed-case name", ".stp", {"part.Stp"}, {}, nullptr},
      {"a subdirectory matches like a file", ".stp", {}, {"assembly.stp"}, "assembly.stp"},
      {"subdirectories are not entered", ".stp", {"readme.txt"}, {"sub"}, nullptr},
      {"non-ASCII name",
       ".stp",
       {"pi\xC3\xA8"
        "ce.stp"},
       {},
       "pi\xC3\xA8"
       "ce.stp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    for (const std::string& f : c.files) dir.Write(f, "x");
    for (const std::string& f : c.folders) dir.Write(f + "/inner.stp", "x");

    QORTyxHelper helper;
    QORUnicodeString directory(dir.path());
    QORUnicodeString file("untouched");
    EXPECT_HR(S_OK, helper.GetFilefromDirectory(directory, c.extension, file));
    std::string expected = c.found ? dir.File(c.found) : "untouched";
    EXPECT_EQ(expected, file.ConvertToChar());
    EXPECT_EQ(dir.path(), directory.ConvertToChar()) << "the directory path is not changed";
  }
}

TEST(GetFilefromDirectory, FirstMatchInTheByteOrderOfTheNamesWins) {
  struct Case {
    const char* label;
    const char* extension;
    std::vector<std::string> files;  // created in this order
    const char* found;
  };
  const Case kCases[] = {
      {"the file before its fingerprint", ".stp", {"bolt.stp_out", "bolt.stp"}, "bolt.stp"},
      {"the file before its back-up copy", ".stp", {"bolt.stp.bak", "bolt.stp"}, "bolt.stp"},
      {"by name, not by creation", ".stp", {"e.stp", "b.stp", "c.txt", "a.stp"}, "a.stp"},
      {"upper case before lower case", ".STP", {"a.stp", "B.STP"}, "B.STP"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    for (const std::string& f : c.files) dir.Write(f, "x");
    QORTyxHelper helper;
    QORUnicodeString folder(dir.path());
    QORUnicodeString file;
    EXPECT_HR(S_OK, helper.GetFilefromDirectory(folder, c.extension, file));
    EXPECT_EQ(dir.File(c.found), file.ToUTF8());
  }
}

TEST(GetFilefromDirectory, DirectoryThatCannotBeOpened) {
  QORTempDir dir;
  std::string plainFile = dir.Write("plain.stp", "x");
  struct Case {
    const char* label;
    std::string path;
  };
  const Case kCases[] = {
      {"missing", dir.File("missing")},
      {"a file, not a directory", plainFile},
      {"empty path", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxHelper helper;
    QORUnicodeString directory(c.path);
    QORUnicodeString file("untouched");
    EXPECT_HR(E_FAIL, helper.GetFilefromDirectory(directory, ".stp", file));
    EXPECT_STREQ("untouched", file.ConvertToChar());
  }
}

}  // namespace

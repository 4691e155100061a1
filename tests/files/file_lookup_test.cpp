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

TEST(GetFilefromDirectory, FirstMatchInTheDirectoryServiceOrderWins) {
  QORTempDir dir;
  for (const char* name : {"a.stp", "b.stp", "c.txt", "d.stp.bak", "e.stp"}) dir.Write(name, "x");
  // The order the directory service hands out entries in is the order that counts.
  std::string first;
  QORUnicodeString folder(dir.path());
  QORDIR* handle = nullptr;
  ASSERT_EQ(0, QOROpenDirectory(&folder, handle));
  QORDirEnt entry;
  int end = 0;
  while (first.empty() && QORReadDirectory(handle, &entry, &end, 0) == 0)
    if (entry.name.SearchSubString(".stp", 0, QORSearchLast) > 0)
      first = entry.path.ConvertToChar();
  QORCloseDirectory(handle);
  ASSERT_FALSE(first.empty());

  QORTyxHelper helper;
  QORUnicodeString file;
  EXPECT_HR(S_OK, helper.GetFilefromDirectory(folder, ".stp", file));
  EXPECT_EQ(first, file.ConvertToChar());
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

// The part's metadata readers: the time stamp, the title and the description.
#include <gtest/gtest.h>

#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

namespace {

// Checks the readers that take the time stamp, the title and the description of a part from small
// text files. The table tests write each sample to a temporary file, preset the output with "keep"
// and compare what the reader left there, so a value that was not found differs from an empty one.
// The last test runs all three readers against paths that must be refused.
TEST(QORTyxTimestamp, ReadsTheLastFieldOfTheFirstDataLineThatHasOne) {
  struct StampCase {
    const char* label;
    std::string file;
    const char* expected;  // "keep": the output stays as it was
    HRESULT hr;
  };
  // The first line is a heading and gives no value even when it has commas. After it, the text
  // behind the last comma counts if it is not empty: in "head\na,\nx,y\n" the line "a," gives
  // nothing, so "y" is taken. In the last case the heading of 1030 letters and ",tail" is too long
  // for one read; its rest passes for a data line, and "late" is never reached.
  const StampCase kCases[] = {
      {"last field of first data line", "head\na,b,c\n", "c", S_OK},
      {"line ending in a comma is passed over", "head\na,\nx,y\n", "y", S_OK},
      {"line without a comma is passed over", "head\nabc\nk,2026-01-02\n", "2026-01-02", S_OK},
      {"heading only, however it reads", "a,b,c\n", "keep", S_OK},
      {"value taken unchanged, quotes and blanks", "h\n1,\" 12:00 \"\n", "\" 12:00 \"", S_OK},
      {"CR LF endings", "h\r\nx,20260102\r\n", "20260102", S_OK},
      {"last line without line feed", "h\nx,y", "y", S_OK},
      {"empty file", "", "keep", S_OK},
      {"first qualifying line wins", "h\na,1\nb,2\n", "1", S_OK},
      {"remainder of a long heading counts as a data line",
       std::string(1030, 'h') + ",tail\nx,late\n", "tail", S_OK},
  };
  QORTempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString path(dir.Write("stamp.csv", c.file));
    QORUnicodeString stamp("keep");
    QORTyxHelper helper;
    HRESULT hr = QORTyxHelperTestAccess(helper).GetTimestamp(path, stamp);
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(c.expected, stamp.ToUTF8());
  }
}

TEST(QORTyxAttributes, ReadTitleAndDescriptionFromTheirKeyLines) {
  struct AttributeCase {
    const char* label;
    const char* file;
    const char* title;
    const char* description;
  };
  // The key must stand at the very start of the line, quotes included. The value runs to the next
  // ';' or to the end of the line and loses its quotes: "\"DESIGN\";\"ISO 4017\";y" gives ISO
  // 4017. An empty value, written as nothing or as "", does not end the search, so "late" is found
  // on the third line.
  const AttributeCase kCases[] = {
      {"both keys", "\"Orvane.PartTitle\";\"Hex bolt M8\";x\n\"DESIGN\";\"ISO 4017\";y\n",
       "Hex bolt M8", "ISO 4017"},
      {"value without quotes, further fields", "\"DESIGN\";plain;a;b\n", "keep", "plain"},
      {"leading blank before the key is not recognised", " \"DESIGN\";v;\n", "keep", "keep"},
      {"key elsewhere in the line is passed over", "x;\"DESIGN\";v;\n", "keep", "keep"},
      {"empty value, later line supplies it", "\"DESIGN\";;\n\"DESIGN\";\"\";\n\"DESIGN\";late;\n",
       "keep", "late"},
      {"first non-empty value wins", "\"DESIGN\";one;\n\"DESIGN\";two;\n", "keep", "one"},
      {"no further ';' gives the rest of the line", "\"DESIGN\";rest\n", "keep", "rest"},
      {"CR LF endings", "\"Orvane.PartTitle\";\"T\";\r\n", "T", "keep"},
      {"empty file", "", "keep", "keep"},
  };
  QORTempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString path(dir.Write("attributes.txt", c.file));
    QORUnicodeString title("keep"), description("keep");
    QORTyxHelper helper;
    QORTyxHelperTestAccess access(helper);
    // Both readers go through the same file on their own, so a missing key for one must not affect
    // the other; finding no key is still S_OK.
    EXPECT_HR(S_OK, access.GetTitle(path, title));
    EXPECT_HR(S_OK, access.GetDescription(path, description));
    EXPECT_EQ(c.title, title.ToUTF8());
    EXPECT_EQ(c.description, description.ToUTF8());
  }
}

TEST(QORTyxMetadataReaders, RefuseAnEmptyPathAndPassOnTheOpenFailure) {
  QORTempDir dir;
  QORTyxHelper helper;
  QORTyxHelperTestAccess access(helper);
  // The three readers share one signature, so a member pointer lets the loop put the same four bad
  // paths to each.
  typedef HRESULT (QORTyxHelperTestAccess::*Reader)(QORUnicodeString&, QORUnicodeString&);
  const struct {
    const char* label;
    Reader read;
  } kReaders[] = {{"time stamp", &QORTyxHelperTestAccess::GetTimestamp},
                  {"title", &QORTyxHelperTestAccess::GetTitle},
                  {"description", &QORTyxHelperTestAccess::GetDescription}};
  // A FIFO or a device is refused at once: never waited on, never read
  // without end.
  std::string fifo = dir.File("metadata.fifo");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The link has an ordinary file name but leads to a device that never ends, so the name alone
  // does not give it away.
  ASSERT_EQ(0, symlink("/dev/zero", dir.File("zero.csv").c_str()));
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.label);
    QORUnicodeString empty, missing(dir.File("missing.txt")), out("keep");
    QORUnicodeString pipe(fifo), zero(dir.File("zero.csv"));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(empty, out));
    // This is the HRESULT form of the Win32 "file not found" error.
    EXPECT_HR(static_cast<HRESULT>(0x80070002), (access.*r.read)(missing, out));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(pipe, out));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(zero, out));
    // One output goes through all four refusals, so this single check covers each of them.
    EXPECT_EQ("keep", out.ToUTF8());
  }
}

}  // namespace

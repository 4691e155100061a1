// Fingerprints through CertUtil and the metadata readers.
#include "web/QORTyxFingerprints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

namespace {

const char kAbcMD5[] = "900150983cd24fb0d6963f7d28e17f72";

TEST(QORTyxTimestamp, ReadsTheLastFieldOfTheFirstDataLineThatHasOne) {
  struct StampCase {
    const char* label;
    std::string file;
    const char* expected;  // "keep": the output stays as it was
    HRESULT hr;
  };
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
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", dir.File("zero.csv").c_str()));
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.label);
    QORUnicodeString empty, missing(dir.File("missing.txt")), out("keep");
    QORUnicodeString pipe(fifo), zero(dir.File("zero.csv"));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(empty, out));
    EXPECT_HR(static_cast<HRESULT>(0x80070002), (access.*r.read)(missing, out));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(pipe, out));
    EXPECT_HR(E_INVALIDARG, (access.*r.read)(zero, out));
    EXPECT_EQ("keep", out.ToUTF8());
  }
}

TEST(QORTyxFingerprint, GivesTheDigestOfPathsWithAwkwardCharacters) {
  QORTempDir dir;
  const char* kNames[] = {"plain.stp", "with blank.stp", "a&b.stp",     "part (1).stp",
                          "100%.stp",  "-dash.stp",      " leading.stp"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    std::string path = dir.Write(name, "abc");
    QORTyxHelper helper;
    QORUnicodeString digest;
    EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreatMD5Hash(path, digest));
    EXPECT_EQ(kAbcMD5, digest.ToUTF8());
    EXPECT_NE(std::string::npos, QORReadFile(path + "_out").find(kAbcMD5))
        << "the tool's output stays beside the input, named PATH_out";
  }
}

TEST(QORTyxFingerprint, DeletesAStaleOutputFileFirst) {
  QORTempDir dir;
  std::string path = dir.Write("bolt.stp", "abc");
  // A digest from an earlier run must never be read back.
  dir.Write("bolt.stp_out", "ffffffffffffffffffffffffffffffff\n");
  QORTyxHelper helper;
  QORUnicodeString digest;
  EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreatMD5Hash(path, digest));
  EXPECT_EQ(kAbcMD5, digest.ToUTF8());

  // A missing input: the tool fails and the stale file is gone, so no digest.
  dir.Write("gone.stp_out", "ffffffffffffffffffffffffffffffff\n");
  QORUnicodeString none;
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess(helper).CreatMD5Hash(dir.File("gone.stp"), none));
  EXPECT_EQ("", none.ToUTF8());
}

// A stand-in tool that prints a chosen output, for the digest-line rules.
TEST(QORTyxFingerprint, TakesTheFirstLineThatPassesTheDigestTest) {
  struct OutputCase {
    const char* label;
    const char* output;
    const char* digest;
    HRESULT hr;
  };
  const OutputCase kCases[] = {
      {"32 characters with a point are passed over",
       "0123456789abcdef0123456789abcde.\nABCDEF0123456789ABCDEF0123456789\n",
       "ABCDEF0123456789ABCDEF0123456789", S_OK},
      {"32 characters with a blank are passed over", "01234567 9abcdef0123456789abcdef\n", "",
       E_FAIL},
      {"digest printed with blanks between its bytes",
       "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72\n", "", E_FAIL},
      {"two qualifying lines give the first",
       "11111111111111111111111111111111\n22222222222222222222222222222222\n",
       "11111111111111111111111111111111", S_OK},
      {"empty output", "", "", E_FAIL},
  };
  QORTempDir dir;
  std::string tool = dir.Write("tool.sh", "#!/bin/sh\ncat \"$FAKE_CERTUTIL_OUTPUT\"\n");
  chmod(tool.c_str(), 0755);
  QORScopedEnv certutil("QOR_CERTUTIL", tool.c_str());
  QORScopedEnv output("FAKE_CERTUTIL_OUTPUT", dir.File("output.txt").c_str());
  std::string input = dir.Write("input.bin", "x");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    dir.Write("output.txt", c.output);
    QORTyxHelper helper;
    QORUnicodeString digest;
    EXPECT_HR(c.hr, QORTyxHelperTestAccess(helper).CreatMD5Hash(input, digest));
    EXPECT_EQ(c.digest, digest.ToUTF8());
  }
}

TEST(QORTyxFingerprint, FailsWhenTheToolCannotRun) {
  QORTempDir dir;
  std::string input = dir.Write("input.bin", "x");
  QORScopedEnv certutil("QOR_CERTUTIL", dir.File("no-such-tool").c_str());
  QORTyxHelper helper;
  QORUnicodeString digest;
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess(helper).CreatMD5Hash(input, digest));
  EXPECT_EQ("", digest.ToUTF8());
}

// The output is read in pieces of at most 1024 bytes, each taken as a line.
// A heading line long enough to leave a 32-character tail in a piece of its
// own must not give that tail as the digest.
TEST(QORTyxFingerprint, ALongPathCannotLeaveADigestLikeTailInTheHeading) {
  QORTempDir dir;
  const size_t kHeadingPrefix = strlen("MD5 hash of ");
  for (size_t tail : {32u, 32u + 1024u}) {
    SCOPED_TRACE(tail);
    // "MD5 hash of " + path + ":" spans 1024 bytes and then "tail" more.
    const size_t length = 1024 + tail - kHeadingPrefix - 1;
    std::string folder = dir.path() + "/" + std::to_string(tail);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    while (length - folder.size() > 201) {
      folder += "/" + std::string(200, 'a');
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    }
    std::string path = folder + "/" + std::string(length - folder.size() - 1, 'b');
    ASSERT_EQ(length, path.size());
    ASSERT_EQ(path, dir.Write(path.substr(dir.path().size() + 1), "abc"));
    QORTyxHelper helper;
    QORUnicodeString digest;
    EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreatMD5Hash(path, digest));
    EXPECT_EQ(kAbcMD5, digest.ToUTF8());
  }
}

TEST(QORTyxFingerprint, ANameWithALineBreakCannotForgeTheDigest) {
  QORTempDir dir;
  // Were the name printed as it is, its second line would be read as the digest.
  std::string path = dir.Write("x\n11111111111111111111111111111111\ny", "abc");
  QORTyxHelper helper;
  QORUnicodeString digest;
  EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreatMD5Hash(path, digest));
  EXPECT_EQ(kAbcMD5, digest.ToUTF8());
}

}  // namespace

// Fingerprints through CertUtil.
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

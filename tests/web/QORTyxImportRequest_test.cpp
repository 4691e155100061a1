// The JSON text of the import request.
#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

namespace {

// Compares the whole JSON text built for the import request, so a changed member order, escape or
// bracket fails the test. Inputs gives a full set of values, each case replaces the VKZ path and
// digest, and the result must equal the common start kHead plus the ending of that case. The files
// are never opened: paths and digests are plain input here.
QORTyxHelperTestAccess::ImportInputs Inputs() {
  QORTyxHelperTestAccess::ImportInputs in;
  in.part = "/parts/bolt.QORPart";
  in.hvl = "/parts/bolt.hvl";
  in.step = "/parts/bolt.stp";
  in.vkz = "/parts/bolt.vkzprt";
  in.receiptAuth = "RA";
  in.receiptDO = "R D";
  in.importId = "ORV-1";
  in.stamp = "2026-01-02";
  in.title = "Bolt \"M8\"";
  in.description = "Hex bolt";
  in.partMD5 = "m0";
  in.hvlMD5 = "m1";
  in.stepMD5 = "m2";
  in.vkzMD5 = "m3";
  return in;
}

// Stops inside the "DerivedOutput" array, after the STEP entry. A case goes on with a VKZ entry or
// closes at once with "]}}]}", which ends the array, the attributes, the item, the items array and
// the whole object. Only the last part of each path appears as a file name.
const char kHead[] =
    "{\"importsource\":\"Orvane\",\"receiptAuth\":\"RA\",\"receiptDO\":\"R D\",\"items\":[{"
    "\"attributes\":{\"type\":\"Component\",\"title\":\"Bolt \\\"M8\\\"\","
    "\"description\":\"Hex bolt\",\"importid\":\"ORV-1\",\"importstamp\":\"2026-01-02\","
    "\"AuthoringFile\":{\"filename\":\"bolt.QORPart\",\"streamCorelationId\":\"\",\"MD5\":\"m0\"},"
    "\"VisualizationFile\":{\"filename\":\"bolt.hvl\",\"streamCorelationId\":\"\",\"MD5\":\"m1\"},"
    "\"DerivedOutput\":[{\"filename\":\"bolt.stp\",\"streamCorelationId\":\"\",\"MD5\":\"m2\","
    "\"format\":\"STEP\"}";

TEST(QORTyxImportContent, MembersComeInTheirOrderWithTheVkzEntryWhenNamed) {
  struct Case {
    const char* label;
    const char* vkz;
    const char* vkzMD5;
    std::string expected;
  };
  const Case kCases[] = {
      {"STEP and VKZ", "/parts/bolt.vkzprt", "m3",
       std::string(kHead) +
           ",{\"filename\":\"bolt.vkzprt\",\"streamCorelationId\":\"\",\"MD5\":\"m3\","
           "\"format\":\"vkzprt\"}]}}]}"},
      {"empty VKZ path: STEP only", "", "", std::string(kHead) + "]}}]}"},
      // The entry follows the path, whatever became of the file.
      {"VKZ named but not fingerprinted", "/nowhere/x.vkzprt", "",
       std::string(kHead) +
           ",{\"filename\":\"x.vkzprt\",\"streamCorelationId\":\"\",\"MD5\":\"\","
           "\"format\":\"vkzprt\"}]}}]}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxHelperTestAccess::ImportInputs in = Inputs();
    in.vkz = c.vkz;
    in.vkzMD5 = c.vkzMD5;
    QORTyxHelper helper;
    // Starts with other text to show that the request replaces the content and is not appended to
    // it.
    QORUnicodeString request("old");
    EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreateImportContent(in, request));
    EXPECT_EQ(c.expected, request.ToUTF8());
  }
}

}  // namespace

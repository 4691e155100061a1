// The JSON text of the import request; the request byte for byte against a
// recording server, and what it makes of the answers.
#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"
#include "QORTyxWebRequests.h"

namespace {

typedef QORScriptedAnswer Answer;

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
    QORUnicodeString request("old");
    EXPECT_HR(S_OK, QORTyxHelperTestAccess(helper).CreateImportContent(in, request));
    EXPECT_EQ(c.expected, request.ToUTF8());
  }
}

QORTyxHelperTestAccess::ImportInputs ImportInputs() {
  QORTyxHelperTestAccess::ImportInputs in;
  in.part = "/p/bolt.QORPart";
  in.hvl = "/p/bolt.hvl";
  in.step = "/p/bolt.stp";
  in.vkz = "";
  in.receiptAuth = "RA";
  in.receiptDO = "RD";
  in.importId = "ORV-1";
  in.stamp = "S";
  in.title = "Schraube \xc3\xa4\xc3\xb6\xc3\xbc";
  in.description = "D";
  in.partMD5 = "m0";
  in.hvlMD5 = "m1";
  in.stepMD5 = "m2";
  return in;
}

TEST_F(QORTyxWebRequests, ImportRequestPostsTheContentAsUtf8Bytes) {
  server.Push(Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"OBJ\"}]}"));
  QORUnicodeString objectId, content;
  QORTyxHelperTestAccess::ImportInputs in = ImportInputs();
  EXPECT_HR(S_OK, access.CollabSpaceImport(server.Url(), kContext, "tok-1", in, objectId));
  EXPECT_EQ("OBJ", objectId.ToUTF8());
  access.CreateImportContent(in, content);
  ASSERT_TRUE(server.WaitForRequests(1));
  QORRecordedRequest r = server.Request(0);
  EXPECT_EQ("POST /resources/xcadwq/import/v1 HTTP/1.1", r.requestLine);
  EXPECT_EQ(JsonLines(server, true), WithoutLength(r));
  // Every byte of the text goes, the non-ASCII title included.
  EXPECT_EQ(content.ToUTF8(), r.body);
  EXPECT_NE(std::string::npos, r.body.find("\"title\":\"Schraube \xc3\xa4\xc3\xb6\xc3\xbc\""));
}

TEST_F(QORTyxWebRequests, ImportAnswers) {
  const std::string access_ = "\"error_description\":\"User does not have access to 'Common Space'.\"";
  struct Case {
    const char* label;
    Answer answer;
    HRESULT hr;
    const char* id;
  };
  const Case kCases[] = {
      {"matching element", Answer::Text(200, "{\"results\":[{\"importid\":\"X\",\"id\":\"A\"},"
                                             "{\"importid\":\"ORV-1\",\"id\":\"B\"}]}"),
       S_OK, "B"},
      {"first of two matches", Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"A\"},"
                                                 "{\"importid\":\"ORV-1\",\"id\":\"B\"}]}"),
       S_OK, "A"},
      {"no match", Answer::Text(200, "{\"results\":[{\"importid\":\"X\",\"id\":\"A\"}]}"), E_FAIL,
       "old"},
      {"match with empty id", Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"\"}]}"),
       E_FAIL, ""},
      {"access message, no results", Answer::Text(403, "{" + access_ + "}"), E_UNEXPECTED, "old"},
      {"access message and a match",
       Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"A\"}]," + access_ + "}"),
       E_UNEXPECTED, "A"},
      {"other error text changes nothing",
       Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"A\"}],"
                         "\"error_description\":\"busy\"}"),
       S_OK, "A"},
      {"not JSON", Answer::Text(200, "<html>"), E_FAIL, "old"},
      {"no answer", Closed(), E_FAIL, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    QORTyxHelper fresh;
    QORUnicodeString objectId("old");
    EXPECT_HR(c.hr, QORTyxHelperTestAccess(fresh).CollabSpaceImport(server.Url(), kContext, "tok",
                                                                   ImportInputs(), objectId));
    EXPECT_EQ(c.id, objectId.ToUTF8());
  }
}

}  // namespace

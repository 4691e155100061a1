// The requests of the web services, byte for byte, against a recording
// server, and what each operation makes of the answers.
#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

namespace {

typedef QORScriptedAnswer Answer;

const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kBoundary[] = "QORTyxWebServicesHelper_FormBoundary";

std::vector<std::string> JsonLines(const QORLoopbackServer& server, bool withToken) {
  std::vector<std::string> lines = {"Host: 127.0.0.1:" + std::to_string(server.Port()),
                                    "Accept: application/json",
                                    "Content-Type: application/json",
                                    std::string("SecurityContext: ctx::") + kContext};
  if (withToken) lines.push_back("TLM_CSRF_TOKEN: tok-1");
  return lines;
}

// The header lines without the Content-Length that a POST carries.
std::vector<std::string> WithoutLength(const QORRecordedRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.headerLines)
    if (line.rfind("Content-Length:", 0) != 0) lines.push_back(line);
  return lines;
}

Answer Closed() {
  Answer answer;
  answer.mode = Answer::kCloseAtOnce;
  return answer;
}

class QORTyxWebRequests : public ::testing::Test {
 protected:
  QORLoopbackServer server;
  QORTyxHelper helper;
  QORTyxHelperTestAccess access{helper};
  QORTempDir dir;
};

TEST_F(QORTyxWebRequests, TokenRequestHasThreeLinesAndNoBody) {
  server.Push(Answer::Text(200, "{\"csrf\":{\"value\":\"tok-1\"}}"));
  QORUnicodeString token;
  EXPECT_HR(S_OK, access.GetDuvraCSRFToken(server.Url(), kContext, token));
  EXPECT_EQ("tok-1", token.ToUTF8());
  ASSERT_TRUE(server.WaitForRequests(1));
  QORRecordedRequest r = server.Request(0);
  EXPECT_EQ("GET /resources/v1/application/CSRF/ HTTP/1.1", r.requestLine);
  EXPECT_EQ(JsonLines(server, false), r.headerLines);
  EXPECT_EQ("", r.body);
}

TEST_F(QORTyxWebRequests, TokenAnswers) {
  struct Case {
    const char* label;
    Answer answer;
    HRESULT hr;
    const char* token;
  };
  const Case kCases[] = {
      {"token", Answer::Text(200, "{\"csrf\":{\"value\":\"t2\"},\"x\":1}"), S_OK, "t2"},
      {"empty value empties the token", Answer::Text(200, "{\"csrf\":{\"value\":\"\"}}"), E_FAIL, ""},
      {"not JSON empties the token", Answer::Text(200, "<html>"), E_FAIL, ""},
      {"no csrf member", Answer::Text(200, "{\"value\":\"v\"}"), E_FAIL, ""},
      {"empty body leaves it", Answer::Text(200, ""), E_FAIL, "old"},
      {"no answer leaves it", Closed(), E_FAIL, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    QORTyxHelper fresh;
    QORUnicodeString token("old");
    EXPECT_HR(c.hr, QORTyxHelperTestAccess(fresh).GetDuvraCSRFToken(server.Url(), kContext, token));
    EXPECT_EQ(c.token, token.ToUTF8());
  }
}

TEST_F(QORTyxWebRequests, LookupEncodesTheIdentifierAndCarriesFourLines) {
  server.Push(Answer::Text(200, "{\"results\":[]}"));
  QORUnicodeString answer;
  EXPECT_HR(S_OK, access.FindDuvraObject(server.Url(), kContext, "tok-1", "A&B=C D/\xc3\xa9~", answer));
  EXPECT_EQ("{\"results\":[]}", answer.ToUTF8());
  ASSERT_TRUE(server.WaitForRequests(1));
  QORRecordedRequest r = server.Request(0);
  EXPECT_EQ(
      "GET /resources/xcadwq/findobject/v1?importid=A%26B%3DC%20D%2F%C3%A9~&importsource=Orvane "
      "HTTP/1.1",
      r.requestLine);
  EXPECT_EQ(JsonLines(server, true), r.headerLines);
}

TEST_F(QORTyxWebRequests, LookupAnswers) {
  struct Case {
    const char* label;
    Answer answer;
    HRESULT hr;
    const char* text;
  };
  const Case kCases[] = {
      {"any body, even an error object", Answer::Text(404, "{\"error\":\"none\"}"), S_OK,
       "{\"error\":\"none\"}"},
      {"empty body empties the answer", Answer::Text(200, ""), E_FAIL, ""},
      {"no answer leaves it", Closed(), E_FAIL, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    QORTyxHelper fresh;
    QORUnicodeString answer("old");
    EXPECT_HR(c.hr, QORTyxHelperTestAccess(fresh).FindDuvraObject(server.Url(), kContext, "tok-1",
                                                                 "id", answer));
    EXPECT_EQ(c.text, answer.ToUTF8());
  }
}

TEST_F(QORTyxWebRequests, TicketRequestIsTheFixedBody) {
  server.Push(Answer::Text(200, "{}"));
  QORUnicodeString url, component, derived;
  EXPECT_HR(E_FAIL,
            access.GetDuvraCheckInTicket(server.Url(), kContext, "tok-1", url, component, derived));
  ASSERT_TRUE(server.WaitForRequests(1));
  QORRecordedRequest r = server.Request(0);
  EXPECT_EQ("POST /resources/xcadwq/checkinticket/v1 HTTP/1.1", r.requestLine);
  EXPECT_EQ(JsonLines(server, true), WithoutLength(r));
  EXPECT_EQ("87", r.Header("Content-Length"));
  EXPECT_EQ(
      "[{\"type\": \"Component\",\"filenumber\" : \"2\"},{\"type\": \"DerivedOutput\",\"filenumber\" "
      ": \"2\"}]",
      r.body);
}

TEST_F(QORTyxWebRequests, TicketAnswers) {
  const std::string c1 = "{\"types\":[\"Component\"],\"ticket\":\"C1\",\"ticketurl\":\"http://f/1\"}";
  const std::string c2 = "{\"types\":[\"Component\"],\"ticket\":\"C2\",\"ticketurl\":\"http://f/2\"}";
  const std::string d1 = "{\"types\":[\"DerivedOutput\"],\"ticket\":\"D1\"}";
  // Outputs start empty, as the web import passes them, except where a case
  // shows that they are left as they were.
  struct Case {
    const char* label;
    Answer answer;
    HRESULT hr;
    const char *url, *component, *derived;
    const char* initial = "";
  };
  auto results = [](const std::string& entries) {
    return Answer::Text(200, "{\"results\":[" + entries + "]}");
  };
  const Case kCases[] = {
      {"component then derived output", results(c1 + "," + d1), S_OK, "http://f/1", "C1", "D1"},
      {"derived output first", results(d1 + "," + c1), S_OK, "http://f/1", "C1", "D1"},
      {"second component wins", results(c1 + "," + d1 + "," + c2), S_OK, "http://f/2", "C2", "D1"},
      {"component without ticketurl",
       results("{\"types\":[\"Component\"],\"ticket\":\"C1\"}," + d1), E_FAIL, "", "C1", "D1"},
      {"kind at position 0 matches neither",
       results("{\"types\":\"Component\",\"ticket\":\"C1\",\"ticketurl\":\"u\"}," + d1), E_FAIL,
       "", "", "D1"},
      {"entry naming both counts as component",
       results("{\"types\":[\"DerivedOutput\",\"Component\"],\"ticket\":\"B\",\"ticketurl\":\"u\"}"),
       E_FAIL, "u", "B", ""},
      {"no derived output", results(c1), E_FAIL, "http://f/1", "C1", ""},
      {"not JSON", Answer::Text(200, "oops"), E_FAIL, "", "", ""},
      {"not JSON, outputs of an earlier call kept", Answer::Text(200, "oops"), S_OK, "old", "old",
       "old", "old"},
      {"no answer, outputs kept", Closed(), E_FAIL, "old", "old", "old", "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    QORTyxHelper fresh;
    QORUnicodeString url(c.initial), component(c.initial), derived(c.initial);
    EXPECT_HR(c.hr, QORTyxHelperTestAccess(fresh).GetDuvraCheckInTicket(
                        server.Url(), kContext, "tok-1", url, component, derived));
    EXPECT_EQ(c.url, url.ToUTF8());
    EXPECT_EQ(c.component, component.ToUTF8());
    EXPECT_EQ(c.derived, derived.ToUTF8());
  }
}

TEST_F(QORTyxWebRequests, UploadsSendTheBuiltBodyWithTwoLines) {
  std::string part = dir.Write("p.prt", "part-bytes");
  std::string hvl = dir.Write("v.hvl", std::string("\0\r\n--x", 6));
  std::string step = dir.Write("s.stp", "step");
  server.SetDefault(Answer::Text(200, "receipt", "text/plain"));
  QORUnicodeString authReceipt, doReceipt;
  std::string checkIn = server.Url("/fcs/checkin?x=1");
  EXPECT_HR(S_OK, access.CheckInAuthFiles(checkIn, "CT", "tok-1", part, hvl, authReceipt));
  {
    QORCaptureStdout quiet;
    EXPECT_HR(S_OK, access.CheckInDOFiles(checkIn, "DT", "tok-1", step, "", doReceipt));
  }
  QORBinary authBody, doBody;
  access.CreateCheckInAuthBuffer("CT", part, hvl, kBoundary, authBody);
  {
    QORCaptureStdout quiet;
    access.CreateCheckInDOBuffer("DT", step, "", kBoundary, doBody);
  }
  ASSERT_TRUE(server.WaitForRequests(2));
  const QORBinary* bodies[] = {&authBody, &doBody};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "authoring" : "derived output");
    QORRecordedRequest r = server.Request(i);
    EXPECT_EQ("POST /fcs/checkin?x=1 HTTP/1.1", r.requestLine);
    // The two lines of an upload only: no Accept, no SecurityContext.
    std::vector<std::string> lines = {
        "Host: 127.0.0.1:" + std::to_string(server.Port()),
        std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
        "TLM_CSRF_TOKEN: tok-1"};
    EXPECT_EQ(lines, WithoutLength(r));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bodies[i]->GetData()), bodies[i]->GetSize()),
              r.body);
  }
}

TEST_F(QORTyxWebRequests, ReceiptsAreCleanedOfLineBreaksAndForAuthoringBlanks) {
  std::string part = dir.Write("p.prt", "p");
  std::string hvl = dir.Write("v.hvl", "v");
  std::string step = dir.Write("s.stp", "s");
  std::string vkz = dir.Write("k.vkzprt", "k");
  struct Case {
    const char* label;
    Answer answer;
    HRESULT authHr;
    const char* auth;
    HRESULT doHr;
    const char* derived;
  };
  const Case kCases[] = {
      {"two words and CR LF", Answer::Text(200, "ab cd\r\n"), S_OK, "abcd", S_OK, "ab cd"},
      {"blanks only", Answer::Text(200, "   "), E_FAIL, "", S_OK, "   "},
      {"line breaks only", Answer::Text(200, "\r\n\n"), E_FAIL, "", E_FAIL, ""},
      {"no answer", Closed(), E_FAIL, "old", E_FAIL, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    server.Push(c.answer);
    QORTyxHelper fresh;
    QORTyxHelperTestAccess a(fresh);
    QORUnicodeString auth("old"), derived("old");
    QORCaptureStdout capture;
    EXPECT_HR(c.authHr, a.CheckInAuthFiles(server.Url("/c"), "T", "tok", part, hvl, auth));
    EXPECT_HR(c.doHr, a.CheckInDOFiles(server.Url("/c"), "T", "tok", step, vkz, derived));
    EXPECT_EQ("", capture.Take());
    EXPECT_EQ(c.auth, auth.ToUTF8());
    EXPECT_EQ(c.derived, derived.ToUTF8());
  }
}

TEST_F(QORTyxWebRequests, UploadWithAnUnreadableFileSendsNothing) {
  std::string good = dir.Write("g.bin", "g");
  std::string missing = dir.File("missing.bin");
  const HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
  QORUnicodeString receipt("old");
  QORCaptureStdout capture;
  EXPECT_HR(kNotFound, access.CheckInAuthFiles(server.Url("/c"), "T", "tok", good, missing, receipt));
  EXPECT_HR(kNotFound, access.CheckInDOFiles(server.Url("/c"), "T", "tok", missing, good, receipt));
  EXPECT_EQ(
      "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!"
      "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!"
      "\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!"
      "\n QORTyxWebServicesHelper::CheckInDOFiles failed!",
      capture.Take());
  EXPECT_EQ("old", receipt.ToUTF8());
  EXPECT_EQ(0u, server.Requests().size());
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

// The token and lookup requests, byte for byte, against a recording server,
// and what each makes of the answers.
#include <string>
#include <vector>

#include "QORTyxWebRequests.h"

namespace {

typedef QORScriptedAnswer Answer;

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

}  // namespace

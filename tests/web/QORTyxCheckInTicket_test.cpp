// The check-in ticket request, byte for byte, against a recording server,
// and what it makes of the answers.
#include <string>

#include "QORTyxWebRequests.h"

namespace {

typedef QORScriptedAnswer Answer;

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

}  // namespace

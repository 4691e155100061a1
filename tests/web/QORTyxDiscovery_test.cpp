// Server URL discovery. Discovery runs once per process, so each start is a
// test of its own (ctest runs every test in a fresh process).
#include <memory>
#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

// Checks how QORTyxHelper chooses its server URL from environment variables and process arguments,
// and what it then keeps in its static URL and tenant fields. A test puts scripted answers on the
// loopback server, sets variables or arguments, and calls Discover, which asks a new helper for
// the URL. The returned text is then compared together with the recorded requests, the statics
// and, for some failures, the library's last failure reason. The statics outlive every helper, so
// an expected value depends on no earlier discovery having run in the same process.
typedef QORScriptedAnswer Answer;

std::string Environment(const std::string& id, const std::string& storage,
                        const std::string& name) {
  return "{\"id\":\"" + id + "\",\"search\":\"" + storage + "/search\",\"cstorage\":\"" + storage +
         "\",\"displayName\":\"" + name + "\",\"other\":1}";
}

// A comma goes before each entry but the first; an empty vector gives {"environments":[]}, which
// is valid JSON.
std::string List(const std::vector<std::string>& environments) {
  std::string body = "{\"environments\":[";
  for (size_t i = 0; i < environments.size(); ++i) body += (i ? "," : "") + environments[i];
  return body + "]}";
}

class QORTyxDiscovery : public ::testing::Test {
 protected:
  // A null value unsets a variable. With all four unset and no argument after the program name,
  // settings of the machine that runs the tests cannot steer discovery.
  QORTyxDiscovery()
      : launcher_("WendraUrl", nullptr), instance_("MX_ONLINE_INSTANCE", nullptr),
        config_("ITTelmorConfig", nullptr), server_("ODTTelmorServer", nullptr) {
    Arguments({});
  }
  ~QORTyxDiscovery() override { QORResetProcessArguments(); }

  // Takes its vector by value because it puts the program name in front: {"-Url", x} becomes
  // {"client", "-Url", x}.
  void Arguments(std::vector<std::string> args) {
    args.insert(args.begin(), "client");
    QORSetProcessArguments(args);
  }
  // The helper lives for this one call, so whatever a second call remembers must be held for the
  // process and not in the object.
  QORUnicodeString Discover() {
    QORTyxHelper helper;
    return QORTyxHelperTestAccess(helper).GetServerURL();
  }
  // The library's last failure reason on this thread, "" when none.
  std::string LibraryReason() {
    QORFailureReason reason;
    return QORFailureReasons::GetLast(QorFailureLibrary, reason) ? reason.text : "";
  }
  // The statics in table order: storage, federated, launcher, tenant id and name.
  std::vector<std::string> Statics() {
    return {QORTyxHelper::_usTelmorURL.ToUTF8(), QORTyxHelper::_usFederatedURL.ToUTF8(),
            QORTyxHelper::_usWendraURL.ToUTF8(), QORTyxHelper::_usTenantId.ToUTF8(),
            QORTyxHelper::_usTenantNls.ToUTF8()};
  }

  QORLoopbackServer server;

 private:
  // A test that sets one of these variables again does so with a local object, which is destroyed
  // at the end of the test body, before these members put back the outer values.
  QORScopedEnv launcher_, instance_, config_, server_;
};

TEST_F(QORTyxDiscovery, LauncherVariableWinsOverBothArgumentsAndRunsOnce) {
  QORScopedEnv launcher("WendraUrl", server.Url().c_str());
  // Both arguments point to port 1 and not to the loopback server, so the request recorded below
  // can only come from the variable.
  Arguments({"-WendraUrl", "http://127.0.0.1:1/arg", "-Url", "http://127.0.0.1:1/url"});
  server.Push(Answer::Text(200, List({Environment("T1", "https://one/", "One"),
                                      Environment("T2", "https://two", "Two")})));
  EXPECT_EQ("https://one", Discover().ToUTF8());
  // One answer was scripted and one request is expected, so this second result must come from what
  // the first call stored.
  EXPECT_EQ("https://one", Discover().ToUTF8());
  ASSERT_EQ(1u, server.Requests().size());
  QORRecordedRequest r = server.Request(0);
  EXPECT_EQ("GET /environment/list HTTP/1.1", r.requestLine);
  // No line of the library's own goes with this request.
  EXPECT_EQ((std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.Port())}),
            r.headerLines);
  EXPECT_EQ((std::vector<std::string>{"https://one", "https://one//search", "", "T1", "One"}),
            Statics());
  EXPECT_EQ("https://one", QORTyxHelper::_collabSpaceUrl.ToUTF8());
}

TEST_F(QORTyxDiscovery, LauncherArgumentIsUsedUnchangedAndTheTenantIsChosen) {
  // The launcher address keeps its final slash, and "/environment/list" is appended to it, hence
  // the "//environment/list" in the request line below.
  Arguments({"-WendraUrl", server.Url("/"), "-Url", "http://127.0.0.1:1/url"});
  // The variable is compared with the "id" of the environments, so "T2" selects the second entry
  // although the first would be the default.
  QORScopedEnv instance("MX_ONLINE_INSTANCE", "T2");
  server.Push(Answer::Text(200, List({Environment("T1", "https://one", "One"),
                                      Environment("T2", "https://two", "Two")})));
  EXPECT_EQ("https://two", Discover().ToUTF8());
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ("GET //environment/list HTTP/1.1", server.Request(0).requestLine);
  EXPECT_EQ((std::vector<std::string>{"https://two", "https://two/search", "", "T2", "Two"}),
            Statics());
}

TEST_F(QORTyxDiscovery, UnknownTenantSelectsTheFirst) {
  Arguments({"-WendraUrl", server.Url()});
  QORScopedEnv instance("MX_ONLINE_INSTANCE", "T");  // a prefix of both is no match
  server.Push(Answer::Text(200, List({Environment("T1", "https://one", "One"),
                                      Environment("T2", "https://two", "Two")})));
  EXPECT_EQ("https://one", Discover().ToUTF8());
}

TEST_F(QORTyxDiscovery, ServerUrlArgumentLosesItsFinalSlash) {
  // Unlike the launcher address, this one is trimmed before a path is appended, and the path is a
  // longer one: /resources/AppsMngt/environment/list.
  Arguments({"-Url", server.Url("/")});
  server.Push(Answer::Text(200, List({Environment("T1", "https://one", "One")})));
  EXPECT_EQ("https://one", Discover().ToUTF8());
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ("GET /resources/AppsMngt/environment/list HTTP/1.1", server.Request(0).requestLine);
  // With "-Url" the third static is filled too, with the trimmed argument, while the first two
  // come from the list.
  EXPECT_EQ((std::vector<std::string>{"https://one", "https://one/search", server.Url(), "T1",
                                      "One"}),
            Statics());
}

TEST_F(QORTyxDiscovery, ServerUrlKeptWhenItsListCannotBeRead) {
  Arguments({"-Url", server.Url("/")});
  server.Push(Answer::Text(200, "not json"));
  // The failing call itself returns nothing, although the statics already hold the "-Url" value
  // that the next call returns.
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ("the environment list " + server.Url("/resources/AppsMngt/environment/list") +
                " is not JSON",
            LibraryReason());
  // Discovery is not retried: the next call gives the "Url" value.
  EXPECT_EQ(server.Url(), Discover().ToUTF8());
  EXPECT_EQ(1u, server.Requests().size());
  // The trimmed argument stands in for the storage, federated and launcher URLs alike; the tenant
  // fields have no such substitute and stay empty.
  EXPECT_EQ((std::vector<std::string>{server.Url(), server.Url(), server.Url(), "", ""}), Statics());
}

TEST_F(QORTyxDiscovery, LauncherWhoseListFailsGivesNothingOnEveryCall) {
  QORScopedEnv launcher("WendraUrl", server.Url().c_str());
  Answer closed;
  // The connection is closed without an answer, so there is no list to parse. In contrast to
  // "-Url", a launcher address is not kept as a substitute, and the second call returns nothing
  // either.
  closed.mode = Answer::kCloseAtOnce;
  server.Push(closed);
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", ""}), Statics());
}

TEST_F(QORTyxDiscovery, EmptyEnvironmentListRecordsNothing) {
  Arguments({"-WendraUrl", server.Url()});
  // This is well-formed JSON, so the failure reason must differ from the "is not JSON" one.
  server.Push(Answer::Text(200, "{\"environments\":[]}"));
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ("the environment list " + server.Url("/environment/list") + " names no environment",
            LibraryReason());
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", ""}), Statics());
}

TEST_F(QORTyxDiscovery, ErrorStatusWithAListIsReadLikeAnyAnswer) {
  Arguments({"-WendraUrl", server.Url()});
  // The status is 503 but the body is a usable list: discovery goes by the body and does not turn
  // the answer down for its status.
  server.Push(Answer::Text(503, List({Environment("T1", "https://one", "One")})));
  EXPECT_EQ("https://one", Discover().ToUTF8());
}

// A chunked list is read by chunks of 4096 bytes; a character whose UTF-8
// bytes straddle two of them must come out whole.
TEST_F(QORTyxDiscovery, ChunkedListKeepsCharactersAcrossChunks) {
  Arguments({"-WendraUrl", server.Url()});
  std::string head = "{\"pad\":\"";
  // Dropping the opening brace of the list lets the padding member and "environments" share one
  // JSON object.
  std::string tail = "\"," + List({Environment("T1", "https://one", "Caf\xc3\xa9 \xe2\x82\xac")}).substr(1);
  // Place the euro sign's three bytes across offset 4096.
  size_t euro = tail.find("\xe2\x82\xac");
  // The head is 8 bytes long, so the padding is 4096 - 8 - euro - 1 bytes. The euro sign then
  // starts at 8 + padding + euro = 4095, with its first byte at the end of the first 4096 and the
  // other two in the next piece.
  std::string pad(4096 - head.size() - euro - 1, 'x');
  std::string body = head + pad + tail;
  ASSERT_EQ("\xe2", body.substr(4095, 1));
  server.Push(Answer::Chunked(body, 1000));
  EXPECT_EQ("https://one", Discover().ToUTF8());
  EXPECT_EQ("Caf\xc3\xa9 \xe2\x82\xac", QORTyxHelper::_usTenantNls.ToUTF8());
}

TEST_F(QORTyxDiscovery, ChunkedHeaderInAnotherCaseIsReadInOnePiece) {
  Arguments({"-WendraUrl", server.Url()});
  Answer answer = Answer::Chunked(List({Environment("T1", "https://one", "One")}), 7);
  // HTTP header names do not depend on case, so the lower-case spelling must lead to the same URL.
  answer.headers.push_back("transfer-encoding: chunked");
  server.Push(answer);
  EXPECT_EQ("https://one", Discover().ToUTF8());
}

TEST_F(QORTyxDiscovery, OnPremiseServerWithoutItsPort) {
  QORScopedEnv config("ITTelmorConfig", "OP_MALVORIX");
  QORScopedEnv host("ODTTelmorServer", "plm.example.org:443");
  EXPECT_EQ("https://plm.example.org", Discover().ToUTF8());
  // Storage and federated URL are the same here, and the fixed text "OnPremise" serves as both
  // tenant id and name.
  EXPECT_EQ((std::vector<std::string>{"https://plm.example.org", "https://plm.example.org", "",
                                      "OnPremise", "OnPremise"}),
            Statics());
  EXPECT_EQ(0u, server.Requests().size());
}

TEST_F(QORTyxDiscovery, OtherOnPremiseConfigurationGivesNothing) {
  // The same word in lower case: the value is compared with regard to case, so the server variable
  // beside it is not used.
  QORScopedEnv config("ITTelmorConfig", "op_malvorix");
  QORScopedEnv host("ODTTelmorServer", "plm.example.org:443");
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", ""}), Statics());
}

TEST_F(QORTyxDiscovery, EmptyArgumentsCountAsAbsent) {
  // An empty value must not be taken as an address to which a list path is appended; no request
  // goes out.
  Arguments({"-WendraUrl", "", "-Url", ""});
  EXPECT_EQ("", Discover().ToUTF8());
  EXPECT_EQ(0u, server.Requests().size());
}

}  // namespace

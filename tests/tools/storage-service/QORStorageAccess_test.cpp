// Who the real service lets in: requests that name it in their Host, from
// its own pages or none, with this run's credential; a browser through the
// login URL. The refusals say why, and no secret shows anywhere.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "QORStorageTestClient.h"
#include "http/QORServiceCredentials.h"

using namespace storage_test;

namespace {

// One request on a connection of our own, with exactly these header lines
// (and the service's key unless "lines" name an Authorization of their own).
RawAnswer Exchange(const QORStorageServiceFixture& service, const std::string& method,
                   const std::string& target, std::vector<std::string> lines,
                   const std::string& body = "") {
  bool hasAuthorization = false;
  for (const std::string& line : lines) hasAuthorization |= line.rfind("Authorization:", 0) == 0;
  if (!hasAuthorization)
    lines.push_back("Authorization: Bearer " + QORFindServiceKey(service.Url()));
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  RawConnection connection(service.Port());
  std::vector<RawAnswer> answers;
  if (connection.Send(head + "\r\n" + body)) answers = connection.ReadAnswers(1);
  return answers.empty() ? RawAnswer() : answers[0];
}

std::string Error(const RawAnswer& answer) { return Parse(answer.body).value("error", ""); }

std::string HeaderOf(const RawAnswer& answer, const std::string& name) {
  QORTestHttpAnswer parsed;
  parsed.head = answer.head;
  return parsed.Header(name);
}

// A DNS name rebound to the service's address reaches it with its own name
// in Host: refused, as is a request that names no host or two.
TEST(StorageAccessTest, OnlyTheServicesOwnNamesAreServed) {
  QORStorageServiceFixture service(
      {"--allow-host", "Plm.Example.Test", "--allow-host", "pinned.example.test:8443"});
  ASSERT_TRUE(service.Started()) << service.Error();
  const std::string port = std::to_string(service.Port());
  struct Case {
    const char* label;
    std::vector<std::string> hosts;  // the Host lines sent
    int status;
    const char* error;
  };
  const Case kCases[] = {
      {"its address", {"Host: 127.0.0.1:" + port}, 200, ""},
      {"localhost, in any letter case", {"Host: LocalHost:" + port}, 200, ""},
      {"the IPv6 loopback", {"Host: [::1]:" + port}, 200, ""},
      {"a name given, with any port", {"Host: plm.example.test:9000"}, 200, ""},
      {"a name given with its port", {"Host: pinned.example.test:8443"}, 200, ""},
      {"that name with another port",
       {"Host: pinned.example.test:" + port},
       403,
       "host_not_allowed"},
      {"a rebound name", {"Host: evil.example:" + port}, 403, "host_not_allowed"},
      {"its address with another port", {"Host: 127.0.0.1:1"}, 403, "host_not_allowed"},
      {"its address without the port", {"Host: 127.0.0.1"}, 403, "host_not_allowed"},
      {"no Host", {}, 400, "bad_host"},
      {"two Host lines", {"Host: 127.0.0.1:" + port, "Host: 127.0.0.1:" + port}, 400, "bad_host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RawAnswer answer = Exchange(service, "GET", "/environment/list", c.hosts);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (c.status == 200) continue;
    EXPECT_EQ(c.error, Error(answer));
    std::string why = Parse(answer.body).value("error_description", "");
    EXPECT_NE(std::string::npos, service.Log().find("refused GET /environment/list: " + why))
        << service.Log();
  }
  RawAnswer rebound = Exchange(service, "GET", "/", {"Host: evil.example:" + port});
  EXPECT_EQ("the Host header names evil.example:" + port +
                ", which is not a name of this service (127.0.0.1:" + port + ", [::1]:" + port +
                ", localhost:" + port + " or a name given with --allow-host)",
            Parse(rebound.body).value("error_description", ""));
}

// A request that changes something is refused when a page of another origin
// sent it; one sent by no page (no Origin) or by the service's own goes on.
TEST(StorageAccessTest, PostsFromAnotherOriginAreRefused) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  const std::string port = std::to_string(service.Port());
  std::string token = Client(service).Token();
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* label;
    const char* method;
    std::vector<std::string> origins;
    int status;
  };
  const Case kCases[] = {
      {"no page", "POST", {}, 200},
      {"its own page", "POST", {"Origin: http://127.0.0.1:" + port}, 200},
      {"its own page by another of its names", "POST", {"Origin: http://localhost:" + port}, 200},
      {"a rebound page", "POST", {"Origin: http://evil.example:" + port}, 403},
      {"another page on this machine", "POST", {"Origin: http://127.0.0.1:1"}, 403},
      {"another scheme", "POST", {"Origin: https://127.0.0.1:" + port}, 403},
      {"a sandboxed page", "POST", {"Origin: null"}, 403},
      {"one of two Origin lines",
       "POST",
       {"Origin: http://127.0.0.1:" + port, "Origin: http://evil.example"},
       403},
      {"a page that only reads", "GET", {"Origin: http://evil.example:" + port}, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> lines = {"Host: 127.0.0.1:" + port, "Content-Type: application/json",
                                      std::string("SecurityContext: ctx::") + kContext,
                                      "TLM_CSRF_TOKEN: " + token};
    lines.insert(lines.end(), c.origins.begin(), c.origins.end());
    bool post = std::string(c.method) == "POST";
    RawAnswer answer =
        Exchange(service, c.method, post ? "/resources/xcadwq/checkinticket/v1" : "/", lines,
                 post ? kTicketRequest : "");
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ("origin_not_allowed", Error(answer)) << answer.body;
    }
  }
  EXPECT_NE(std::string::npos,
            service.Log().find("refused POST /resources/xcadwq/checkinticket/v1: the request "
                               "comes from a page of http://evil.example:" +
                               port + ", not of this service"))
      << service.Log();
}

// Without this run's credential, every request gets the same 401: nothing
// tells whether what it asks for exists.
TEST(StorageAccessTest, NoCredentialNoAnswer) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  ASSERT_EQ(200, ImportPart(service, "ORV-1"));
  std::string id =
      Parse(Client(service).Find(Client(service).Token(), "ORV-1").body)["results"][0].value("id",
                                                                                             "");
  ASSERT_EQ(32u, id.size());
  std::string stale = QORFindServiceKey(service.Url());
  ASSERT_TRUE(service.Restart()) << service.Error();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.Port());
  struct Case {
    const char* label;
    std::string authorization;  // "" for none
  };
  const Case kCases[] = {
      {"no credential", "Authorization:"},
      {"another key", "Authorization: Bearer " + std::string(64, '0')},
      {"the key of the run before", "Authorization: Bearer " + stale},
      {"another scheme", "Authorization: Basic " + QORFindServiceKey(service.Url())},
  };
  const std::vector<std::pair<std::string, std::string>> kRequests = {
      {"GET", "/"},
      {"GET", "/objects/" + id},
      {"GET", "/objects/00000000000000000000000000000000"},
      {"GET", "/objects/" + id + "/view.glb"},
      {"GET", "/environment/list"},
      {"GET", "/resources/xcadwq/findobject/v1?importid=ORV-1&importsource=Orvane"},
      {"GET", "/assets/style.css"},
      {"GET", "/no/such/page"},
      {"POST", "/resources/xcadwq/import/v1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string first;
    for (const auto& request : kRequests) {
      SCOPED_TRACE(request.second);
      RawAnswer answer = Exchange(service, request.first, request.second,
                                  {host, c.authorization, "SecurityContext: ctx::Any.Org.Space"},
                                  request.first == "POST" ? "{}" : "");
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ("unauthorized", Error(answer));
      if (first.empty()) first = answer.body;
      EXPECT_EQ(first, answer.body);
    }
  }
  EXPECT_EQ(200, Exchange(service, "GET", "/objects/" + id, {host}).status);
}

// A browser gets in once through the login URL; its cookie is out of reach
// of scripts, never sent by another site's page, and worth nothing to the
// next run.
TEST(StorageAccessTest, ABrowserLogsInOnceForTheRun) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  const std::string login = service.LoginUrl();
  ASSERT_EQ(0u, login.find(service.Url("/login?token="))) << login;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.Port());
  const std::string path = login.substr(service.Url().size());

  RawAnswer wrong = Exchange(service, "GET", "/login?token=" + std::string(64, 'a'),
                             {host, "Authorization:", "Accept: text/html"});
  EXPECT_EQ(401, wrong.status);
  EXPECT_NE(std::string::npos, wrong.body.find("this login link is not this run&#39;s"));

  RawAnswer in = Exchange(service, "GET", path, {host, "Authorization:"});
  ASSERT_EQ(303, in.status) << in.body;
  EXPECT_EQ("/", HeaderOf(in, "Location"));
  std::string cookie = HeaderOf(in, "Set-Cookie");
  const std::string name = "qor_session_" + std::to_string(service.Port()) + "=";
  ASSERT_EQ(0u, cookie.find(name)) << cookie;
  std::string value = cookie.substr(name.size(), cookie.find(';') - name.size());
  EXPECT_EQ(64u, value.size());
  EXPECT_EQ("; Path=/; HttpOnly; SameSite=Strict", cookie.substr(cookie.find(';')));

  const std::string sent = "Cookie: other=1; " + name + value;
  EXPECT_EQ(200, Exchange(service, "GET", "/", {host, "Authorization:", sent}).status);
  EXPECT_EQ(303, Exchange(service, "GET", path, {host, "Authorization:"}).status)
      << "the login URL serves for the whole run";
  ASSERT_TRUE(service.Restart()) << service.Error();
  const std::string again = "Host: 127.0.0.1:" + std::to_string(service.Port());
  EXPECT_EQ(401, Exchange(service, "GET", path, {again, "Authorization:"}).status);
  RawAnswer old = Exchange(service, "GET", "/",
                           {again, "Authorization:",
                            "Cookie: qor_session_" + std::to_string(service.Port()) + "=" + value});
  EXPECT_EQ(401, old.status);
}

// The run files lie in a folder of the service's own that no one else may
// write in: one that others may write in fails the start, with the reason.
TEST(StorageAccessTest, TheFolderOfTheRunsIsTheServicesOwn) {
  QORTempDir dir;
  std::string store = dir.File("plm.db");
  ASSERT_EQ(0, mkdir((store + ".services").c_str(), 0700));
  ASSERT_EQ(0, chmod((store + ".services").c_str(), 0777));
  QORStorageServiceFixture service({"--store", store});
  EXPECT_FALSE(service.Started());
  EXPECT_NE(std::string::npos,
            service.Log().find("qor-storage-service: cannot use " + dir.path() +
                               "/plm.db.services for the service's runs: others may write in it"))
      << service.Log();
}

// The key, the login token and the cookie never show in the log, a page or
// a reason, whatever was asked and refused.
TEST(StorageAccessTest, NoSecretIsLoggedOrShown) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  const std::string key = QORFindServiceKey(service.Url());
  const std::string token = service.LoginUrl().substr(service.LoginUrl().find("token=") + 6);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.Port());
  ASSERT_EQ(64u, key.size());
  ASSERT_EQ(200, ImportPart(service, "ORV-1"));

  std::string shown;
  RawAnswer in = Exchange(service, "GET", "/login?token=" + token, {host, "Authorization:"});
  std::string cookie = HeaderOf(in, "Set-Cookie");
  std::string value = cookie.substr(cookie.find('=') + 1, 64);
  for (const std::string& path : {std::string("/"), std::string("/?q=ORV"),
                                  std::string("/objects/nothing"), std::string("/login")}) {
    shown += QORTestHttp({"GET", service.Url(path)}).body;
    shown += Exchange(service, "GET", path, {host, "Authorization: Bearer " + key + "x"}).body;
    shown += Exchange(service, "GET", path, {host, "Authorization:", "Accept: text/html"}).body;
    shown += Exchange(service, "GET", path, {"Host: evil.example", "Authorization:"}).body;
  }
  // A client handed a stale key says why the service refused it.
  {
    QORScopedCredentials stale(service.Url(), key + "0");
    QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
    QORProgramResult found =
        QORRunQortyx({"-WendraUrl", service.Url(), "find", "--import-id", "ORV-1"});
    EXPECT_NE(0, found.exitStatus);
    EXPECT_NE(std::string::npos,
              found.err.find("answered 401 Unauthorized: the request's credential"))
        << found.err;
    shown += found.out + found.err;
  }
  ASSERT_EQ(0, service.Stop());
  std::string log = service.Log();
  for (const std::string& secret : {key, token, value}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << log;
    EXPECT_EQ(std::string::npos, shown.find(secret));
  }
}

}  // namespace

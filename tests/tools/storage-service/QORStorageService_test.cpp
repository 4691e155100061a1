// Discovery, tokens and the checks every request goes through; restarts,
// many clients at once and the request log.
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "QORStorageTestClient.h"
#include "QORTestStores.h"

using namespace storage_test;

namespace {

TEST(StorageServiceTest, EnvironmentListPointsAtThisServer) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  std::string self = service.Url();
  std::string expected =
      "{\"environments\":[{\"id\":\"QORLocal\",\"displayName\":\"Local storage service\","
      "\"search\":\"" +
      self + "/search/\",\"cstorage\":\"" + self + "/\"}]}";
  for (const char* path : {"/environment/list", "/resources/AppsMngt/environment/list"}) {
    SCOPED_TRACE(path);
    QORTestHttpAnswer list = QORTestHttp({"GET", service.Url(path)});
    EXPECT_EQ(200, list.status);
    EXPECT_EQ(expected, list.body);
  }
}

TEST(StorageServiceTest, EnvironmentsFromTheOption) {
  QORStorageServiceFixture service(
      {"--environment",
       "{\"id\":\"T1\",\"displayName\":\"Elsewhere\",\"cstorage\":\"https://h.example/\"}",
       "--environment", "{\"id\":\"T2\"}"});
  ASSERT_TRUE(service.Started()) << service.Error();
  json list = Parse(QORTestHttp({"GET", service.Url("/environment/list")}).body)["environments"];
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("T1", list[0].value("id", ""));
  EXPECT_EQ("https://h.example/", list[0].value("cstorage", ""));
  EXPECT_EQ("T2", list[1].value("id", ""));
  EXPECT_EQ(service.Url() + "/", list[1].value("cstorage", ""));

  for (const char* spec : {"[1]", "{\"id\":7}"}) {
    SCOPED_TRACE(spec);
    QORStorageServiceFixture bad({"--environment", spec});
    EXPECT_FALSE(bad.Started());
    EXPECT_NE(std::string::npos, bad.Error().find("--environment needs a JSON object of texts"));
  }
}

TEST(StorageServiceTest, TokenNeedsASecurityContext) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  struct Case {
    const char* label;
    std::vector<std::string> headers;
  };
  const Case kCases[] = {
      {"no header", {}},
      {"empty context", {"SecurityContext: ctx::"}},
      {"no ctx:: prefix", {"SecurityContext: PartCurator"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer refused =
        QORTestHttp({"GET", service.Url("/resources/v1/application/CSRF/"), c.headers});
    EXPECT_EQ(400, refused.status);
    EXPECT_EQ("bad_security_context", Parse(refused.body).value("error", ""));
  }
  Client client(service);
  std::string a = client.Token(), b = client.Token();
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b);
}

// Every request after the token needs a live token of the caller's context.
TEST(StorageServiceTest, RequestsNeedATokenOfTheirContext) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads u = Upload(client);
  std::string mine = client.Token();
  std::string others = Client(service, "Other.Company.Space").Token();

  struct Endpoint {
    const char* label;
    std::string method, path, body;
    bool json;
  };
  const Endpoint kEndpoints[] = {
      {"ticket", "POST", "/resources/xcadwq/checkinticket/v1", kTicketRequest, true},
      {"import", "POST", "/resources/xcadwq/import/v1",
       ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true).dump(), true},
      {"lookup", "GET", "/resources/xcadwq/findobject/v1?importid=ORV-1&importsource=Orvane", "",
       true},
      {"check-in", "POST", "/fcs/checkin", Multipart(u.tickets.component, {PartFile(), HvlFile()}),
       false},
  };
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    int status;
    const char* code;
  };
  const std::string context = std::string("SecurityContext: ctx::") + kContext;
  const Case kJsonCases[] = {
      {"no token", {context}, 403, "missing_csrf_token"},
      {"unknown token", {context, "TLM_CSRF_TOKEN: 1234"}, 403, "invalid_csrf_token"},
      {"token of another context",
       {context, "TLM_CSRF_TOKEN: " + others},
       403,
       "wrong_security_context"},
      {"no context", {"TLM_CSRF_TOKEN: " + mine}, 400, "bad_security_context"},
  };
  const std::string multipart =
      std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;
  const Case kCheckInCases[] = {
      {"no token", {multipart}, 403, "missing_csrf_token"},
      {"unknown token", {multipart, "TLM_CSRF_TOKEN: 1234"}, 403, "invalid_csrf_token"},
      {"context other than the token's",
       {multipart, "TLM_CSRF_TOKEN: " + mine, "SecurityContext: ctx::Other"},
       403,
       "wrong_security_context"},
  };
  for (const Endpoint& e : kEndpoints) {
    for (const Case& c :
         e.json ? std::vector<Case>(std::begin(kJsonCases), std::end(kJsonCases))
                : std::vector<Case>(std::begin(kCheckInCases), std::end(kCheckInCases))) {
      SCOPED_TRACE(std::string(e.label) + ": " + c.label);
      std::vector<std::string> headers = c.headers;
      if (e.json) headers.insert(headers.begin(), "Content-Type: application/json");
      QORTestHttpAnswer refused = QORTestHttp({e.method, service.Url(e.path), headers, e.body});
      EXPECT_EQ(c.status, refused.status);
      EXPECT_EQ(c.code, Parse(refused.body).value("error", "")) << refused.body;
    }
  }
  // Receipts belong to the context that checked the files in.
  Client other(service, "Other.Company.Space");
  QORTestHttpAnswer foreign =
      other.Import(others, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true));
  EXPECT_EQ(403, foreign.status);
  EXPECT_EQ("wrong_security_context", Parse(foreign.body).value("error", ""));
  // Nothing was used up by the refusals.
  EXPECT_EQ(200,
            client.Import(mine, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true)).status);
}

TEST(StorageServiceTest, RestartLosesNothing) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads u = Upload(client);
  std::string token = client.Token();
  ASSERT_EQ(200,
            client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true)).status);
  Tickets pending = GetTickets(client);
  std::string before = client.Find(token, "ORV-1").body;

  service.Kill();
  ASSERT_TRUE(service.Restart()) << service.Error();
  // Tokens live in memory only; tickets, receipts and objects are in the store.
  EXPECT_EQ(403, client.Find(token, "ORV-1").status);
  token = client.Token();
  EXPECT_EQ(before, client.Find(token, "ORV-1").body);
  std::string url = service.Url("/fcs/checkin");
  EXPECT_EQ(
      200,
      Client::CheckIn(url, token, Multipart(pending.component, {PartFile(), HvlFile()})).status);
}

TEST(StorageServiceTest, RestartFinishesCommittedFilesAndDropsPartialOnes) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads u = Upload(client, false);
  ASSERT_FALSE(u.receiptDO.empty());
  // As if the service had stopped between committing a receipt and moving
  // its file into place, with another upload still arriving.
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(service.FilesDir()))
    if (QORReadFile(entry.path().string()) == StepFile().bytes) stored = entry.path().string();
  ASSERT_FALSE(stored.empty());
  service.Kill();
  std::filesystem::rename(stored, stored + ".part");
  std::string partial = service.FilesDir() + "/0123456789abcdef0123456789abcdef.part";
  QORTempDir scratch;
  std::filesystem::copy_file(scratch.Write("p", "half"), partial);

  QORTestAwaitRunsTold(service.StorePath());
  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_FALSE(std::filesystem::exists(stored + ".part"));
  EXPECT_FALSE(std::filesystem::exists(partial));
  // The receipts rest on the killed run's tokens, so the start's sweep then
  // takes them with their three files: the renamed one among them.
  EXPECT_NE(std::string::npos,
            service.Log().find("swept 0 expired tickets and 2 receipts with 3 files"))
      << service.Log();
  EXPECT_FALSE(std::filesystem::exists(stored));
}

TEST(StorageServiceTest, ManyClientsAtOnce) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  const int kClients = 8;
  std::vector<std::string> ids(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&service, &ids, i] {
      Client client(service);
      Uploads u = Upload(client);
      json answer =
          Parse(client
                    .Import(client.Token(), ImportRequest(u.receiptAuth, u.receiptDO,
                                                          "ORV-" + std::to_string(i), true))
                    .body);
      if (answer.is_object() && answer["results"].is_array())
        ids[i] = answer["results"][0].value("id", "");
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(static_cast<size_t>(kClients), distinct.size());
  EXPECT_EQ(0u, distinct.count(""));

  // Clients racing for one ticket: exactly one check-in gets it.
  Client client(service);
  Tickets t = GetTickets(client);
  std::vector<long> statuses(kClients);
  threads.clear();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] =
          Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), HvlFile()})).status;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 200));
  EXPECT_EQ(kClients - 1, std::count(statuses.begin(), statuses.end(), 409));
}

TEST(StorageServiceTest, OneLogLinePerRequestWithoutSecrets) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads u = Upload(client);  // token, tickets, two check-ins
  std::string token = client.Token();
  ASSERT_EQ(200,
            client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true)).status);
  QORTestHttp({"GET", service.Url("/no/such%0Apath")});
  ASSERT_EQ(0, service.Stop());  // the log is complete once the service has ended

  std::vector<std::string> lines;
  std::istringstream log(service.Log());
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const char* kExpected[] = {
      "GET /resources/v1/application/CSRF/ 200",
      "POST /resources/xcadwq/checkinticket/v1 200",
      "POST /fcs/checkin 200",
      "POST /fcs/checkin 200",
      "GET /resources/v1/application/CSRF/ 200",
      "POST /resources/xcadwq/import/v1 200",
      "GET /no/such%0Apath 404",
  };
  // A line is written once its answer has gone out, so lines of requests
  // that follow each other closely may swap places.
  std::multiset<std::string> seen, expected(std::begin(kExpected), std::end(kExpected));
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_match(line, std::regex("(GET|POST) \\S+ \\d{3} \\d+ \\d+ms")));
    seen.insert(line.substr(0, line.rfind(' ', line.rfind(' ') - 1)));
  }
  EXPECT_EQ(expected, seen) << service.Log();
  for (const std::string& secret : {u.tickets.token, token, u.tickets.component, u.tickets.derived,
                                    u.receiptAuth, u.receiptDO, std::string(kContext)}) {
    EXPECT_EQ(std::string::npos, service.Log().find(secret)) << secret;
  }
}

}  // namespace

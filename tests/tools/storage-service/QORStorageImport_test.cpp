// The whole import sequence against the real service, the import's
// refusals and the object lookup.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

// The received files in the files folder: stored name -> bytes.
std::map<std::string, std::string> StoredFiles(const QORStorageServiceFixture& service) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(service.FilesDir()))
    files[entry.path().filename().string()] = QORReadFile(entry.path().string());
  return files;
}

class StorageImportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Started()) << service.Error(); }
  QORStorageServiceFixture service;
  Client client{service};
};

TEST_F(StorageImportTest, FullSequenceByHand) {
  // Token.
  QORTestHttpAnswer tokenAnswer = client.GetToken();
  ASSERT_EQ(200, tokenAnswer.status);
  json token = Parse(tokenAnswer.body);
  ASSERT_TRUE(token.is_object()) << tokenAnswer.body;
  EXPECT_EQ("TLM_CSRF_TOKEN", token["csrf"].value("name", ""));
  std::string csrf = token["csrf"].value("value", "");
  EXPECT_TRUE(std::regex_match(csrf, std::regex("[0-9a-f]{64}"))) << csrf;

  // Tickets: one per check-in, in the order asked, "types" as an array.
  QORTestHttpAnswer ticketAnswer = client.Tickets(csrf);
  ASSERT_EQ(200, ticketAnswer.status) << ticketAnswer.body;
  json results = Parse(ticketAnswer.body)["results"];
  ASSERT_EQ(2u, results.size()) << ticketAnswer.body;
  EXPECT_EQ("[\"Component\"]", results[0]["types"].dump());
  EXPECT_EQ("[\"DerivedOutput\"]", results[1]["types"].dump());
  EXPECT_EQ(service.Url("/fcs/checkin"), results[0].value("ticketurl", ""));
  std::string component = results[0].value("ticket", ""), derived = results[1].value("ticket", "");
  EXPECT_FALSE(component.empty());
  EXPECT_NE(component, derived);

  // Check-ins: the receipt followed by CR LF, without blanks.
  std::string url = results[0].value("ticketurl", "");
  QORTestHttpAnswer auth =
      Client::CheckIn(url, csrf, Multipart(component, {PartFile(), HvlFile()}));
  QORTestHttpAnswer outputs =
      Client::CheckIn(url, csrf, Multipart(derived, {StepFile(), VkzFile()}));
  ASSERT_EQ(200, auth.status) << auth.body;
  ASSERT_EQ(200, outputs.status) << outputs.body;
  EXPECT_TRUE(std::regex_match(auth.body, std::regex("[0-9a-f]{48}\r\n"))) << auth.body;
  EXPECT_TRUE(std::regex_match(outputs.body, std::regex("[0-9a-f]{48}\r\n"))) << outputs.body;

  // Import; the MD5 is compared without regard to letter case.
  json request = ImportRequest(Receipt(auth), Receipt(outputs), "ORV-1001", true);
  request["items"][0]["attributes"]["AuthoringFile"]["MD5"] = "FCEB9EDA20FD28843DC7BAB6E4BC4C2A";
  QORTestHttpAnswer imported = client.Import(csrf, request);
  ASSERT_EQ(200, imported.status) << imported.body;
  json answer = Parse(imported.body);
  std::string id = answer["results"][0].value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << imported.body;
  EXPECT_EQ("{\"results\":[{\"importid\":\"ORV-1001\",\"id\":\"" + id + "\"}]}", imported.body);

  // Lookup.
  QORTestHttpAnswer found = client.Find(client.Token(), "ORV-1001");
  ASSERT_EQ(200, found.status) << found.body;
  EXPECT_EQ(
      "{\"results\":[{\"id\":\"" + id +
          "\",\"importid\":\"ORV-1001\",\"importsource\":\"Orvane\",\"title\":\"Hex bolt M8\","
          "\"description\":\"ISO 4017 hexagon head bolt\",\"importstamp\":\"2026-12-01T10:00:00Z\","
          "\"files\":["
          "{\"role\":\"AuthoringFile\",\"filename\":\"bolt.q8part\",\"MD5\":"
          "\"fceb9eda20fd28843dc7bab6e4bc4c2a\",\"size\":57},"
          "{\"role\":\"VisualizationFile\",\"filename\":\"bolt.hvl\",\"MD5\":"
          "\"ca0ece4d8fb4ba6a2b60d8f9794c524f\",\"size\":17},"
          "{\"role\":\"DerivedOutput\",\"filename\":\"bolt.stp\",\"format\":\"STEP\",\"MD5\":"
          "\"7003aab561388748b33e90a10c22ba0d\",\"size\":30},"
          "{\"role\":\"DerivedOutput\",\"filename\":\"bolt.vkz\",\"format\":\"vkzprt\",\"MD5\":"
          "\"956d9818b3fb82f2d1ac2263b182f44b\",\"size\":9}"
          "]}]}",
      found.body);

  // The files are stored whole, owner-only, under names of the service's own.
  std::map<std::string, std::string> stored = StoredFiles(service);
  std::multiset<std::string> contents;
  for (const auto& file : stored) {
    EXPECT_TRUE(std::regex_match(file.first, std::regex("[0-9a-f]{32}"))) << file.first;
    struct stat st;
    ASSERT_EQ(0, stat((service.FilesDir() + "/" + file.first).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    contents.insert(file.second);
  }
  EXPECT_EQ((std::multiset<std::string>{PartFile().bytes, HvlFile().bytes, StepFile().bytes,
                                        VkzFile().bytes}),
            contents);

  // The object is in the shared store for the rest of the platform.
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
    QORPLMStore::Statement row(
        *store, "SELECT type, origin, import_source FROM plm_objects WHERE physical_id = ?1");
    ASSERT_HR(S_OK, row.Bind(1, id).Step());
    EXPECT_EQ("Component", row.ColumnText(0));
    EXPECT_EQ("web", row.ColumnText(1));
    EXPECT_EQ("Orvane", row.ColumnText(2));
  }

  struct stat st;
  ASSERT_EQ(0, stat(service.FilesDir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  QOR_SQLITE_ONLY();
  ASSERT_EQ(0, stat(service.StorePath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Tickets and receipts are kept only as digests. The files are read as
  // bytes only once this process's connection is closed: closing a
  // descriptor of a store file would drop that connection's locks.
  std::string kept = QORReadFile(service.StorePath()) + QORReadFile(service.StorePath() + "-wal");
  for (const std::string& secret : {component, derived, Receipt(auth), Receipt(outputs), csrf})
    EXPECT_EQ(std::string::npos, kept.find(secret)) << secret;
}

TEST_F(StorageImportTest, RefusedImportsChangeNothing) {
  Uploads u = Upload(client);
  ASSERT_FALSE(u.receiptAuth.empty());
  ASSERT_FALSE(u.receiptDO.empty());
  json good = ImportRequest(u.receiptAuth, u.receiptDO, "ORV-2", true);
  json& attributes = good["items"][0]["attributes"];

  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* code;
  };
  auto with = [&](const std::function<void(json&)>& change) {
    json request = good;
    change(request);
    return request.dump();
  };
  (void)attributes;
  const Case kCases[] = {
      {"not JSON", "{\"importsource\": ", 400, "bad_json"},
      {"no receiptAuth", with([](json& r) { r.erase("receiptAuth"); }), 400, "bad_request"},
      {"title not a text", with([](json& r) { r["items"][0]["attributes"]["title"] = 5; }), 400,
       "bad_request"},
      {"two items", with([](json& r) { r["items"].push_back(r["items"][0]); }), 400, "bad_request"},
      {"unknown receipt", with([](json& r) { r["receiptAuth"] = "00ff"; }), 403, "unknown_receipt"},
      {"receipts swapped", with([&](json& r) {
         r["receiptAuth"] = u.receiptDO;
         r["receiptDO"] = u.receiptAuth;
       }),
       400, "wrong_receipt_kind"},
      {"MD5 mismatch", with([](json& r) {
         r["items"][0]["attributes"]["AuthoringFile"]["MD5"] = "00000000000000000000000000000000";
       }),
       400, "md5_mismatch"},
      {"file name not received", with([](json& r) {
         r["items"][0]["attributes"]["VisualizationFile"]["filename"] = "other.hvl";
       }),
       400, "file_not_received"},
      {"received file left out",
       with([](json& r) { r["items"][0]["attributes"]["DerivedOutput"].erase(1); }), 400,
       "file_not_named"},
  };
  std::string token = client.Token();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer refused = client.Json("POST", "/resources/xcadwq/import/v1", token, c.body);
    EXPECT_EQ(c.status, refused.status);
    json error = Parse(refused.body);
    ASSERT_TRUE(error.is_object()) << refused.body;
    EXPECT_EQ(c.code, error.value("error", ""));
    EXPECT_FALSE(error.value("error_description", "").empty());
  }
  EXPECT_EQ("{\"results\":[]}", client.Find(token, "ORV-2").body);

  // The receipts are still unused: the good request goes through once.
  ASSERT_EQ(200, client.Import(token, good).status);
  QORTestHttpAnswer reused =
      client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-3", true));
  EXPECT_EQ(409, reused.status);
  EXPECT_EQ("receipt_used", Parse(reused.body).value("error", ""));

  Uploads again = Upload(client);
  QORTestHttpAnswer duplicate =
      client.Import(token, ImportRequest(again.receiptAuth, again.receiptDO, "ORV-2", true));
  EXPECT_EQ(409, duplicate.status);
  EXPECT_EQ("already_imported", Parse(duplicate.body).value("error", ""));
  EXPECT_EQ(1u, Parse(client.Find(token, "ORV-2").body)["results"].size());
}

TEST_F(StorageImportTest, DerivedOutputsWithoutTheOptionalVkzFile) {
  Uploads u = Upload(client, false);
  std::string token = client.Token();
  // A VKZ entry whose file never arrived (the library names it all the same).
  json named = ImportRequest(u.receiptAuth, u.receiptDO, "ORV-4", true);
  named["items"][0]["attributes"]["DerivedOutput"][1]["MD5"] = "";
  QORTestHttpAnswer refused = client.Import(token, named);
  EXPECT_EQ(400, refused.status);
  EXPECT_EQ("file_not_received", Parse(refused.body).value("error", ""));

  QORTestHttpAnswer imported =
      client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-4", false));
  EXPECT_EQ(200, imported.status) << imported.body;
  EXPECT_EQ(3u, Parse(client.Find(token, "ORV-4").body)["results"][0]["files"].size());
}

TEST_F(StorageImportTest, MultipartNamesAreMatchedWithTheirEscapesReadBack) {
  // The visualization file goes up under "sent" and the import request names
  // it "named".
  struct Case {
    const char* label;
    const char* sent;
    const char* named;
    int status;
  };
  const Case kCases[] = {
      {"quote, CR and LF", "a%22b%0D%0Ac.hvl", "a\"b\r\nc.hvl", 200},
      {"escapes in lower case", "a%22b%0d%0ac.hvl", "a\"b\r\nc.hvl", 200},
      {"a percent sign of the name itself", "100%25 %22.hvl", "100%25 \".hvl", 200},
      {"a name that only looks escaped", "x%22y.hvl", "x%22y.hvl", 200},
      {"other escapes are not read back", "a%41.hvl", "aA.hvl", 400},
      {"escape cut short", "a%2.hvl", "a\".hvl", 400},
      {"quote at the end missing", "ab.hvl", "ab.hvl\"", 400},
  };
  std::string token = client.Token();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Tickets t = GetTickets(client);
    Part hvl = HvlFile();
    hvl.filename = c.sent;
    std::string receiptAuth =
        Receipt(Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), hvl})));
    std::string receiptDO =
        Receipt(Client::CheckIn(t.url, t.token, Multipart(t.derived, {StepFile()})));
    ASSERT_FALSE(receiptAuth.empty());
    ASSERT_FALSE(receiptDO.empty());
    std::string id = "ORV-NAME-" + std::to_string(++n);
    json request = ImportRequest(receiptAuth, receiptDO, id, false);
    request["items"][0]["attributes"]["VisualizationFile"]["filename"] = c.named;
    QORTestHttpAnswer answer = client.Import(token, request);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ("file_not_received", Parse(answer.body).value("error", ""));
      continue;
    }
    // The object keeps the name as the request gave it: the file's own.
    QORTestHttpAnswer found = client.Find(token, id);
    json files = Parse(found.body)["results"][0]["files"];
    EXPECT_EQ(c.named, files[1].value("filename", "")) << files.dump();
    // Escaped in the answer as the JSON library escapes it.
    EXPECT_NE(std::string::npos, found.body.find("\"filename\":" + json(c.named).dump()))
        << found.body;
  }
}

TEST_F(StorageImportTest, LookupDecodesItsQueryAndAnswersEmptyResults) {
  Uploads u = Upload(client);
  std::string token = client.Token();
  ASSERT_EQ(
      200, client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV 7/a", true)).status);

  EXPECT_EQ("ORV 7/a",
            Parse(client.Find(token, "ORV%207%2Fa").body)["results"][0].value("importid", ""));
  EXPECT_EQ("{\"results\":[]}", client.Find(token, "ORV-unknown").body);
  // The library puts the identifier into the query unescaped: a "+" is a "+".
  Uploads plus = Upload(client);
  ASSERT_EQ(
      200,
      client.Import(token, ImportRequest(plus.receiptAuth, plus.receiptDO, "ORV+8", true)).status);
  EXPECT_EQ("ORV+8", Parse(client.Find(token, "ORV+8").body)["results"][0].value("importid", ""));
  EXPECT_EQ("{\"results\":[]}", client.Find(token, "ORV%2").body);
  QORTestHttpAnswer otherSource = client.Json(
      "GET", "/resources/xcadwq/findobject/v1?importid=ORV%207%2Fa&importsource=Other", token, "");
  EXPECT_EQ("{\"results\":[]}", otherSource.body);
  QORTestHttpAnswer noId =
      client.Json("GET", "/resources/xcadwq/findobject/v1?importsource=Orvane", token, "");
  EXPECT_EQ(400, noId.status);
  EXPECT_EQ("bad_request", Parse(noId.body).value("error", ""));
}

TEST(StorageImportOptionTest, DeniedCommonSpaceAnswersTheAccessMessage) {
  QORStorageServiceFixture service({"--deny-common-space"});
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads u = Upload(client);
  std::string token = client.Token();
  QORTestHttpAnswer refused =
      client.Import(token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-5", true));
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("User does not have access to 'Common Space'.",
            Parse(refused.body).value("error_description", ""));
  EXPECT_EQ("{\"results\":[]}", client.Find(token, "ORV-5").body);
}

}  // namespace

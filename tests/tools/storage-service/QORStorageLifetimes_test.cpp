// How long tickets and receipts live, and the sweeps that remove them with
// their files once they have expired.
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "QORStorageTestClient.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

// The names in the files folder (the received files).
std::set<std::string> StoredFiles(const QORStorageServiceFixture& service) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(service.FilesDir()))
    names.insert(entry.path().filename().string());
  return names;
}

int64_t Count(const QORStorageServiceFixture& service, const char* sql) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(service.StorePath(), store))) return -1;
  QORPLMStore::Statement count(*store, sql);
  return count.Step() == S_OK ? count.ColumnInt(0) : -1;
}

// Both check-ins of a part, tried again when a short life ran out on the
// way (a loaded machine); the receipts are empty when no try went through.
Uploads UploadInTime(Client& client) {
  Uploads u;
  for (int attempt = 0; attempt < 5; ++attempt) {
    u = Upload(client);
    if (!u.receiptAuth.empty() && !u.receiptDO.empty()) break;
  }
  return u;
}

// A whole import, tried again likewise; its status.
long ImportInTime(Client& client, const std::string& importId) {
  long status = 0;
  for (int attempt = 0; attempt < 5 && status != 200; ++attempt) {
    Uploads u = Upload(client);
    status =
        client.Import(u.tickets.token, ImportRequest(u.receiptAuth, u.receiptDO, importId, true))
            .status;
  }
  return status;
}

// Waits, without a deadline of its own, until the clock has passed "second".
void WaitUntilPast(int64_t second) {
  while (static_cast<int64_t>(time(nullptr)) <= second)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A receipt lives no longer than its ticket, nor than the token of its
// check-in: once either has run out, the next sweep removes the receipt
// with its files, and the ticket. The files of an imported part stay.
TEST(StorageLifetimesTest, ExpiredReceiptsAreSweptWithTheirFiles) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
    int64_t ticketsLeft;  // the tickets outlive the token
  };
  const Case kCases[] = {
      {"the ticket's life", {"--ticket-life", "2", "--sweep-interval", "1"}, 0},
      {"the token's life", {"--token-life", "2", "--sweep-interval", "1"}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageServiceFixture service(c.options);
    ASSERT_TRUE(service.Started()) << service.Error();
    Client client(service);
    ASSERT_EQ(200, ImportInTime(client, "ORV-1"));
    std::set<std::string> objectFiles = StoredFiles(service);
    Uploads left = UploadInTime(client);
    ASSERT_FALSE(left.receiptDO.empty());

    // The sweep tells what it removed once it has committed, so the log's
    // line may come just after the store shows no receipt: wait for both.
    auto swept = [&service] {
      return Count(service, "SELECT count(*) FROM checkin_receipts") == 0 &&
             service.Log().find("qor-storage-service: swept ") != std::string::npos;
    };
    for (int i = 0; i < 600 && !swept(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, Count(service, "SELECT count(*) FROM checkin_receipts"));
    EXPECT_EQ(objectFiles, StoredFiles(service));
    EXPECT_NE(std::string::npos, service.Log().find("qor-storage-service: swept "))
        << service.Log();
    EXPECT_LE(Count(service, "SELECT count(*) FROM checkin_tickets"), c.ticketsLeft);
    std::string token = client.Token();
    QORTestHttpAnswer refused =
        client.Import(token, ImportRequest(left.receiptAuth, left.receiptDO, "ORV-2", true));
    EXPECT_EQ(403, refused.status);
    EXPECT_EQ("unknown_receipt", Parse(refused.body).value("error", "")) << refused.body;
    json found = Parse(client.Find(token, "ORV-1").body)["results"];
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(4u, found[0]["files"].size());
  }
}

// What expired while the service was down goes at its start; a receipt
// from before a restart is refused, since the token it rests on is gone.
TEST(StorageLifetimesTest, ARestartEndsReceiptsAndSweepsWhatExpired) {
  QORStorageServiceFixture service({"--ticket-life", "1", "--sweep-interval", "86400"});
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads expiring = UploadInTime(client);
  ASSERT_FALSE(expiring.receiptDO.empty());
  int64_t expiry = static_cast<int64_t>(time(nullptr)) + 1;
  service.Stop();
  WaitUntilPast(expiry);
  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_EQ(std::set<std::string>(), StoredFiles(service));
  EXPECT_EQ(0, Count(service, "SELECT count(*) FROM checkin_receipts"));

  ASSERT_TRUE(service.Restart({"--ticket-life", "3600"})) << service.Error();
  Uploads before = Upload(client);
  ASSERT_FALSE(before.receiptDO.empty());
  ASSERT_TRUE(service.Restart()) << service.Error();
  QORTestHttpAnswer refused = client.Import(
      client.Token(), ImportRequest(before.receiptAuth, before.receiptDO, "ORV-1", true));
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("receipt_expired", Parse(refused.body).value("error", "")) << refused.body;
  EXPECT_EQ(4u, StoredFiles(service).size());  // until their ticket's life is over
}

}  // namespace

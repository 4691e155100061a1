// How long tokens, tickets and receipts live, and the sweeps that remove
// tickets and receipts with their files once they have expired. The service
// runs in this process on a clock the test moves, except where its own
// process on the system's clock is the point.
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "QORStorageService.h"
#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

// The names in the files folder (the received files).
std::set<std::string> StoredFiles(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

int64_t Count(const std::string& storePath, const char* sql) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(storePath, store))) return -1;
  QORPLMStore::Statement count(*store, sql);
  return count.Step() == S_OK ? count.ColumnInt(0) : -1;
}

const char kReceipts[] = "SELECT count(*) FROM checkin_receipts";
const char kTickets[] = "SELECT count(*) FROM checkin_tickets";

// The service in this process, on a clock that stands still until the test
// moves it, over a store and files folder of its own.
class ClockedService {
 public:
  explicit ClockedService(QORStorageOptions options) {
    options.store = _dir.File("plm.db");
    options.files = _dir.File("files");
    _service.reset(new QORStorageService(options, _clock));
    if (!_service->Start(_error)) return;
    _thread = std::thread([this] { _service->Run(); });
    // Its clients in this process are handed its key as another machine's are.
    _credentials.reset(new QORScopedCredentials(_service->BaseUrl(), _service->Access().Key()));
  }
  ~ClockedService() {
    _service->Stop();
    if (_thread.joinable()) _thread.join();
  }
  bool Started() const { return _thread.joinable(); }
  const std::string& Error() const { return _error; }
  std::string Url(const std::string& path) const { return _service->BaseUrl() + path; }
  std::string StorePath() const { return _dir.File("plm.db"); }
  std::string FilesDir() const { return _dir.File("files"); }
  QORStorageTestClock& Clock() { return _clock; }
  // Moves the clock "seconds" ahead, at least the sweep interval, and waits
  // for the sweep that this makes due.
  bool AdvanceAndSweep(int64_t seconds) {
    _clock.Advance(seconds);
    return _service->WaitForSweep(_clock.Now());
  }

 private:
  QORTempDir _dir;
  QORStorageTestClock _clock;
  std::unique_ptr<QORScopedCredentials> _credentials;
  std::unique_ptr<QORStorageService> _service;
  std::thread _thread;
  std::string _error;
};

QORStorageOptions Lives(int ticketLife, int tokenLife, int sweepInterval) {
  QORStorageOptions options;
  options.ticketLife = ticketLife;
  options.tokenLife = tokenLife;
  options.sweepInterval = sweepInterval;
  return options;
}

// A receipt lives no longer than its ticket, nor than the token of its
// check-in: once either has run out, the next sweep removes the receipt
// with its files, and the ticket. The files of an imported part stay.
TEST(StorageLifetimesTest, ExpiredReceiptsAreSweptWithTheirFiles) {
  struct Case {
    const char* label;
    int ticketLife, tokenLife;
    int64_t ticketsLeft;  // the tickets outlive the token
  };
  const Case kCases[] = {
      {"the ticket's life", 60, 1800, 0},
      {"the token's life", 3600, 60, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ClockedService service(Lives(c.ticketLife, c.tokenLife, 1));
    ASSERT_TRUE(service.Started()) << service.Error();
    Client client(service);
    Uploads u = Upload(client);
    QORTestHttpAnswer imported =
        client.Import(u.tickets.token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true));
    ASSERT_EQ(200, imported.status) << imported.body;
    std::set<std::string> objectFiles = StoredFiles(service.FilesDir());
    Uploads left = Upload(client);
    ASSERT_FALSE(left.receiptDO.empty());
    std::set<std::string> allFiles = StoredFiles(service.FilesDir());
    int64_t receipts = Count(service.StorePath(), kReceipts);

    // A second before the end of the shorter life, the sweep leaves all.
    ASSERT_TRUE(service.AdvanceAndSweep(59));
    EXPECT_EQ(receipts, Count(service.StorePath(), kReceipts));
    EXPECT_EQ(allFiles, StoredFiles(service.FilesDir()));

    ASSERT_TRUE(service.AdvanceAndSweep(1));
    EXPECT_EQ(0, Count(service.StorePath(), kReceipts));
    EXPECT_EQ(objectFiles, StoredFiles(service.FilesDir()));
    EXPECT_EQ(c.ticketsLeft, Count(service.StorePath(), kTickets));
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

// A ticket and a token serve through the last second of their lives and
// not in the second at which they end.
TEST(StorageLifetimesTest, TicketsAndTokensEndWithTheirLives) {
  struct Case {
    const char* label;
    int64_t elapsed;  // seconds between their issue and their use
    bool checkIn;     // the ticket's check-in, else a ticket request with the token
    long status;
    const char* error;
  };
  const Case kCases[] = {
      {"a ticket in its last second", 59, true, 200, ""},
      {"a ticket at its end", 60, true, 403, "ticket_expired"},
      {"a token in its last second", 119, false, 200, ""},
      {"a token at its end", 120, false, 403, "invalid_csrf_token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // No sweep comes in between to remove the expired ticket.
    ClockedService service(Lives(60, 120, 86400));
    ASSERT_TRUE(service.Started()) << service.Error();
    Client client(service);
    Tickets tickets = GetTickets(client);
    ASSERT_FALSE(tickets.component.empty());
    service.Clock().Advance(c.elapsed);
    QORTestHttpAnswer answer =
        c.checkIn ? Client::CheckIn(tickets.url, tickets.token,
                                    Multipart(tickets.component, {PartFile(), HvlFile()}))
                  : client.Tickets(tickets.token);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    json body = Parse(answer.body);
    EXPECT_EQ(c.error, body.is_object() ? body.value("error", "") : "") << answer.body;
  }
}

// What expired while the service was down goes at its start, and its log
// says what went. The service runs as its own process on the system's
// clock: the time that passes while it is down is taken off the lifetimes
// in the store instead.
TEST(StorageLifetimesTest, ARestartSweepsWhatExpired) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Uploads expiring = Upload(client);
  ASSERT_FALSE(expiring.receiptDO.empty());
  service.Stop();
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
    ASSERT_HR(S_OK, store->Exec("UPDATE checkin_tickets SET expires_at = expires_at - 7200; "
                                "UPDATE checkin_receipts SET expires_at = expires_at - 7200"));
  }
  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_NE(std::string::npos,
            service.Log().find(
                "qor-storage-service: swept 2 expired tickets and 2 receipts with 4 files\n"))
      << service.Log();
  EXPECT_EQ(std::set<std::string>(), StoredFiles(service.FilesDir()));
  EXPECT_EQ(0, Count(service.StorePath(), kReceipts));
}

// A receipt rests on a token of the run that issued it: the receipts of a run
// that ended, stopped or killed with -9, go with their files at the next
// start, however long their tickets would live; an imported part's stay.
TEST(StorageLifetimesTest, AStartSweepsTheReceiptsOfRunsThatEnded) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    QORStorageServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    ASSERT_EQ(200, ImportPart(service, "ORV-1"));
    std::set<std::string> objectFiles = StoredFiles(service.FilesDir());
    Client client(service);
    Uploads left = Upload(client);
    ASSERT_FALSE(left.receiptDO.empty());
    if (killed) {
      service.Kill();
    } else {
      ASSERT_EQ(0, service.Stop());
    }
    QORTestAwaitRunsTold(service.StorePath());
    ASSERT_TRUE(service.Restart()) << service.Error();
    EXPECT_EQ(objectFiles, StoredFiles(service.FilesDir()));
    EXPECT_EQ(0, Count(service.StorePath(),
                       "SELECT count(*) FROM checkin_receipts WHERE used_by IS NULL"));
    QORTestHttpAnswer refused = client.Import(
        client.Token(), ImportRequest(left.receiptAuth, left.receiptDO, "ORV-2", true));
    EXPECT_EQ(403, refused.status);
    EXPECT_EQ("unknown_receipt", Parse(refused.body).value("error", "")) << refused.body;
  }
}

// Each run holds a lock that tells it from an ended one: a second service
// started over the store of a running one leaves that one's receipts, which
// it still imports with.
TEST(StorageLifetimesTest, AStartLeavesTheReceiptsOfARunningService) {
  QORStorageServiceFixture first;
  ASSERT_TRUE(first.Started()) << first.Error();
  Client client(first);
  Uploads u = Upload(client);
  ASSERT_FALSE(u.receiptDO.empty());
  QORStorageServiceFixture second({"--store", first.StorePath(), "--files", first.FilesDir()});
  ASSERT_TRUE(second.Started()) << second.Error();
  EXPECT_EQ(2, Count(first.StorePath(), kReceipts));
  EXPECT_EQ(200, client.Import(u.tickets.token,
                               ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true))
                     .status);
}

}  // namespace

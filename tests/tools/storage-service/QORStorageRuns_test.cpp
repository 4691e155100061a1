// The runs of the service over a store on a database server: each one holds
// the server's lock of its identifier, so that another run tells it from
// one that ended without any file beside the store; and the service keeps
// one key for its URL, so that a client on another machine that was handed
// the service's credentials file gets in, run after run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "QORStorageSupport.h"
#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

#define QOR_POSTGRES_ONLY()                                                             \
  do {                                                                                  \
    if (!QORTestOnPostgres()) GTEST_SKIP() << "a test of a store on a database server"; \
  } while (0)

std::string Query(const std::string& storePath, const std::string& sql) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(storePath, store))) return "(no store)";
  QORPLMStore::Statement query(*store, sql.c_str());
  return query.Step() == S_OK ? query.ColumnText(0) : "(no row)";
}

const char kReceipts[] = "SELECT count(*) FROM checkin_receipts";

// A loopback port that was free a moment ago.
std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// The key of the first line of a credentials file.
std::string KeyIn(const std::string& file) {
  std::string text = QORReadFile(file);
  std::string line = text.substr(0, text.find('\n'));
  return line.substr(line.find(' ') + 1);
}

long StatusWith(const QORStorageServiceFixture& service, const char* authorization) {
  QORTestHttpRequest request;
  request.url = service.Url("/environment/list");
  if (authorization) request.headers.push_back(authorization);
  return QORTestHttp(request).status;
}

// While a run goes, a second run over its store leaves its receipts; once it
// is killed with -9, the server has let go of its lock with its session,
// and the second run's next sweep ends them and removes their files.
TEST(StorageServerRunsTest, ASecondRunTellsALiveRunFromOneKilled) {
  QOR_POSTGRES_ONLY();
  QORStorageServiceFixture first;
  ASSERT_TRUE(first.Started()) << first.Error();
  Client client(first);
  Uploads u = Upload(client);
  ASSERT_FALSE(u.receiptDO.empty());
  QORTestAwaitRunsTold(first.StorePath());
  QORStorageServiceFixture second(
      {"--store", first.StorePath(), "--files", first.FilesDir(), "--sweep-interval", "1"});
  ASSERT_TRUE(second.Started()) << second.Error();
  EXPECT_EQ("2", Query(first.StorePath(), kReceipts));
  EXPECT_EQ(std::string::npos, second.Log().find("swept")) << second.Log();

  first.Kill();
  // The second run sweeps every second of the system's clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Query(first.StorePath(), kReceipts) != "0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ("0", Query(first.StorePath(), kReceipts));
  EXPECT_NE(std::string::npos, second.Log().find("swept 0 expired tickets and 2 receipts"))
      << second.Log();
}

// The key lies in the file of the service's URL, owner-only, and the store
// keeps only its SHA-256; a restart at the same URL keeps it, and a key
// whose row the store's keeper deleted is replaced at the next start.
TEST(StorageServerRunsTest, TheKeyOfAUrlIsKeptFromRunToRun) {
  QOR_POSTGRES_ONLY();
  QORStorageServiceFixture service({"--port", FreePort()});
  ASSERT_TRUE(service.Started()) << service.Error();
  ASSERT_FALSE(service.KeyFile().empty());
  struct stat st;
  ASSERT_EQ(0, stat(service.KeyFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string key = KeyIn(service.KeyFile());
  EXPECT_EQ(64u, key.size());
  EXPECT_EQ(service.Url() + " " + key + "\nhttp://localhost:" + std::to_string(service.Port()) +
                " " + key + "\n",
            QORReadFile(service.KeyFile()));
  const std::string origin = "'http://127.0.0.1:" + std::to_string(service.Port()) + "'";
  EXPECT_EQ(
      QORSha256Hex(key),
      Query(service.StorePath(), "SELECT key_digest FROM service_keys WHERE origin = " + origin));
  const std::string bearer = "Authorization: Bearer " + key;

  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_EQ(key, KeyIn(service.KeyFile()));
  EXPECT_EQ(200, StatusWith(service, bearer.c_str()));

  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
    ASSERT_HR(S_OK, store->Exec("DELETE FROM service_keys"));
  }
  ASSERT_TRUE(service.Restart()) << service.Error();
  std::string replaced = KeyIn(service.KeyFile());
  EXPECT_NE(key, replaced);
  EXPECT_EQ(
      QORSha256Hex(replaced),
      Query(service.StorePath(), "SELECT key_digest FROM service_keys WHERE origin = " + origin));
  EXPECT_EQ(401, StatusWith(service, bearer.c_str()));
  EXPECT_NE(std::string::npos, service.Log().find("a new key for " + service.Url()))
      << service.Log();
  EXPECT_EQ(std::string::npos, service.Log().find(key)) << "the log shows a key";
  EXPECT_EQ(std::string::npos, service.Log().find(replaced)) << "the log shows a key";
}

// A client on another machine has a QOR_HOME of its own: the service's key
// reaches it through QOR_HTTP_CREDENTIALS naming a copy of the service's
// credentials file, with the name by which that machine reaches it.
TEST(StorageServerRunsTest, AClientElsewhereGetsInWithTheCredentialsFile) {
  QOR_POSTGRES_ONLY();
  QORStorageServiceFixture service({"--allow-host", "plm.example.test"});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::string text = QORReadFile(service.KeyFile());
  std::string key = KeyIn(service.KeyFile());
  EXPECT_NE(
      std::string::npos,
      text.find("http://plm.example.test:" + std::to_string(service.Port()) + " " + key + "\n"))
      << "the file names the service as the other machines reach it";

  QORTempDir elsewhere;
  QORScopedEnv home("QOR_HOME", elsewhere.File("home").c_str());
  QORScopedEnv store("QOR_PLM_STORE", nullptr);
  {
    QORScopedEnv none("QOR_HTTP_CREDENTIALS", "");
    EXPECT_EQ(401, StatusWith(service, nullptr));
  }
  std::string handed = elsewhere.Write("plm-credentials", text);
  QORScopedEnv credentials("QOR_HTTP_CREDENTIALS", handed.c_str());
  EXPECT_EQ(200, StatusWith(service, nullptr));
  // The library's own road, through the platform's HTTP client.
  EXPECT_EQ(200, ImportPart(service, "ORV-ELSEWHERE"));
}

}  // namespace

// What the store promises on a database server that a file cannot show: a
// restart, a crash, a silent network, TLS with a private authority,
// passwords from the password file, and the rights of a client's role. Each
// test runs servers of its own, once per suite (in the SQLite run: the
// PostgreSQL run would only repeat them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QORPostgresServer.h"
#include "QORTestCertificates.h"
#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "store/QORPLMCatalog.h"
#include "store/QORPLMObjects.h"
#include "store/QORPLMPackages.h"
#include "store/QORPLMStore.h"
#include "system/QORFailureReasons.h"

namespace {

#define QOR_ONCE_PER_SUITE()                                                                  \
  do {                                                                                        \
    if (QORTestOnPostgres()) GTEST_SKIP() << "runs in the SQLite run, on servers of its own"; \
  } while (0)

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t CountObjects(QORPLMStore& store, HRESULT& hr) {
  QORCatalogPage page;
  hr = QORCatalogList(store, QORCatalogFilter(), page);
  return page.total;
}

// A package of "count" components under one product, written through the
// package import's writer; returns the first failure.
HRESULT WritePackage(QORPLMPackageWriter& writer, int count) {
  std::vector<std::string> ids = QORPLMStore::NewPhysicalIds(count + 1);
  QOR_RETURN_IF_FAILED(writer.AddObject(ids[0], "Product", "Frame", "Frame", "", "frame"));
  for (int i = 1; i <= count; ++i)
    QOR_RETURN_IF_FAILED(writer.AddObject(ids[i], "Component", "Strut " + std::to_string(i), "", "",
                                          "strut-" + std::to_string(i)));
  for (int i = 1; i <= count; ++i)
    QOR_RETURN_IF_FAILED(writer.AddLink(ids[0], ids[i], "reference", i));
  return writer.AddMapping("ORV-FRAME", ids[0], true);
}

// A relay on 127.0.0.1 to a server's port that can fall silent: it then
// neither passes nor takes a byte, but keeps the connections open, as a
// network that was cut does for whoever still waits.
class SilentRelay {
 public:
  explicit SilentRelay(int to) : _to(to) {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(_listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(_listener, 8);
    getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { Accept(); });
  }
  ~SilentRelay() {
    _stop = true;
    shutdown(_listener, SHUT_RDWR);
    _acceptor.join();
    for (std::thread& t : _pumps) t.join();
    for (int fd : _sockets) close(fd);
    close(_listener);
  }
  int Port() const { return _port; }
  void FallSilent() { _silent = true; }

 private:
  void Accept() {
    for (;;) {
      pollfd p = {_listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (_stop) return;
        continue;
      }
      int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(_to));
      connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
      _sockets.push_back(client);
      _sockets.push_back(server);
      _pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int a, int b) {
    char buffer[65536];
    while (!_stop) {
      if (_silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (write(p[1 - i].fd, buffer, n) != n) return;
      }
    }
  }

  int _to;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false}, _silent{false};
  std::thread _acceptor;
  std::vector<std::thread> _pumps;
  std::vector<int> _sockets;
};

// A role with a password, and a password file that gives it for "server".
struct PasswordLogin {
  PasswordLogin(QORPostgresServer& server, const QORTempDir& dir, const std::string& role)
      : file(dir.File("pgpass")) {
    const std::string password = "Lantern-4410";
    server.Sql("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
    dir.Write("pgpass", "127.0.0.1:*:*:" + role + ":" + password + "\n");
    chmod(file.c_str(), 0600);
  }
  std::string file;
};

TEST(QORStorePostgres, ARestartBetweenTwoOperationsCostsAtMostTheOperationThatFindsItLost) {
  QOR_ONCE_PER_SUITE();
  QORPostgresServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  std::string database = server.CreateDatabase();
  std::unique_ptr<QORPLMStore> store;
  std::string error;
  ASSERT_HR(S_OK, QORPLMStore::Open(server.Store(database), store, &error)) << error;
  HRESULT hr;
  CountObjects(*store, hr);
  ASSERT_HR(S_OK, hr);

  // Restarted between two operations: the next one connects again.
  ASSERT_TRUE(server.Restart()) << server.Error();
  CountObjects(*store, hr);
  EXPECT_HR(S_OK, hr) << store->LastError();

  // Down at the time of an operation: it fails at once, with the reason;
  // the first one after the start works.
  ASSERT_TRUE(server.Stop()) << server.Error();
  Clock::time_point start = Clock::now();
  CountObjects(*store, hr);
  EXPECT_HR(QOR_E_STORE_UNAVAILABLE, hr);
  EXPECT_LT(SecondsSince(start), 5.0);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureStore, reason));
  EXPECT_NE(std::string::npos, reason.text.find("cannot connect")) << reason.text;
  EXPECT_NE(std::string::npos, reason.text.find(database)) << reason.text;
  ASSERT_TRUE(server.Start()) << server.Error();
  CountObjects(*store, hr);
  EXPECT_HR(S_OK, hr) << store->LastError();

  // Restarted in the middle of a transaction: the transaction is lost and
  // says so, and the next operation works.
  {
    QORPLMStore::Transaction tx(*store);
    ASSERT_HR(S_OK, tx.Status());
    ASSERT_TRUE(server.Restart()) << server.Error();
    QORPLMObjectRow row;
    EXPECT_HR(QOR_E_STORE_UNAVAILABLE, QORPLMReadObject(*store, "A1", row));
    EXPECT_HR(QOR_E_STORE_UNAVAILABLE, tx.Commit());
  }
  CountObjects(*store, hr);
  EXPECT_HR(S_OK, hr) << store->LastError();
}

TEST(QORStorePostgres, AServerKilledInTheMiddleOfAnImportKeepsNothingOfIt) {
  QOR_ONCE_PER_SUITE();
  QORPostgresServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  std::string name = server.Store(server.CreateDatabase());
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(name, store));
  {
    std::unique_ptr<QORPLMPackageWriter> writer;
    ASSERT_HR(S_OK, QORPLMPackageWriter::Begin(*store, "SiteK", "/pkg/frame.kvdx.xml", 0, writer));
    ASSERT_HR(S_OK, WritePackage(*writer, 2000));
    server.Kill();
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_HR(QOR_E_STORE_UNAVAILABLE, writer->Commit());
  }
  HRESULT hr;
  EXPECT_EQ(0, CountObjects(*store, hr));
  EXPECT_HR(S_OK, hr) << store->LastError();
  // And the next import works.
  std::unique_ptr<QORPLMPackageWriter> writer;
  ASSERT_HR(S_OK, QORPLMPackageWriter::Begin(*store, "SiteK", "/pkg/frame.kvdx.xml", 0, writer));
  ASSERT_HR(S_OK, WritePackage(*writer, 20));
  ASSERT_HR(S_OK, writer->Commit());
  EXPECT_EQ(21, CountObjects(*store, hr));
}

TEST(QORStorePostgres, ASilentServerFailsAnOperationInBoundedTime) {
  QOR_ONCE_PER_SUITE();
  QORTempDir dir;
  QORPostgresServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  std::string database = server.CreateDatabase();
  PasswordLogin login(server, dir, "qor_team");
  ASSERT_TRUE(server.Sql(database, "GRANT ALL ON SCHEMA public TO qor_team")) << server.Error();
  QORScopedEnv passfile("PGPASSFILE", login.file.c_str());
  QORScopedEnv statement("QOR_PLM_STATEMENT_TIMEOUT", "1");
  QORScopedEnv busy("QOR_PLM_BUSY_TIMEOUT", "1");
  QORScopedEnv import("QOR_PLM_IMPORT_TIMEOUT", "1");
  QORScopedEnv network("QOR_PLM_NETWORK_TIMEOUT", "1");
  QORScopedEnv connect("QOR_PLM_CONNECT_TIMEOUT", "1");
  SilentRelay relay(server.Port());
  std::string name = "postgresql://qor_team@127.0.0.1:" + std::to_string(relay.Port()) + "/" +
                     database + "?sslmode=disable";
  std::unique_ptr<QORPLMStore> store;
  std::string error;
  ASSERT_HR(S_OK, QORPLMStore::Open(name, store, &error)) << error;

  relay.FallSilent();
  Clock::time_point start = Clock::now();
  HRESULT hr;
  CountObjects(*store, hr);
  EXPECT_HR(QOR_E_STORE_UNAVAILABLE, hr);
  EXPECT_LT(SecondsSince(start), 15.0);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureStore, reason));
  EXPECT_NE(std::string::npos, reason.text.find("no answer")) << reason.text;

  // A server that takes the connection and says nothing: the open fails
  // after the connect timeout (libpq waits at least 2 seconds).
  start = Clock::now();
  std::unique_ptr<QORPLMStore> another;
  EXPECT_HR(QOR_E_STORE_UNAVAILABLE, QORPLMStore::Open(name, another, &error));
  EXPECT_LT(SecondsSince(start), 15.0);
  EXPECT_NE(std::string::npos, error.find("timeout")) << error;
}

TEST(QORStorePostgres, VerifyFullWithAPrivateAuthorityAndThePasswordFile) {
  QOR_ONCE_PER_SUITE();
  QORTempDir dir;
  QORTestAuthority authority("Harrow Test Authority");
  QORPostgresServer::Settings settings;
  settings.tls = true;
  settings.certificate = authority.Issue("IP:127.0.0.1");
  QORPostgresServer server(settings);
  ASSERT_TRUE(server.Running()) << server.Error();
  std::string database = server.CreateDatabase();
  PasswordLogin login(server, dir, "qor_team");
  ASSERT_TRUE(server.Sql(database, "GRANT ALL ON SCHEMA public TO qor_team")) << server.Error();
  std::string ca = dir.Write("ca.pem", authority.CertificatePem());
  QORTestAuthority stranger("Other Test Authority");
  std::string strange = dir.Write("other-ca.pem", stranger.CertificatePem());
  auto name = [&](const std::string& root) {
    return "host=127.0.0.1 port=" + std::to_string(server.Port()) + " dbname=" + database +
           " user=qor_team sslmode=verify-full sslrootcert=" + root;
  };
  struct Case {
    const char* label;
    std::string store;
    const char* passfile;
    HRESULT expected;
    const char* said;  // in the reason
  };
  const Case kCases[] = {
      {"the authority's certificate and the password file", name(ca), login.file.c_str(), S_OK, ""},
      {"another authority", name(strange), login.file.c_str(), QOR_E_STORE_UNAVAILABLE,
       "certificate verify failed"},
      {"no password file", name(ca), "/nonexistent/pgpass", QOR_E_STORE_UNAVAILABLE,
       "password file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv passfile("PGPASSFILE", c.passfile);
    std::unique_ptr<QORPLMStore> store;
    std::string error;
    EXPECT_HR(c.expected, QORPLMStore::Open(c.store, store, &error));
    EXPECT_NE(std::string::npos, error.find(c.said)) << error;
    EXPECT_EQ(std::string::npos, error.find("Lantern")) << error;
  }
}

// The roles of docs/store.md: the tables' owner makes and upgrades the
// schema; a client reads the objects and writes package imports, and can
// change no table's shape nor read the service's check-in state.
TEST(QORStorePostgres, AClientRoleNeedsNoRightToChangeTheSchema) {
  QOR_ONCE_PER_SUITE();
  QORPostgresServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  std::string database = server.CreateDatabase();
  ASSERT_TRUE(server.Sql("postgres",
                         "CREATE ROLE qor_owner LOGIN; CREATE ROLE qor_client LOGIN;"
                         "ALTER DATABASE " +
                             database + " OWNER TO qor_owner"))
      << server.Error();
  {
    std::unique_ptr<QORPLMStore> owner;
    std::string error;
    ASSERT_HR(S_OK, QORPLMStore::Open(server.Store(database, "qor_owner"), owner, &error)) << error;
  }
  // Before its grants the client may not even read.
  std::unique_ptr<QORPLMStore> client;
  std::string error;
  EXPECT_HR(QOR_E_STORE, QORPLMStore::Open(server.Store(database, "qor_client"), client, &error));
  EXPECT_NE(std::string::npos, error.find("permission denied")) << error;
  ASSERT_TRUE(server.Sql(database,
                         "SET ROLE qor_owner;"
                         "GRANT SELECT ON qor_schema, plm_objects, plm_object_files, plm_links,"
                         " mappings TO qor_client;"
                         "GRANT INSERT ON plm_objects, plm_object_files, plm_links, mappings"
                         " TO qor_client;"
                         "GRANT UPDATE ON mappings TO qor_client;"))
      << server.Error();

  ASSERT_HR(S_OK, QORPLMStore::Open(server.Store(database, "qor_client"), client, &error)) << error;
  for (int round = 0; round < 2; ++round) {  // the second moves the mapping row
    std::unique_ptr<QORPLMPackageWriter> writer;
    ASSERT_HR(S_OK, QORPLMPackageWriter::Begin(*client, nullptr, "/pkg/frame.kvdx.xml", 0, writer));
    ASSERT_HR(S_OK, WritePackage(*writer, 3)) << client->LastError();
    ASSERT_HR(S_OK, writer->Commit()) << client->LastError();
  }
  HRESULT hr;
  EXPECT_EQ(8, CountObjects(*client, hr));
  EXPECT_HR(S_OK, hr);
  QORPLMMappingRow row;
  EXPECT_HR(S_OK,
            QORPLMFindMapping(*client, "KVDXXML", "ORV-FRAME", "OrvaneFakeInternalContext", row));

  const char* const kRefused[] = {
      "CREATE TABLE plm_notes (note text)",
      "ALTER TABLE plm_objects ADD COLUMN note text",
      "DROP TABLE mappings",
      "SELECT count(*) FROM checkin_receipts",
  };
  for (const char* sql : kRefused) {
    SCOPED_TRACE(sql);
    EXPECT_HR(QOR_E_STORE, client->Exec(sql));
    std::string why = client->LastError();
    EXPECT_TRUE(why.find("permission denied") != std::string::npos ||
                why.find("must be owner") != std::string::npos)
        << why;
  }
}

}  // namespace

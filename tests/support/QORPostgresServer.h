// A PostgreSQL server of the tests' own: Debian's initdb and pg_ctl under
// /usr/lib/postgresql/15/bin make a cluster in a fresh folder and start it
// as an unprivileged user (postgres when the tests run as root, else the
// tests' own user), on a socket in that folder and a free loopback port. No
// cluster of the machine is used or changed.
//
//   QORPostgresServer server;                       // a private server
//   ASSERT_TRUE(server.Running()) << server.Error();
//   std::string store = server.Store(server.CreateDatabase());
//   ...
//   ASSERT_TRUE(server.Restart()) << server.Error();
//
// Over the socket every role logs in without a password (trust); over TCP
// (127.0.0.1, and the settings' clients on their address) with its password
// (scram-sha-256), and, with "tls", only with TLS and a certificate that the
// settings give.
//
// The suite's server (Shared()) serves every test of a ctest run: ctest's
// fixture "postgres" starts it before the tests that need it and stops it
// after them (QOR_TEST_POSTGRES names the folder where it keeps its
// address). A test binary run by hand starts one of its own instead, which
// goes with the process.
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "QORTestCertificates.h"

class QORPostgresServer {
 public:
  struct Settings {
    bool tls = false;
    QORTestCertificate certificate;  // with tls: the server's certificate and key
    // A host of its own: the network namespace (a name under /run/netns)
    // that the server runs in, the address there that it listens on besides
    // 127.0.0.1, and the clients (an address block, "10.77.0.0/24") that may
    // log in over it with their password.
    std::string netns;
    std::string address;
    std::string clients;
  };

  // Makes and starts a fresh server; Running() says whether it came up.
  explicit QORPostgresServer(const Settings& settings);
  QORPostgresServer() : QORPostgresServer(Settings()) {}
  // Stops the server (unless Release() was called) and removes its folder.
  ~QORPostgresServer();
  QORPostgresServer(const QORPostgresServer&) = delete;
  QORPostgresServer& operator=(const QORPostgresServer&) = delete;

  // The suite's server, or null (with the reason on standard error) when it
  // cannot be had.
  static QORPostgresServer* Shared();

  bool Running() const { return _running; }
  const std::string& Error() const { return _error; }
  const std::string& Folder() const { return _folder; }  // the socket lies here
  int Port() const { return _port; }

  // A connection string for "database" as "user" over the socket.
  std::string Store(const std::string& database, const std::string& user = "postgres") const;
  // A fresh, empty database; "" (with Error()) when it cannot be made.
  std::string CreateDatabase();
  // Runs "sql" as the superuser in "database" with psql. Returns true, or
  // false with psql's message in Error(); "out" gets the rows (unaligned,
  // tuples only).
  bool Sql(const std::string& database, const std::string& sql, std::string* out = nullptr);
  // Gives "role" the password "password" (letters and digits only) through
  // a file that psql reads, so that it is never on a command line.
  bool SetPassword(const std::string& role, const std::string& password);

  // A psql session of the superuser that has run "sql" in "database" and
  // stays open, with its transaction, until it goes (its input is then
  // closed and psql reaped): for a lock held while a test looks.
  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    friend class QORPostgresServer;
    Session() = default;
    int _input = -1;
    int _pid = -1;
  };
  // The session once "sql" has run in it (within 30 s), or null with the
  // reason in Error().
  std::unique_ptr<Session> Hold(const std::string& database, const std::string& sql);

  // Stops the server (fast: sessions are ended) and starts it again.
  bool Restart();
  bool Stop();
  bool Start();
  // Kills the server's main process with SIGKILL, as a crash would, and
  // waits until every process of the server is gone.
  void Kill();

  // For the ctest fixture: the server is left running at destruction, and
  // can be found again by Attach.
  void Release() { _released = true; }
  // Writes where the server lies into "folder", for Attach.
  bool Describe(const std::string& folder) const;
  // The server that Describe wrote into "folder", or null.
  static QORPostgresServer* Attach(const std::string& folder);

 private:
  explicit QORPostgresServer(const std::string& folder, int port);  // attached
  bool Make(const Settings& settings);
  // Runs a PostgreSQL program as the server's user; true when it ended with 0.
  bool RunAsServer(const std::vector<std::string>& argv);
  void WaitUntilGone();
  // Whether "pid" has ended but was not reaped.
  static bool Zombie(pid_t pid);

  std::string _folder;  // owned by the server's user: data/, the socket, the log
  int _port = 0;
  std::string _netns;
  uid_t _uid = 0;
  gid_t _gid = 0;
  bool _running = false;
  bool _released = false;
  int _databases = 0;
  std::string _error;
};

#include "store/QORPLMStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "store/QORPLMSchema.h"
#include "system/QORFailureReasons.h"

namespace {

std::string Pragma(QORPLMStore& store, const char* pragma) {
  QORPLMStore::Statement s(store, pragma);
  return s.Step() == S_OK ? s.ColumnText(0) : std::string("<none>");
}

TEST(QORPLMStore, FreshStoreInAMissingFolder) {
  QOR_SQLITE_ONLY();
  QORTempDir dir;
  std::string path = dir.File("a/b/plm.db");
  std::unique_ptr<QORPLMStore> store;
  std::string error;
  ASSERT_HR(S_OK, QORPLMStore::Open(path, store, &error)) << error;
  ASSERT_TRUE(store);

  struct stat st;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_EQ(0, stat((path + suffix).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the store is owner-only";
  }
  ASSERT_EQ(0, stat(dir.File("a/b").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ("wal", Pragma(*store, "PRAGMA journal_mode"));
  EXPECT_EQ("1", Pragma(*store, "PRAGMA foreign_keys"));
  EXPECT_EQ(QORPLMSchemaVersionCount(), store->SchemaVersion());
  EXPECT_EQ(path, store->Name());

  // Reopening changes nothing and keeps the data.
  ASSERT_HR(S_OK, store->Exec("CREATE TABLE probe (x TEXT)"));
  QORPLMStore::Statement insert(*store, "INSERT INTO probe VALUES (?)");
  ASSERT_HR(S_OK, insert.Bind(1, "kept").Run());
  store.reset();
  ASSERT_HR(S_OK, QORPLMStore::Open(path, store, &error)) << error;
  EXPECT_EQ(QORPLMSchemaVersionCount(), store->SchemaVersion());
  EXPECT_EQ("kept", Pragma(*store, "SELECT x FROM probe"));
}

TEST(QORPLMStore, PathFromTheSettings) {
  QORTempDir dir;
  struct Case {
    const char* label;
    const char* store;
    const char* home;
    const char* xdg;
    std::string expected;
  };
  const Case kCases[] = {
      {"QOR_PLM_STORE wins", "/x/store.db", "/h", "/x", "/x/store.db"},
      {"QOR_HOME", nullptr, "/h", "/x", "/h/plm.db"},
      {"XDG_DATA_HOME", nullptr, nullptr, "/x", "/x/qortyx/plm.db"},
      {"HOME", nullptr, nullptr, nullptr, dir.path() + "/.local/share/qortyx/plm.db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv store("QOR_PLM_STORE", c.store), home("QOR_HOME", c.home),
        xdg("XDG_DATA_HOME", c.xdg), user("HOME", dir.path().c_str());
    EXPECT_EQ(c.expected, QORPLMStore::DefaultName());
  }
}

TEST(QORPLMStore, TwoProcessesOpenAFreshStoreAtOnce) {
  QORTempDir dir;
  std::string path = QORTestStoreName(dir, "shared/plm.db");
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(5);  // wait for the start signal
      std::unique_ptr<QORPLMStore> store;
      std::string error;
      HRESULT hr = QORPLMStore::Open(path, store, &error);
      if (FAILED(hr)) fprintf(stderr, "open: %s %s\n", QORHex(hr).c_str(), error.c_str());
      _exit(SUCCEEDED(hr) && store->SchemaVersion() == QORPLMSchemaVersionCount(store->Dialect())
                ? 0
                : 1);
    }
  }
  close(go[0]);
  ASSERT_EQ(2, write(go[1], "gg", 2));
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(path, store));
  EXPECT_EQ(QORPLMSchemaVersionCount(store->Dialect()), store->SchemaVersion());
}

// The names in "folder", sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(QORPLMStore, ThreadsOpeningAtOnceKeepEachOthersLocks) {
  QOR_SQLITE_ONLY();
  QORTempDir dir;
  std::string path = dir.File("plm.db");
  const int kThreads = 8;
  std::vector<std::unique_ptr<QORPLMStore>> stores(kThreads);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = QORPLMStore::Open(path, stores[i]); });
  for (std::thread& t : threads) t.join();
  for (HRESULT hr : results) EXPECT_HR(S_OK, hr);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // While this process has the store open, another process that opens and
  // closes it must find it in use: were the locks of this process gone, it
  // would take itself for the last user and delete the write-ahead log and
  // its index under the open connections.
  ASSERT_HR(S_OK, stores[0]->Exec("CREATE TABLE probe (x TEXT); INSERT INTO probe VALUES ('a')"));
  QORProgramResult shell = QORRunProgram(
      {"/usr/bin/sqlite3", "-cmd", ".timeout 20000", path, "INSERT INTO probe VALUES ('b')"});
  ASSERT_EQ(0, shell.exitStatus) << shell.err;
  EXPECT_EQ((std::vector<std::string>{"plm.db", "plm.db-shm", "plm.db-wal"}),
            FolderNames(dir.path()));
  for (auto& store : stores) EXPECT_EQ("2", Pragma(*store, "SELECT count(*) FROM probe"));
}

// Whether, within a minute, a session of the PostgreSQL store "name" has
// waited for a lock longer than "enough" (the server says so; the client
// has no busy handler to tell).
bool AWriterWaitsPast(const std::string& name, std::chrono::milliseconds enough) {
  std::unique_ptr<QORPLMStore> watcher;
  if (FAILED(QORPLMStore::Open(name, watcher))) return false;
  std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
      "clock_timestamp() - query_start > interval '" +
      std::to_string(enough.count()) + " milliseconds'";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    QORPLMStore::Statement waiting(*watcher, sql.c_str());
    if (waiting.Step() == S_OK && waiting.ColumnInt(0) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writers that want what another writer holds wait for it; readers never
// wait. On SQLite every write wants the whole store, and a writer waits up
// to the import timeout while a long transaction holds it; on PostgreSQL a
// write waits only for the rows it wants, up to its own transaction's
// timeout (the import timeout for a long one). The cases are alike on both
// when the holder and the waiter are of the same length.
TEST(QORPLMStore, OthersWaitForALongTransactionBeyondTheBusyTimeout) {
  using Transaction = QORPLMStore::Transaction;
  struct Case {
    const char* label;
    Transaction::Length length;  // of the holder and of the waiter
    const char* importTimeout;
    bool waiterWrites;        // else it only opens the store and reads
    bool releaseAfterAPause;  // else the holder keeps the store until the waiter is done
    HRESULT expected;
    bool waiterThroughALink = false;  // the waiter names the store by a symbolic link
  };
  const Case kCases[] = {
      {"a writer waits for a long transaction", Transaction::kLong, "300", true, true, S_OK},
      {"a writer that names the store by a link waits for a long transaction", Transaction::kLong,
       "300", true, true, S_OK, true},
      {"a writer gives up on a long transaction after the import timeout", Transaction::kLong,
       "0.3", true, false, QOR_E_STORE_BUSY},
      {"a writer gives up on another writer after the busy timeout", Transaction::kShort, "300",
       true, false, QOR_E_STORE_BUSY},
      {"opening and reading wait for no writer", Transaction::kShort, "300", false, false, S_OK},
  };
  QORScopedEnv busyTimeout("QOR_PLM_BUSY_TIMEOUT", "0.1");
  // Set once a waiter has waited past the busy timeout: only a long
  // transaction keeps it waiting from then on.
  std::mutex mutex;
  std::condition_variable changed;
  bool pastBusyTimeout = false;
  QORPLMStore::SetBusyObserverForTests([&](std::chrono::milliseconds waited) {
    if (waited < std::chrono::milliseconds(100)) return;
    std::lock_guard<std::mutex> lock(mutex);
    pastBusyTimeout = true;
    changed.notify_all();
  });
  struct Unobserve {
    ~Unobserve() { QORPLMStore::SetBusyObserverForTests(nullptr); }
  } unobserve;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.waiterThroughALink && QORTestOnPostgres()) continue;
    pastBusyTimeout = false;
    QORScopedEnv importTimeout("QOR_PLM_IMPORT_TIMEOUT", c.importTimeout);
    QORTempDir dir;
    std::string path = QORTestStoreName(dir);
    std::unique_ptr<QORPLMStore> holder;
    ASSERT_HR(S_OK, QORPLMStore::Open(path, holder));
    ASSERT_HR(S_OK, holder->Exec("CREATE TABLE probe (x TEXT); INSERT INTO probe VALUES ('a')"));

    Transaction hold(*holder, c.length);
    ASSERT_HR(S_OK, hold.Status());
    ASSERT_HR(S_OK, QORPLMStore::Statement(*holder, "UPDATE probe SET x = 'h'").Run());
    std::string waiterPath = path;
    if (c.waiterThroughALink) {
      waiterPath = dir.File("link/plm.db");
      std::filesystem::create_directories(dir.File("link"));
      std::filesystem::create_symlink(path, waiterPath);
    }
    HRESULT waited = E_FAIL;
    std::thread waiter([&] {
      std::unique_ptr<QORPLMStore> store;
      waited = QORPLMStore::Open(waiterPath, store);
      if (FAILED(waited)) return;
      if (!c.waiterWrites) {
        waited = QORPLMStore::Statement(*store, "SELECT count(*) FROM probe").Step();
        return;
      }
      Transaction tx(*store, c.length);
      waited = tx.Status();
      if (SUCCEEDED(waited))
        waited = QORPLMStore::Statement(*store, "UPDATE probe SET x = 'w'").Run();
      if (SUCCEEDED(waited)) waited = tx.Commit();
    });
    if (c.releaseAfterAPause) {
      if (QORTestOnPostgres()) {
        ASSERT_TRUE(AWriterWaitsPast(path, std::chrono::milliseconds(100)));
      } else {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return pastBusyTimeout; });
      }
      EXPECT_HR(S_OK, hold.Commit());
    }
    waiter.join();
    EXPECT_HR(c.expected, waited);
  }
}

// A writer of this process that waits for another connection of the process
// gets the store as soon as that one commits, not when its delay ends: here
// the waiter has waited long enough to be in a delay of 100 ms when the
// holder commits.
TEST(QORPLMStore, AWaitingWriterOfTheProcessGoesOnWhenTheHolderCommits) {
  if (QORTestOnPostgres()) GTEST_SKIP() << "PostgreSQL waits for rows, not in a busy handler";
  QORScopedEnv busyTimeout("QOR_PLM_BUSY_TIMEOUT", "10");
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool longWait = false;
  QORPLMStore::SetBusyObserverForTests([&](std::chrono::milliseconds waited) {
    if (waited < std::chrono::milliseconds(200)) return;
    std::lock_guard<std::mutex> lock(mutex);
    longWait = true;
    changed.notify_all();
  });
  struct Unobserve {
    ~Unobserve() { QORPLMStore::SetBusyObserverForTests(nullptr); }
  } unobserve;
  QORTempDir dir;
  std::string path = QORTestStoreName(dir);
  std::unique_ptr<QORPLMStore> holder;
  ASSERT_HR(S_OK, QORPLMStore::Open(path, holder));
  ASSERT_HR(S_OK, holder->Exec("CREATE TABLE probe (x TEXT); INSERT INTO probe VALUES ('a')"));
  QORPLMStore::Transaction hold(*holder);
  ASSERT_HR(S_OK, hold.Status());
  HRESULT began = E_FAIL;
  Clock::time_point beganAt;
  std::thread waiter([&] {
    std::unique_ptr<QORPLMStore> store;
    began = QORPLMStore::Open(path, store);
    if (FAILED(began)) return;
    QORPLMStore::Transaction tx(*store);
    beganAt = Clock::now();
    began = tx.Status();
    if (SUCCEEDED(began)) began = tx.Commit();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return longWait; });
  }
  // Into the delay that the observer was told of.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Clock::time_point committed = Clock::now();
  EXPECT_HR(S_OK, hold.Commit());
  waiter.join();
  EXPECT_HR(S_OK, began);
  EXPECT_LT(beganAt - committed, std::chrono::milliseconds(60));
}

// A store of the schema that SQLite stores had before web objects became
// one per import identifier by the store's index: its rows stay, and the
// index holds from then on.
TEST(QORPLMStore, UpgradesAStoreOfTheEarlierSchema) {
  QOR_SQLITE_ONLY();
  QORTempDir dir;
  std::string path = dir.File("plm.db");
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(path, store));
    // Back to version 3, as the earlier schema left a store.
    ASSERT_HR(S_OK, store->Exec("DROP TABLE plm_objects_text; DROP TABLE mappings_text;"
                                "DROP TRIGGER plm_objects_text_insert;"
                                "DROP TRIGGER plm_objects_text_delete;"
                                "DROP TRIGGER plm_objects_text_update;"
                                "DROP TRIGGER mappings_text_insert;"
                                "DROP TRIGGER mappings_text_delete;"
                                "DROP TRIGGER mappings_text_update;"
                                "DROP INDEX plm_objects_web_import;"
                                "CREATE INDEX plm_objects_import ON plm_objects(space, "
                                "import_source, import_id); PRAGMA user_version=3;"
                                "INSERT INTO plm_objects (physical_id, type, origin, "
                                "import_source, import_id, space) VALUES ('A1', 'Component', "
                                "'web', 'Orvane', 'ORV-7', 'Lab');"
                                "INSERT INTO plm_objects (physical_id, type, origin, "
                                "import_source, import_id, space) VALUES ('A2', 'Component', "
                                "'web', 'Orvane', 'ORV-7', 'Bench');"));
  }
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(path, store));
  EXPECT_EQ(QORPLMSchemaVersionCount(), store->SchemaVersion());
  EXPECT_EQ("2", Pragma(*store, "SELECT count(*) FROM plm_objects"));
  QORPLMStore::Statement again(*store,
                               "INSERT INTO plm_objects (physical_id, type, origin, "
                               "import_source, import_id, space) VALUES ('A3', 'Component', "
                               "'web', 'Orvane', 'ORV-7', 'Lab')");
  EXPECT_HR(QOR_E_STORE_CONSTRAINT, again.Run());
}

// A path is a SQLite file; a URI or a connection string names a database
// server, whose credentials never come in the name.
TEST(QORPLMStore, NamesOfStores) {
  struct Case {
    const char* label;
    const char* name;
    bool server;
  };
  const Case kCases[] = {
      {"absolute path", "/var/lib/qortyx/plm.db", false},
      {"relative path", "stores/plm.db", false},
      {"path with an equals sign in a folder", "/srv/a=b/plm.db", false},
      {"relative path that would read as a keyword", "./host=x", false},
      {"URI", "postgresql://plm.example/plm", true},
      {"short URI", "postgres:///plm", true},
      {"connection string", "host=/run/postgresql dbname=plm", true},
      {"connection string with blanks", "  dbname = plm", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.server, QORPLMStore::NamesADatabaseServer(c.name));
  }

  const char* const kWithPasswords[] = {
      "postgresql://ada:Kettle-7731@plm.example/plm",
      "host=plm.example dbname=plm user=ada password=Kettle-7731",
  };
  for (const char* name : kWithPasswords) {
    SCOPED_TRACE(name);
    std::unique_ptr<QORPLMStore> store;
    std::string error;
    EXPECT_HR(QOR_E_STORE, QORPLMStore::Open(name, store, &error));
    EXPECT_FALSE(store);
    EXPECT_NE(std::string::npos, error.find("password file")) << error;
    EXPECT_EQ(std::string::npos, error.find("Kettle")) << error;
    EXPECT_EQ(std::string::npos, QORPLMStore::ShownName(name).find("Kettle"));
    QORFailureReason reason;
    ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureStore, reason));
    EXPECT_EQ(std::string::npos, reason.text.find("Kettle")) << reason.text;
  }
  EXPECT_EQ("postgresql://ada@plm.example:5433/plm",
            QORPLMStore::ShownName("host=plm.example port=5433 dbname=plm user=ada"));
}

TEST(QORPLMStore, RefusesAStoreOfANewerSchema) {
  QORTempDir dir;
  std::string path = QORTestStoreName(dir);
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(path, store));
  std::string newer = std::to_string(QORPLMSchemaVersionCount(store->Dialect()) + 1);
  ASSERT_HR(S_OK, store->Exec((QORTestOnPostgres() ? "UPDATE qor_schema SET version = " + newer
                                                   : "PRAGMA user_version=" + newer)
                                  .c_str()));
  store.reset();
  std::string error;
  EXPECT_HR(QOR_E_STORE_VERSION, QORPLMStore::Open(path, store, &error));
  EXPECT_FALSE(store);
  EXPECT_NE(std::string::npos, error.find("newer schema")) << error;
}

TEST(QORPLMStore, StatementsBindTextAsDataAndMapFailures) {
  QORTempDir dir;
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(QORTestStoreName(dir), store));
  ASSERT_HR(S_OK, store->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BIGINT)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  QORPLMStore::Statement insert(*store, "INSERT INTO t VALUES (?, ?)");
  ASSERT_HR(S_OK, insert.Bind(1, hostile).Bind(2, int64_t{1} << 40).Run());
  insert.Reset();
  EXPECT_HR(QOR_E_STORE_CONSTRAINT, insert.Bind(1, hostile).Bind(2, int64_t{2}).Run());

  QORPLMStore::Statement select(*store, "SELECT k, v FROM t");
  ASSERT_HR(S_OK, select.Step());
  EXPECT_EQ(hostile, select.ColumnText(0));
  EXPECT_EQ(int64_t{1} << 40, select.ColumnInt(1));
  EXPECT_HR(S_FALSE, select.Step());

  QORPLMStore::Statement broken(*store, "SELEKT nothing");
  EXPECT_HR(QOR_E_STORE, broken.Status());
  EXPECT_HR(QOR_E_STORE, broken.Step());

  // A transaction that is not committed leaves nothing behind.
  {
    QORPLMStore::Transaction tx(*store);
    ASSERT_HR(S_OK, tx.Status());
    QORPLMStore::Statement more(*store, "INSERT INTO t VALUES ('y', 3)");
    ASSERT_HR(S_OK, more.Run());
  }
  EXPECT_EQ("1", Pragma(*store, "SELECT count(*) FROM t"));
}

TEST(QORPLMStore, AFailedCommitIsRolledBack) {
  QORTempDir dir;
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(QORTestStoreName(dir), store));
  // A deferred foreign key makes COMMIT itself fail, which leaves SQLite's
  // transaction open.
  ASSERT_HR(S_OK, store->Exec(
                      "CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE c (pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    QORPLMStore::Transaction tx(*store);
    ASSERT_HR(S_OK, tx.Status());
    QORPLMStore::Statement orphan(*store, "INSERT INTO c VALUES ('missing')");
    ASSERT_HR(S_OK, orphan.Run());
    EXPECT_HR(QOR_E_STORE_CONSTRAINT, tx.Commit());
  }
  EXPECT_HR(S_OK, store->Exec("BEGIN")) << "no transaction left open";
  store->Exec("ROLLBACK");
  EXPECT_EQ("0", Pragma(*store, "SELECT count(*) FROM c"));
}

TEST(QORPLMStore, PhysicalIdsAreFreshUpperCaseHex) {
  std::string a = QORPLMStore::NewPhysicalId();
  std::string b = QORPLMStore::NewPhysicalId();
  EXPECT_EQ(32u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789ABCDEF")) << a;
  EXPECT_NE(a, b);
  // Many at once come in increasing order, all different.
  std::vector<std::string> many = QORPLMStore::NewPhysicalIds(10000);
  ASSERT_EQ(10000u, many.size());
  EXPECT_EQ(std::string::npos, many[0].find_first_not_of("0123456789ABCDEF")) << many[0];
  EXPECT_EQ(32u, many.back().size());
  for (size_t i = 1; i < many.size(); ++i) ASSERT_LT(many[i - 1], many[i]) << i;
  EXPECT_TRUE(QORPLMStore::NewPhysicalIds(0).empty());
}

}  // namespace

// The store on SQLite: one file, shared by the processes of one machine.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "store/QORPLMSchema.h"
#include "store/QORPLMStoreLocks.h"
#include "store/QORStoreEngine.h"
#include "store/QORStoreSettings.h"
#include "system/QORServiceLibraries.h"

namespace {

// A writer of this process that ends its transaction wakes the connections
// of this process that wait in the busy handler, so that they try for the
// write lock again at once instead of at the end of their delay: with many
// writing threads (the storage service's), the store would otherwise stay
// unlocked while every waiter sleeps. The delays and time-outs are those of
// the busy handler either way; a writer of another process, or one that
// ends just before a waiter begins to wait, wakes no one here, and its
// waiters try again when their delay ends.
class WriterEnds {
 public:
  // Waits up to "delay", or less when a writer of this process ends a
  // transaction meanwhile.
  void Wait(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(_mutex);
    uint64_t seen = _ends;
    ++_waiting;
    _ended.wait_for(lock, delay, [&] { return _ends != seen; });
    --_waiting;
  }
  void Ended() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_waiting == 0) return;
      ++_ends;
    }
    _ended.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _ended;
  uint64_t _ends = 0;
  int _waiting = 0;
};

// Never destroyed: a connection may end after the statics do.
WriterEnds& TheWriterEnds() {
  static WriterEnds* ends = new WriterEnds;
  return *ends;
}

// Creates "dir" and its missing parents, owner-only.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t sep = dir.rfind('/');
  if (sep != std::string::npos && sep > 0 && !MakeDirectories(dir.substr(0, sep))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Holds an exclusive lock on a folder for the lifetime of the object.
// Opening a store takes it on the store's folder: SQLite refuses at once,
// without waiting, to switch a database to WAL while another process is
// switching it, so two processes that open a fresh store together would
// otherwise see one of them fail.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : _fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (_fd >= 0)
      while (flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (_fd >= 0) close(_fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int _fd;
};

// Makes "path" an empty owner-only file when it does not exist yet, without
// ever opening "path" itself: closing any descriptor of a file drops every
// POSIX lock that this process holds on it, so a descriptor of a store that
// another connection of the process has open would silently unlock that
// connection. The file is made under a fresh name beside the store and
// linked into place; a thread or process that got there first wins, which
// is as good. No umask is touched: the library may run in another program.
bool CreateOwnerOnly(const std::string& path, std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) {
    why = strerror(errno);
    return false;
  }
  std::string fresh = path + ".new-XXXXXX";
  int fd = mkostemp(&fresh[0], O_CLOEXEC);  // always 0600
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  close(fd);  // a new file of its own, not yet the store
  int rc = link(fresh.c_str(), path.c_str());
  int linkError = errno;
  if (rc != 0 && linkError != EEXIST) {
    // Some file systems have no hard links; a rename that never replaces
    // serves there.
    rc = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno != EEXIST) why = strerror(linkError);
  }
  unlink(fresh.c_str());
  return why.empty();
}

// The lock file beside the store that marks a long transaction. It is never
// one of SQLite's own files, so its descriptors may be opened and closed
// freely; the mark is a shared flock(2) held for the whole transaction.
// Every connection must find the same file, whatever name it gives the
// store: it goes beside the file itself, links followed, as SQLite puts its
// -wal and -shm files.
std::string LongTransactionMarkPath(const std::string& store) {
  char* resolved = realpath(store.c_str(), nullptr);
  std::string file = resolved ? resolved : store;
  free(resolved);
  return file + ".import-lock";
}

// Whether some connection, of any process, holds a long transaction.
bool LongTransactionInProgress(const std::string& mark) {
  int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // also lets go of the probe's own lock
  return held;
}

// Marks a long transaction; gives the descriptor to close at its end, or -1
// when the mark cannot be made (the transaction then goes on unmarked).
int MarkLongTransaction(const std::string& mark) {
  int fd = open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

HRESULT ResultFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QOR_E_STORE_BUSY;
    case SQLITE_CONSTRAINT:
      return QOR_E_STORE_CONSTRAINT;
    default:
      return QOR_E_STORE;
  }
}

class SqliteEngine;

class SqliteQuery : public QORStoreQuery {
 public:
  SqliteQuery(SqliteEngine& engine, sqlite3_stmt* stmt);
  ~SqliteQuery() override { sqlite3_finalize(_stmt); }

  void Bind(int index, const char* text, size_t size) override {
    Note(sqlite3_bind_text(_stmt, Index(index), text, static_cast<int>(size), SQLITE_TRANSIENT));
  }
  void Bind(int index, int64_t value) override {
    Note(sqlite3_bind_int64(_stmt, Index(index), value));
  }
  void BindNull(int index) override { Note(sqlite3_bind_null(_stmt, Index(index))); }
  HRESULT Step() override;
  void Reset() override {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
    _bound = SQLITE_OK;
  }
  std::string Text(int column) const override {
    const unsigned char* text = sqlite3_column_text(_stmt, column);
    int n = sqlite3_column_bytes(_stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), n) : std::string();
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(_stmt, column); }
  bool IsNull(int column) const override {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
  }
  int64_t Changes() const override;

 private:
  // The SQLite index of parameter "$index": SQLite numbers named parameters
  // in the order they first appear, which need not be theirs.
  int Index(int index) const {
    return index > 0 && static_cast<size_t>(index) < _indexes.size() && _indexes[index]
               ? _indexes[index]
               : index;
  }
  void Note(int rc) {
    if (_bound == SQLITE_OK) _bound = rc;
  }

  SqliteEngine& _engine;
  sqlite3_stmt* _stmt;
  std::vector<int> _indexes;  // by the number written after "$"
  int _bound = SQLITE_OK;     // the first failed binding since the last reset
};

// A bulk load goes first to a temporary table, one prepared insert a row,
// and then to its table in one INSERT ... SELECT: the triggers that keep
// the text index in step then run within one statement, where the index
// gathers the rows in memory, instead of writing them out at each
// statement (FTS5 writes what it holds at every statement's savepoint, as
// many small segments that it then merges). "move" is that last statement.
class SqliteRows : public QORStoreRows {
 public:
  SqliteRows(QORStoreEngine& engine, std::unique_ptr<QORStoreQuery> insert, std::string move)
      : _engine(engine), _insert(std::move(insert)), _move(std::move(move)) {}
  void Text(const std::string& text) override {
    _insert->Bind(++_column, text.data(), text.size());
  }
  void Text(const char* text) override {
    if (text)
      _insert->Bind(++_column, text, strlen(text));
    else
      _insert->BindNull(++_column);
  }
  void Int(int64_t value) override { _insert->Bind(++_column, value); }
  HRESULT EndRow() override {
    _column = 0;
    HRESULT hr = _insert->Step();
    _insert->Reset();
    return FAILED(hr) ? hr : S_OK;
  }
  HRESULT End() override {
    _insert.reset();
    QOR_RETURN_IF_FAILED(_engine.Exec(_move.c_str()));
    return _engine.Exec("DROP TABLE temp.qor_bulk_rows");
  }

 private:
  QORStoreEngine& _engine;
  std::unique_ptr<QORStoreQuery> _insert;
  std::string _move;
  int _column = 0;
};

class SqliteEngine : public QORStoreEngine {
 public:
  SqliteEngine(sqlite3* db, std::string path)
      : _db(db),
        _path(std::move(path)),
        _markPath(LongTransactionMarkPath(_path)),
        _busyTimeout(QORStoreSeconds("QOR_PLM_BUSY_TIMEOUT", kQORStoreBusyTimeout)),
        _importTimeout(QORStoreSeconds("QOR_PLM_IMPORT_TIMEOUT", kQORStoreImportTimeout)) {
    sqlite3_busy_handler(db, &SqliteEngine::OnBusy, this);
    sqlite3_extended_result_codes(db, 1);
  }
  ~SqliteEngine() override {
    EndMark();
    for (sqlite3_stmt* stmt : _control) sqlite3_finalize(stmt);
    sqlite3_close_v2(_db);  // rolls back a write transaction left open
    if (_writing) TheWriterEnds().Ended();
  }

  sqlite3* Db() const { return _db; }
  QORStoreDialect Dialect() const override { return QORStoreDialect::kSqlite; }
  const std::string& Name() const override { return _path; }
  std::string LastError() const override {
    std::string text = _path + ": " + sqlite3_errmsg(_db);
    if ((sqlite3_errcode(_db) & 0xFF) != SQLITE_BUSY) return text;
    // A write that waited its time out: say who holds the store and what to do.
    std::string holders = QORPLMStoreLockHolders(_path);
    text += holders.empty() ? ", by another connection" : ", held by " + holders;
    return text + "; try again once it is done, or let writes wait longer with " +
           (LongTransactionInProgress(_markPath) ? "QOR_PLM_IMPORT_TIMEOUT"
                                                 : "QOR_PLM_BUSY_TIMEOUT") +
           " (seconds)";
  }
  HRESULT Failure(int rc) { return QORStoreFailure(ResultFromSqlite(rc), "store " + LastError()); }

  HRESULT Prepare(const std::string& sql, std::unique_ptr<QORStoreQuery>& query) override {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return Failure(rc);
    query.reset(new SqliteQuery(*this, stmt));
    return S_OK;
  }

  HRESULT Exec(const char* sql) override {
    int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : Failure(rc);
  }

  // A long transaction is marked first: a writer that finds the store
  // locked in the moment between the lock and the mark would not know to
  // wait.
  HRESULT Begin(TransactionKind kind) override {
    if (kind == kLong) _mark = MarkLongTransaction(_markPath);
    HRESULT hr = Control(kind == kRead ? kBeginRead : kBeginWrite);
    _writing = SUCCEEDED(hr) && kind != kRead;
    if (FAILED(hr)) EndMark();
    return hr;
  }
  // A COMMIT that fails (busy) leaves the transaction open: the caller must
  // still roll it back, or every later statement would run inside it.
  HRESULT Commit() override {
    HRESULT hr = Control(kCommit);
    if (SUCCEEDED(hr)) EndWrite();
    return hr;
  }
  void Rollback() override {
    if (!sqlite3_get_autocommit(_db)) Control(kRollback);
    EndWrite();
  }

  HRESULT BeginRows(const QORStoreBulkTarget& target,
                    std::unique_ptr<QORStoreRows>& rows) override {
    // Rolled back with the transaction when the load is given up; one
    // left by a load given up inside a transaction that went on is made
    // again.
    QOR_RETURN_IF_FAILED(Exec(("DROP TABLE IF EXISTS temp.qor_bulk_rows;"
                               "CREATE TEMP TABLE qor_bulk_rows (" +
                               std::string(target.columns) + ")")
                                  .c_str()));
    std::string sql = "INSERT INTO temp.qor_bulk_rows VALUES (";
    for (int i = 1; i <= target.columnCount; ++i) sql += (i > 1 ? ", $" : "$") + std::to_string(i);
    sql += ")";
    std::unique_ptr<QORStoreQuery> insert;
    QOR_RETURN_IF_FAILED(Prepare(sql, insert));
    // In the order of the rows; "WHERE true" tells SQLite that an ON
    // CONFLICT that follows belongs to the INSERT.
    std::string move = std::string("INSERT INTO ") + target.table + " (" + target.columns +
                       ") SELECT " + target.columns +
                       " FROM temp.qor_bulk_rows WHERE true ORDER BY rowid";
    if (!target.conflict.empty()) move += " " + target.conflict;
    rows.reset(new SqliteRows(*this, std::move(insert), std::move(move)));
    return S_OK;
  }

  // The page cache, sized for the work: as large as its rows (the indexes
  // that they do not extend at the end are touched all over), between
  // SQLite's default 2 MiB and 64 MiB, which bounds the memory however large
  // the work. A cache that cannot be set leaves the default: slower, not
  // wrong. A connection that does such work is short-lived: the checkpoint
  // is left to the store's automatic one instead of forcing it (and its
  // syncs) at close; the write-ahead log keeps every commit either way.
  void ExpectWork(uint64_t bytes) override {
    const uint64_t kMinKiB = 2 * 1024, kMaxKiB = 64 * 1024;
    uint64_t kib = std::min(std::max(bytes / 1024, kMinKiB), kMaxKiB);
    Exec(("PRAGMA cache_size=-" + std::to_string(kib)).c_str());
    sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }

  int SchemaVersion() override {
    sqlite3_stmt* stmt = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return version;
  }

  HRESULT Migrate(std::string* error) override;

 private:
  void EndMark() {
    if (_mark >= 0) close(_mark);
    _mark = -1;
  }
  // The write transaction, if one was begun, is over: its lock is free.
  void EndWrite() {
    EndMark();
    if (_writing) TheWriterEnds().Ended();
    _writing = false;
  }
  // The statements that begin and end transactions, prepared once: a read
  // of the service begins and ends one per request.
  enum ControlStatement { kBeginRead, kBeginWrite, kCommit, kRollback, kControlCount };
  HRESULT Control(ControlStatement which) {
    static const char* const kSql[kControlCount] = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "COMMIT",
                                                    "ROLLBACK"};
    sqlite3_stmt*& stmt = _control[which];
    if (!stmt) {
      int rc = sqlite3_prepare_v2(_db, kSql[which], -1, &stmt, nullptr);
      if (rc != SQLITE_OK) return Failure(rc);
    }
    int rc = sqlite3_step(stmt);
    HRESULT hr = rc == SQLITE_DONE ? S_OK : Failure(rc);  // the message before the reset
    sqlite3_reset(stmt);
    return hr;
  }
  // SQLite's busy handler: waits while the store is locked by another
  // connection, up to the busy timeout, or the import timeout while a long
  // transaction holds it.
  static int OnBusy(void* self, int count);

  sqlite3* _db;
  std::string _path;
  std::string _markPath;  // the long transactions' lock file
  int _mark = -1;         // descriptor of the lock file marking our long transaction
  bool _writing = false;  // a write transaction is open
  std::chrono::milliseconds _busyTimeout;
  std::chrono::milliseconds _importTimeout;
  std::chrono::steady_clock::time_point _busySince;
  sqlite3_stmt* _control[kControlCount] = {};
};

SqliteQuery::SqliteQuery(SqliteEngine& engine, sqlite3_stmt* stmt) : _engine(engine), _stmt(stmt) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name || (name[0] != '$' && name[0] != '?')) continue;
    int number = atoi(name + 1);
    if (number <= 0) continue;
    if (static_cast<size_t>(number) >= _indexes.size()) _indexes.resize(number + 1, 0);
    _indexes[number] = i;
  }
}

HRESULT SqliteQuery::Step() {
  if (_bound != SQLITE_OK) return _engine.Failure(_bound);
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return S_OK;
  if (rc == SQLITE_DONE) return S_FALSE;
  return _engine.Failure(rc);
}

int64_t SqliteQuery::Changes() const { return sqlite3_changes64(_engine.Db()); }

int SqliteEngine::OnBusy(void* self, int count) {
  static const int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  SqliteEngine& engine = *static_cast<SqliteEngine*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) engine._busySince = now;
  auto waited = now - engine._busySince;
  if (waited >= engine._busyTimeout &&
      (waited >= engine._importTimeout || !LongTransactionInProgress(engine._markPath)))
    return 0;
  if (QORStoreBusyObserver())
    QORStoreBusyObserver()(std::chrono::duration_cast<std::chrono::milliseconds>(waited));
  const int last = sizeof kDelaysMs / sizeof *kDelaysMs - 1;
  TheWriterEnds().Wait(std::chrono::milliseconds(kDelaysMs[count < last ? count : last]));
  return 1;
}

HRESULT SqliteEngine::Migrate(std::string* error) {
  const QORStoreDialect dialect = QORStoreDialect::kSqlite;
  // A store that is up to date needs no write: opening it must not wait for
  // a writer (a long package import) that holds the store.
  if (SchemaVersion() == QORPLMSchemaVersionCount(dialect)) return S_OK;
  // Serialise concurrent first opens: the check and the migration happen in
  // one immediate transaction.
  for (;;) {
    QOR_RETURN_IF_FAILED(Begin(kShort));
    int version = SchemaVersion();
    int newest = QORPLMSchemaVersionCount(dialect);
    HRESULT hr = S_OK;
    if (version > newest) {
      if (error) *error = _path + ": written by a newer schema version";
      hr = QOR_E_STORE_VERSION;
    } else if (version < newest) {
      hr = Exec(QORPLMSchemaMigration(dialect, version + 1));
      char pragma[64];
      snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", version + 1);
      if (SUCCEEDED(hr)) hr = Exec(pragma);
    }
    if (SUCCEEDED(hr)) hr = Commit();
    if (FAILED(hr)) {
      Rollback();
      return hr;
    }
    if (version >= newest) return S_OK;
  }
}

}  // namespace

HRESULT QORStoreOpenSqlite(const std::string& path, std::unique_ptr<QORStoreEngine>& engine,
                           std::string* error) {
  std::string missing;
  if (!QORLoadServiceLibrary(QorLibrarySqlite, missing)) {
    if (error) *error = missing;
    return QORStoreFailure(QOR_E_STORE, missing);
  }
  size_t sep = path.rfind('/');
  if (sep != std::string::npos && sep > 0 && !MakeDirectories(path.substr(0, sep))) {
    if (error) *error = "cannot create the folder of " + path;
    return QORStoreFailure(QOR_E_STORE, "cannot create the folder of the store " + path);
  }
  FolderLock setup(sep == std::string::npos ? std::string(".")
                                            : path.substr(0, sep == 0 ? 1 : sep));
  std::string why;
  if (!CreateOwnerOnly(path, why)) {
    if (error) *error = "cannot create " + path + ": " + why;
    return QORStoreFailure(QOR_E_STORE, "cannot create the store " + path + ": " + why);
  }

  // SQLite's memory statistics take one mutex of the whole process on every
  // allocation, which each statement makes many of: with a connection per
  // thread, the threads would queue there. Set before SQLite's first use
  // (later, SQLite refuses the change and keeps them on: slower, not wrong).
  static std::once_flag noStatistics;
  std::call_once(noStatistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });

  // The file exists now: SQLite only opens it (and gives its -wal and -shm
  // files the same owner-only mode).
  sqlite3* db = nullptr;
  // A connection is used by one thread at a time (see QORPLMStore.h), so
  // SQLite need not lock it around every call.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (error) *error = message;
    sqlite3_close_v2(db);
    return QORStoreFailure(ResultFromSqlite(rc), "store " + message);
  }
  std::unique_ptr<SqliteEngine> opened(new SqliteEngine(db, path));
  HRESULT hr = opened->Exec("PRAGMA journal_mode=WAL");
  if (SUCCEEDED(hr)) hr = opened->Exec("PRAGMA foreign_keys=ON");
  if (SUCCEEDED(hr)) hr = opened->Exec("PRAGMA synchronous=NORMAL");
  if (SUCCEEDED(hr)) hr = opened->Migrate(error);
  if (FAILED(hr)) {
    if (error && error->empty()) *error = opened->LastError();
    return QORStoreFailure(hr, "store " + (error ? *error : opened->LastError()));
  }
  engine = std::move(opened);
  return S_OK;
}

sqlite3* QORStoreSqliteHandle(QORStoreEngine& engine) {
  return engine.Dialect() == QORStoreDialect::kSqlite ? static_cast<SqliteEngine&>(engine).Db()
                                                      : nullptr;
}

#include "store/QORPLMStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/QORPLMSchema.h"
#include "store/QORPLMStoreLocks.h"
#include "system/QORFailureReasons.h"
#include "system/QORServiceLibraries.h"
#include "system/QORSystem.h"

namespace {

// How long a connection waits for another one's write transaction, unless
// QOR_PLM_BUSY_TIMEOUT says otherwise.
const double kBusyTimeoutSeconds = 10;

// How long a connection waits in all while a long transaction (a package
// import) holds the store, unless QOR_PLM_IMPORT_TIMEOUT says otherwise: as
// long as a web client waits for an answer by default.
const double kImportTimeoutSeconds = 300;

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

// Keeps why a store call failed (SQLite's message, the store's path) as its
// reason, and gives the call's code.
HRESULT StoreFailure(HRESULT hr, const std::string& text) {
  QORFailureReasons::Record(QorFailureStore, hr, text);
  return hr;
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

// A duration in seconds from the environment (fractions allowed), or the
// fallback when unset or not a number of seconds.
std::chrono::milliseconds SecondsFromEnv(const char* name, double fallback) {
  const char* text = getenv(name);
  double seconds = fallback;
  if (text && *text) {
    char* end = nullptr;
    double given = strtod(text, &end);
    if (*end == '\0' && given >= 0 && given < 1e9) seconds = given;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

std::string QORPLMStore::DefaultPath() {
  const char* path = getenv("QOR_PLM_STORE");
  if (path && *path) return path;
  return QORHomeDirectory() + "/plm.db";
}

HRESULT QORPLMStore::ResultFromSqlite(int rc) {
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

QORPLMStore::QORPLMStore(sqlite3* db, std::string path) : _db(db), _path(std::move(path)) {}

QORPLMStore::~QORPLMStore() { sqlite3_close_v2(_db); }

HRESULT QORPLMStore::Open(const std::string& requested, std::unique_ptr<QORPLMStore>& store,
                          std::string* error) {
  std::string path = requested.empty() ? DefaultPath() : requested;
  std::string missing;
  if (!QORLoadServiceLibrary(QorLibrarySqlite, missing)) {
    if (error) *error = missing;
    return StoreFailure(QOR_E_STORE, missing);
  }
  size_t sep = path.rfind('/');
  if (sep != std::string::npos && sep > 0 && !MakeDirectories(path.substr(0, sep))) {
    if (error) *error = "cannot create the folder of " + path;
    return StoreFailure(QOR_E_STORE, "cannot create the folder of the store " + path);
  }
  FolderLock setup(sep == std::string::npos ? std::string(".")
                                            : path.substr(0, sep == 0 ? 1 : sep));
  std::string why;
  if (!CreateOwnerOnly(path, why)) {
    if (error) *error = "cannot create " + path + ": " + why;
    return StoreFailure(QOR_E_STORE, "cannot create the store " + path + ": " + why);
  }

  // The file exists now: SQLite only opens it (and gives its -wal and -shm
  // files the same owner-only mode).
  sqlite3* db = nullptr;
  // A connection is used by one thread at a time (see the header), so SQLite
  // need not lock it around every call.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (error) *error = message;
    sqlite3_close_v2(db);
    return StoreFailure(ResultFromSqlite(rc), "store " + message);
  }
  std::unique_ptr<QORPLMStore> opened(new QORPLMStore(db, path));
  opened->_markPath = LongTransactionMarkPath(path);
  opened->_busyTimeout = SecondsFromEnv("QOR_PLM_BUSY_TIMEOUT", kBusyTimeoutSeconds);
  opened->_importTimeout = SecondsFromEnv("QOR_PLM_IMPORT_TIMEOUT", kImportTimeoutSeconds);
  sqlite3_busy_handler(db, &QORPLMStore::OnBusy, opened.get());
  sqlite3_extended_result_codes(db, 1);
  HRESULT hr = opened->Exec("PRAGMA journal_mode=WAL");
  if (SUCCEEDED(hr)) hr = opened->Exec("PRAGMA foreign_keys=ON");
  if (SUCCEEDED(hr)) hr = opened->Exec("PRAGMA synchronous=NORMAL");
  if (SUCCEEDED(hr)) hr = opened->Migrate(error);
  if (FAILED(hr)) {
    if (error && error->empty()) *error = opened->LastError();
    return StoreFailure(hr, "store " + (error ? *error : opened->LastError()));
  }
  store = std::move(opened);
  return S_OK;
}

int QORPLMStore::SchemaVersion() const {
  sqlite3_stmt* stmt = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

namespace {
std::function<void(std::chrono::milliseconds)> g_busyObserver;
}  // namespace

void QORPLMStore::SetBusyObserverForTests(std::function<void(std::chrono::milliseconds)> observer) {
  g_busyObserver = std::move(observer);
}

int QORPLMStore::OnBusy(void* self, int count) {
  static const int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  QORPLMStore& store = *static_cast<QORPLMStore*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) store._busySince = now;
  auto waited = now - store._busySince;
  if (waited >= store._busyTimeout &&
      (waited >= store._importTimeout || !LongTransactionInProgress(store._markPath)))
    return 0;
  if (g_busyObserver)
    g_busyObserver(std::chrono::duration_cast<std::chrono::milliseconds>(waited));
  const int last = sizeof kDelaysMs / sizeof *kDelaysMs - 1;
  sqlite3_sleep(kDelaysMs[count < last ? count : last]);
  return 1;
}

HRESULT QORPLMStore::Migrate(std::string* error) {
  // A store that is up to date needs no write: opening it must not wait for
  // a writer (a long package import) that holds the store.
  if (SchemaVersion() == QORPLMSchemaVersionCount()) return S_OK;
  // Serialise concurrent first opens: the check and the migration happen in
  // one immediate transaction.
  for (;;) {
    Transaction tx(*this);
    QOR_RETURN_IF_FAILED(tx.Status());
    int version = SchemaVersion();
    int newest = QORPLMSchemaVersionCount();
    if (version > newest) {
      if (error) *error = _path + ": written by a newer schema version";
      return QOR_E_STORE_VERSION;
    }
    if (version == newest) return tx.Commit();
    QOR_RETURN_IF_FAILED(Exec(QORPLMSchemaMigration(version + 1)));
    char pragma[64];
    snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", version + 1);
    QOR_RETURN_IF_FAILED(Exec(pragma));
    QOR_RETURN_IF_FAILED(tx.Commit());
  }
}

std::string QORPLMStore::LastError() const {
  std::string text = _path + ": " + sqlite3_errmsg(_db);
  if ((sqlite3_errcode(_db) & 0xFF) != SQLITE_BUSY) return text;
  // A write that waited its time out: say who holds the store and what to do.
  std::string holders = QORPLMStoreLockHolders(_path);
  text += holders.empty() ? ", by another connection" : ", held by " + holders;
  return text + "; try again once it is done, or let writes wait longer with " +
         (LongTransactionInProgress(_markPath) ? "QOR_PLM_IMPORT_TIMEOUT" : "QOR_PLM_BUSY_TIMEOUT") +
         " (seconds)";
}

HRESULT QORPLMStore::Exec(const char* sql) {
  int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return StoreFailure(ResultFromSqlite(rc), "store " + LastError());
  return S_OK;
}

namespace {

// Fills "bytes" from the system's random source.
void RandomBytes(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(bytes + got, std::min<size_t>(size - got, 1 << 20), 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source: an identifier must still never repeat, so fail
      // loudly rather than hand out zeros.
      QORFatalError("no random source for a physical identifier", __FILE__, __LINE__);
    }
  }
}

std::string HexId(const unsigned char* bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

}  // namespace

std::string QORPLMStore::NewPhysicalId() {
  unsigned char bytes[16] = {};
  RandomBytes(bytes, sizeof bytes);
  return HexId(bytes);
}

std::vector<std::string> QORPLMStore::NewPhysicalIds(size_t count) {
  std::vector<unsigned char> bytes(16 * count);
  RandomBytes(bytes.data(), bytes.size());
  std::vector<std::string> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) ids.push_back(HexId(&bytes[16 * i]));
  std::sort(ids.begin(), ids.end());
  // 128 random bits repeat next to never; should they, draw one again.
  for (auto same = std::adjacent_find(ids.begin(), ids.end()); same != ids.end();
       same = std::adjacent_find(ids.begin(), ids.end())) {
    *same = NewPhysicalId();
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

// ---- Statement -------------------------------------------------------------

QORPLMStore::Statement::Statement(QORPLMStore& store, const char* sql) : _store(store) {
  _hr = ResultFromSqlite(sqlite3_prepare_v2(store._db, sql, -1, &_stmt, nullptr));
  if (FAILED(_hr)) StoreFailure(_hr, "store " + store.LastError());
}

QORPLMStore::Statement::~Statement() { sqlite3_finalize(_stmt); }

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const std::string& text) {
  if (SUCCEEDED(_hr))
    _hr = ResultFromSqlite(sqlite3_bind_text(_stmt, index, text.data(),
                                             static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const char* text, size_t size) {
  if (SUCCEEDED(_hr))
    _hr = ResultFromSqlite(
        sqlite3_bind_text(_stmt, index, text, static_cast<int>(size), SQLITE_TRANSIENT));
  return *this;
}

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const char* text) {
  if (!text) return BindNull(index);
  return Bind(index, std::string(text));
}

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, int64_t value) {
  if (SUCCEEDED(_hr)) _hr = ResultFromSqlite(sqlite3_bind_int64(_stmt, index, value));
  return *this;
}

QORPLMStore::Statement& QORPLMStore::Statement::BindNull(int index) {
  if (SUCCEEDED(_hr)) _hr = ResultFromSqlite(sqlite3_bind_null(_stmt, index));
  return *this;
}

HRESULT QORPLMStore::Statement::Step() {
  if (FAILED(_hr)) return _hr;
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return S_OK;
  if (rc == SQLITE_DONE) return S_FALSE;
  return StoreFailure(ResultFromSqlite(rc), "store " + _store.LastError());
}

HRESULT QORPLMStore::Statement::Run() {
  HRESULT hr;
  while ((hr = Step()) == S_OK) {
  }
  return FAILED(hr) ? hr : S_OK;
}

void QORPLMStore::Statement::Reset() {
  if (_stmt) {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
}

std::string QORPLMStore::Statement::ColumnText(int index) const {
  const unsigned char* text = sqlite3_column_text(_stmt, index);
  int n = sqlite3_column_bytes(_stmt, index);
  return text ? std::string(reinterpret_cast<const char*>(text), n) : std::string();
}

int64_t QORPLMStore::Statement::ColumnInt(int index) const {
  return sqlite3_column_int64(_stmt, index);
}

bool QORPLMStore::Statement::ColumnIsNull(int index) const {
  return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

// ---- Transaction -----------------------------------------------------------

// The mark comes first: a writer that finds the store locked in the moment
// between the lock and the mark would not know to wait.
QORPLMStore::Transaction::Transaction(QORPLMStore& store, Length length)
    : _store(store),
      _mark(length == kLong ? MarkLongTransaction(store._markPath) : -1),
      _hr(store.Exec("BEGIN IMMEDIATE")) {
  if (FAILED(_hr)) EndMark();
}

QORPLMStore::Transaction::~Transaction() {
  if (SUCCEEDED(_hr) && !_done) _store.Exec("ROLLBACK");
  EndMark();
}

void QORPLMStore::Transaction::EndMark() {
  if (_mark >= 0) close(_mark);
  _mark = -1;
}

HRESULT QORPLMStore::Transaction::Commit() {
  if (FAILED(_hr)) return _hr;
  // A COMMIT that fails (busy) leaves the transaction open: the destructor
  // must still roll it back, or every later statement would run inside it.
  HRESULT hr = _store.Exec("COMMIT");
  if (SUCCEEDED(hr)) {
    _done = true;
    EndMark();
  }
  return hr;
}

// ---- ReadTransaction -------------------------------------------------------

QORPLMStore::ReadTransaction::ReadTransaction(QORPLMStore& store)
    : _store(store), _hr(store.Exec("BEGIN DEFERRED")) {}

QORPLMStore::ReadTransaction::~ReadTransaction() {
  if (SUCCEEDED(_hr)) _store.Exec("COMMIT");
}

/*
 * Opens a store on SQLite or PostgreSQL, chosen from the form of its name, and passes queries and
 * transactions on to the engine behind it. SQL is written once with "?" parameters, and Statement
 * renumbers them when the engine is PostgreSQL. Preparation and begin failures are kept in the
 * object and come back from its later calls, so callers can chain binds and check once.
 * Transactions roll back in their destructors unless a commit succeeded. The file also draws the
 * random physical identifiers and reads time settings from the environment.
 */
#include "store/QORPLMStore.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/QORPLMSchema.h"
#include "store/QORStoreEngine.h"
#include "store/QORStoreSettings.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

// Hands "hr" back so that a caller can record the reason and return in one statement.
HRESULT QORStoreFailure(HRESULT hr, const std::string& text) {
  QORFailureReasons::Record(QorFailureStore, hr, text);
  return hr;
}

// Reads a duration in seconds from the environment variable "name": "2.5" gives 2500 ms. Unset or
// empty text gives the fallback.
std::chrono::milliseconds QORStoreSeconds(const char* name, double fallback) {
  const char* text = getenv(name);
  double seconds = fallback;
  if (text && *text) {
    char* end = nullptr;
    double given = strtod(text, &end);
    // The whole text must be a number, so "5s" falls back, as do negative values and NaN. The
    // upper bound also shuts out infinity and keeps the product with 1000 well within int64_t.
    if (*end == '\0' && given >= 0 && given < 1e9) seconds = given;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// An empty QOR_PLM_STORE counts as unset.
std::string QORPLMStore::DefaultName() {
  const char* name = getenv("QOR_PLM_STORE");
  if (name && *name) return name;
  return QORHomeDirectory() + "/plm.db";
}

// Tells a server's name from a file's by its form alone; nothing is opened. "host=db port=5" is a
// server, since a lower-case keyword is followed by "=". "plm.db" is a file, since the keyword
// stops at the dot, and so is "/data/plm.db", which starts with no letter.
bool QORPLMStore::NamesADatabaseServer(const std::string& name) {
  if (name.rfind("postgresql://", 0) == 0 || name.rfind("postgres://", 0) == 0) return true;
  // A connection string: "keyword = value ...".
  size_t i = name.find_first_not_of(" \t");
  if (i == std::string::npos || !(islower(static_cast<unsigned char>(name[i])))) return false;
  while (i < name.size() && (islower(static_cast<unsigned char>(name[i])) || name[i] == '_')) ++i;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
  return i < name.size() && name[i] == '=';
}

std::string QORPLMStore::ShownName(const std::string& name) {
  return NamesADatabaseServer(name) ? QORStorePostgresShownName(name) : name;
}

QORPLMStore::QORPLMStore(std::unique_ptr<QORStoreEngine> engine) : _engine(std::move(engine)) {}

// The statements go before their connection.
QORPLMStore::~QORPLMStore() { _prepared.clear(); }

// An empty "requested" means the default name. "store" is replaced only after the engine has
// opened, so a failure leaves it as it was.
HRESULT QORPLMStore::Open(const std::string& requested, std::unique_ptr<QORPLMStore>& store,
                          std::string* error) {
  std::string name = requested.empty() ? DefaultName() : requested;
  std::unique_ptr<QORStoreEngine> engine;
  HRESULT hr = NamesADatabaseServer(name) ? QORStoreOpenPostgres(name, engine, error)
                                          : QORStoreOpenSqlite(name, engine, error);
  if (FAILED(hr)) return hr;
  store.reset(new QORPLMStore(std::move(engine)));
  return S_OK;
}

const std::string& QORPLMStore::Name() const { return _engine->Name(); }

QORStoreDialect QORPLMStore::Dialect() const { return _engine->Dialect(); }

namespace {
// One observer serves every store in the process; setting another replaces it.
std::function<void(std::chrono::milliseconds)> g_busyObserver;
}  // namespace

void QORPLMStore::SetBusyObserverForTests(std::function<void(std::chrono::milliseconds)> observer) {
  g_busyObserver = std::move(observer);
}

const std::function<void(std::chrono::milliseconds)>& QORStoreBusyObserver() {
  return g_busyObserver;
}

int QORPLMStore::SchemaVersion() const { return _engine->SchemaVersion(); }

std::string QORPLMStore::LastError() const { return _engine->LastError(); }

HRESULT QORPLMStore::Exec(const char* sql) { return _engine->Exec(sql); }

sqlite3* QORPLMStore::SqliteHandle() const { return QORStoreSqliteHandle(*_engine); }

// Keeps one query per SQL text, owned by the store, so callers must not delete it. Asking again
// for the same text resets and returns the same object, which ends whatever its former user was
// reading. The text goes to the engine as written, without the renumbering that Statement does.
HRESULT QORPLMStore::Prepared(const std::string& sql, QORStoreQuery*& query) {
  auto found = _prepared.find(sql);
  if (found == _prepared.end()) {
    std::unique_ptr<QORStoreQuery> fresh;
    QOR_RETURN_IF_FAILED(_engine->Prepare(sql, fresh));
    found = _prepared.emplace(sql, std::move(fresh)).first;
  } else {
    found->second->Reset();
  }
  query = found->second.get();
  return S_OK;
}

namespace {

// Fills "bytes" from the system's random source.
void RandomBytes(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may give fewer bytes than asked, or be interrupted by a signal; the loop carries
    // on from "got" until the buffer is full.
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

// Writes 16 bytes as 32 upper-case digits, high half first: 0xA7 becomes "A7".
std::string HexId(const unsigned char* bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

// "sql" with its "?" parameters written "$1", "$2", ... and its "?N" ones
// "$N", as PostgreSQL reads them; quoted texts and names are left as they
// are.
std::string NumberedParameters(const char* sql) {
  std::string out;
  int number = 0;
  // Holds the quote character that is open, or 0. A doubled quote inside a text closes and reopens
  // it at once, so the state stays right after it.
  char quote = 0;
  for (const char* p = sql; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
    } else if (*p == '?' && isdigit(static_cast<unsigned char>(p[1]))) {
      // Only the "?" is replaced here; the digits follow as ordinary characters. Such a parameter
      // does not advance "number", which counts plain "?" alone: "a = ? AND b = ?" becomes "a = $1
      // AND b = $2".
      out += '$';  // "?3" is "$3"
      continue;
    } else if (*p == '?') {
      out += "$" + std::to_string(++number);
      continue;
    }
    out += *p;
  }
  return out;
}

}  // namespace

std::string QORPLMStore::NewPhysicalId() {
  unsigned char bytes[16] = {};
  RandomBytes(bytes, sizeof bytes);
  return HexId(bytes);
}

// Draws the bytes for all identifiers together and returns them distinct and in increasing order,
// the order in which a lookup reads each page of a SQLite store once.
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
    // The new draw can belong anywhere in the list, and adjacent_find sees only neighbours, so the
    // list is sorted before the next look.
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

// ---- Statement -------------------------------------------------------------

QORPLMStore::Statement::Statement(QORPLMStore& store, const char* sql) {
  std::string text =
      store.Dialect() == QORStoreDialect::kPostgres ? NumberedParameters(sql) : std::string(sql);
  // When no query comes of this, the binds do nothing and Step returns the failure kept in _hr.
  _hr = store._engine->Prepare(text, _query);
}

QORPLMStore::Statement::~Statement() = default;

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const std::string& text) {
  return Bind(index, text.data(), text.size());
}

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const char* text, size_t size) {
  if (_query) _query->Bind(index, text, size);
  return *this;
}

// A null pointer binds SQL NULL, whereas an empty text stays a text; the test must come before
// strlen.
QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, const char* text) {
  if (!text) return BindNull(index);
  return Bind(index, text, strlen(text));
}

QORPLMStore::Statement& QORPLMStore::Statement::Bind(int index, int64_t value) {
  if (_query) _query->Bind(index, value);
  return *this;
}

QORPLMStore::Statement& QORPLMStore::Statement::BindNull(int index) {
  if (_query) _query->BindNull(index);
  return *this;
}

HRESULT QORPLMStore::Statement::Step() { return _query ? _query->Step() : _hr; }

// Steps to the end and drops any rows on the way. The code that ends the loop without being a
// failure is turned into S_OK.
HRESULT QORPLMStore::Statement::Run() {
  HRESULT hr;
  while ((hr = Step()) == S_OK) {
  }
  return FAILED(hr) ? hr : S_OK;
}

void QORPLMStore::Statement::Reset() {
  if (_query) _query->Reset();
}

// The column readers use _query without a test, so call them only after Step has returned S_OK for
// a row.
std::string QORPLMStore::Statement::ColumnText(int index) const { return _query->Text(index); }

int64_t QORPLMStore::Statement::ColumnInt(int index) const { return _query->Int(index); }

bool QORPLMStore::Statement::ColumnIsNull(int index) const { return _query->IsNull(index); }

// ---- Transactions ----------------------------------------------------------

QORPLMStore::Transaction::Transaction(QORPLMStore& store, Length length)
    : _store(store),
      _hr(store._engine->Begin(length == kLong ? QORStoreEngine::kLong : QORStoreEngine::kShort)) {}

// Rolls back only what was begun. A Commit that failed leaves _done false, so it is rolled back
// here too.
QORPLMStore::Transaction::~Transaction() {
  if (SUCCEEDED(_hr) && !_done) _store._engine->Rollback();
}

HRESULT QORPLMStore::Transaction::Commit() {
  if (FAILED(_hr)) return _hr;
  HRESULT hr = _store._engine->Commit();
  if (SUCCEEDED(hr)) _done = true;
  return hr;
}

QORPLMStore::ReadTransaction::ReadTransaction(QORPLMStore& store)
    : _store(store), _hr(store._engine->Begin(QORStoreEngine::kRead)) {}

// A read has nothing to commit, so rolling back is how its snapshot ends.
QORPLMStore::ReadTransaction::~ReadTransaction() {
  if (SUCCEEDED(_hr)) _store._engine->Rollback();
}

// ---- QORStoreUse -----------------------------------------------------------

HRESULT QORStoreUse::Run() {
  // Steps once only, unlike Statement::Run, so it suits statements whose rows nobody reads; any
  // code that is not a failure becomes S_OK.
  HRESULT hr = _query->Step();
  return FAILED(hr) ? hr : S_OK;
}

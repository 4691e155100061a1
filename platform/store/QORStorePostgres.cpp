// The store on PostgreSQL: one database shared by the machines of a team.
//
// Every statement runs with a deadline on the client's side as well as the
// server's timeouts, so that a server that is gone or cut off fails the
// operation in bounded time: the connection's TCP keepalives and user
// timeout notice a silent network, and the deadline covers what they
// cannot. A connection found lost before an operation (the server
// restarted) is made again; one lost during an operation fails it, and the
// next operation connects again.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "store/QORPLMSchema.h"
#include "store/QORStoreEngine.h"
#include "store/QORStoreSettings.h"
#include "system/QORServiceLibraries.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lock that serialises schema upgrades of one database (any number; it
// is the store's own). It is taken before the upgrade's transaction begins,
// so that the transaction sees the tables that the holder before made.
const char kMigrationLock[] = "SELECT pg_advisory_lock(7364512030)";
const char kMigrationUnlock[] = "SELECT pg_advisory_unlock(7364512030)";

const char kPasswordFileHint[] =
    "put the password in the password file instead (~/.pgpass, or the file that PGPASSFILE "
    "names, mode 0600), or log in by peer or certificate";

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct Options {
  std::map<std::string, std::string> given;  // the name's keywords with a value
};

// Reads "name" (a URI or a connection string) as libpq does. False with the
// reason when it cannot be read or holds a password; the reason never
// repeats the name, which may hold a secret.
bool ParseName(const std::string& name, Options& options, std::string& why) {
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(name.c_str(), &message);
  if (!parsed) {
    why = std::string("the store's URL or connection string cannot be read") +
          (message ? std::string(": ") + message : std::string());
    while (!why.empty() && why.back() == '\n') why.pop_back();
    PQfreemem(message);
    return false;
  }
  for (PQconninfoOption* o = parsed; o->keyword; ++o)
    if (o->val && *o->val) options.given[o->keyword] = o->val;
  PQconninfoFree(parsed);
  // A password, or the passphrase of the client's key.
  if (options.given.count("password") || options.given.count("sslpassword")) {
    why =
        std::string("the store's URL or connection string holds a password: ") + kPasswordFileHint;
    return false;
  }
  return true;
}

// The store's name for people: user, server and database, no secret.
std::string DisplayName(const Options& options) {
  auto get = [&](const char* key) {
    auto it = options.given.find(key);
    return it == options.given.end() ? std::string() : it->second;
  };
  std::string host = get("host").empty() ? get("hostaddr") : get("host");
  std::string shown = "postgresql://";
  if (!get("user").empty()) shown += get("user") + "@";
  shown += host;
  if (!get("port").empty()) shown += ":" + get("port");
  shown += "/" + get("dbname");
  return shown;
}

int64_t Millis(std::chrono::milliseconds ms) { return static_cast<int64_t>(ms.count()); }

std::string SqlState(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// The result code of a failed statement, from its SQLSTATE.
HRESULT ResultFromState(const std::string& state) {
  if (state.compare(0, 2, "23") == 0) return QOR_E_STORE_CONSTRAINT;
  if (state == "55P03" || state == "40001" || state == "40P01" || state == "57014")
    return QOR_E_STORE_BUSY;
  if (state.compare(0, 2, "08") == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
      state == "25P03")
    return QOR_E_STORE_UNAVAILABLE;
  return QOR_E_STORE;
}

void IgnoreNotice(void*, const char*) {}

class PostgresEngine;

class PostgresQuery : public QORStoreQuery {
 public:
  PostgresQuery(PostgresEngine& engine, std::string sql, std::string name, uint64_t generation)
      : _engine(engine), _sql(std::move(sql)), _name(std::move(name)), _generation(generation) {}

  void Bind(int index, const char* text, size_t size) override {
    if (memchr(text, 0, size)) _badText = true;
    Slot(index).assign(text, size);
    _null[index - 1] = false;
  }
  void Bind(int index, int64_t value) override {
    Slot(index) = std::to_string(value);
    _null[index - 1] = false;
  }
  void BindNull(int index) override {
    Slot(index).clear();
    _null[index - 1] = true;
  }
  HRESULT Step() override;
  void Reset() override {
    _result.reset();
    _row = -1;
    _values.clear();
    _null.clear();
    _badText = false;
  }
  std::string Text(int column) const override {
    return std::string(PQgetvalue(_result.get(), _row, column),
                       PQgetlength(_result.get(), _row, column));
  }
  int64_t Int(int column) const override {
    return strtoll(PQgetvalue(_result.get(), _row, column), nullptr, 10);
  }
  bool IsNull(int column) const override { return PQgetisnull(_result.get(), _row, column); }
  int64_t Changes() const override { return _changes; }

 private:
  std::string& Slot(int index) {
    if (static_cast<size_t>(index) > _values.size()) {
      _values.resize(index);
      _null.resize(index, true);
    }
    return _values[index - 1];
  }

  PostgresEngine& _engine;
  std::string _sql;
  std::string _name;     // of the prepared statement on the server
  uint64_t _generation;  // of the connection it was prepared on
  std::vector<std::string> _values;
  std::vector<bool> _null;
  bool _badText = false;
  Result _result;
  int _row = -1;  // -1 before the run
  int64_t _changes = 0;
};

class PostgresRows;

class PostgresEngine : public QORStoreEngine {
 public:
  PostgresEngine(Options options, std::string name)
      : _options(std::move(options)),
        _name(std::move(name)),
        _busyTimeout(QORStoreSeconds("QOR_PLM_BUSY_TIMEOUT", kQORStoreBusyTimeout)),
        _importTimeout(QORStoreSeconds("QOR_PLM_IMPORT_TIMEOUT", kQORStoreImportTimeout)),
        _statementTimeout(QORStoreSeconds("QOR_PLM_STATEMENT_TIMEOUT", kQORStoreStatementTimeout)),
        _connectTimeout(QORStoreSeconds("QOR_PLM_CONNECT_TIMEOUT", kQORStoreConnectTimeout)),
        _networkTimeout(QORStoreSeconds("QOR_PLM_NETWORK_TIMEOUT", kQORStoreNetworkTimeout)) {}
  ~PostgresEngine() override {
    if (_conn) PQfinish(_conn);
  }

  QORStoreDialect Dialect() const override { return QORStoreDialect::kPostgres; }
  const std::string& Name() const override { return _name; }
  std::string LastError() const override { return _name + ": " + _lastError; }

  HRESULT Connect();

  // Prepared on the server at once, so that a statement that does not
  // compile fails here; again on each new connection (RunPrepared).
  HRESULT Prepare(const std::string& sql, std::unique_ptr<QORStoreQuery>& query) override {
    std::string name = "qor_" + std::to_string(++_statements);
    uint64_t generation = 0;
    QOR_RETURN_IF_FAILED(PrepareOnServer(name, sql, generation));
    query.reset(new PostgresQuery(*this, sql, name, generation));
    return S_OK;
  }

  HRESULT Exec(const char* sql) override {
    Result result;
    return Run([&] { return PQsendQuery(_conn, sql); }, result);
  }

  // One transaction at a time, as on SQLite: PostgreSQL would only warn of
  // a second BEGIN, and the inner one's end would end the outer one.
  HRESULT Begin(TransactionKind kind) override {
    if (_inTransaction) return Fail(QOR_E_STORE, "a transaction is open already");
    std::string sql = kind == kRead    ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                      : kind == kShort ? "BEGIN"
                                       : "BEGIN; SET LOCAL lock_timeout = " +
                                             std::to_string(Millis(_importTimeout));
    HRESULT hr = Exec(sql.c_str());
    if (SUCCEEDED(hr)) _inTransaction = true;
    return hr;
  }
  // A COMMIT that fails ends the transaction all the same (PostgreSQL rolls
  // it back).
  HRESULT Commit() override {
    HRESULT hr = Exec("COMMIT");
    _inTransaction = false;
    return hr;
  }
  void Rollback() override {
    if (_conn && PQstatus(_conn) == CONNECTION_OK && PQtransactionStatus(_conn) != PQTRANS_IDLE)
      Exec("ROLLBACK");
    _inTransaction = false;
  }

  HRESULT BeginRows(const QORStoreBulkTarget& target, std::unique_ptr<QORStoreRows>& rows) override;
  void ExpectWork(uint64_t) override {}

  int SchemaVersion() override;
  HRESULT Migrate(std::string* error) override;

  // Sends with "send" and waits for its results, the last of which goes to
  // "result". Connects again first when the connection was found lost
  // outside a transaction. Returns S_OK or a store failure code (recorded).
  template <typename Send>
  HRESULT Run(Send send, Result& result, ExecStatusType expected = PGRES_COMMAND_OK);
  // Prepares "sql" as "name" on the connection, whose generation goes to
  // "generation".
  HRESULT PrepareOnServer(const std::string& name, const std::string& sql, uint64_t& generation);
  // The same for a statement prepared by a PostgresQuery.
  HRESULT RunPrepared(const std::string& name, const std::string& sql, uint64_t& generation,
                      const std::vector<std::string>& values, const std::vector<bool>& nulls,
                      Result& result);
  // Fails with "text" as the reason (the store's name put before it).
  HRESULT Fail(HRESULT hr, const std::string& text) {
    _lastError = text;
    return QORStoreFailure(hr, "store " + LastError());
  }
  PGconn* Conn() { return _conn; }
  // Waits for the results of what was sent, the last of which goes to
  // "result" (see Run).
  HRESULT Collect(Result& result, ExecStatusType expected = PGRES_COMMAND_OK);
  HRESULT FailFromConnection(const char* what);

 private:
  HRESULT EnsureConnected();
  HRESULT SetUpSession();
  // Waits until a whole result is in.
  HRESULT Await();
  HRESULT FailFromResult(const PGresult* result);
  std::chrono::milliseconds Deadline() const {
    return std::max({_statementTimeout, _importTimeout, _busyTimeout}) + _networkTimeout;
  }

  Options _options;
  std::string _name;
  std::chrono::milliseconds _busyTimeout, _importTimeout, _statementTimeout, _connectTimeout,
      _networkTimeout;
  PGconn* _conn = nullptr;
  uint64_t _generation = 0;  // of the connection: one more at each connect
  uint64_t _statements = 0;
  uint64_t _bulks = 0;
  bool _inTransaction = false;  // between a Begin and its end, whatever the connection did
  std::string _lastError;

  friend class PostgresRows;
};

// ---- Connection ------------------------------------------------------------

HRESULT PostgresEngine::Connect() {
  // What the name gives wins; the settings fill in the rest.
  std::map<std::string, std::string> values = _options.given;
  auto fill = [&](const char* key, const std::string& value) { values.emplace(key, value); };
  int64_t connectSeconds = std::max<int64_t>(1, (Millis(_connectTimeout) + 999) / 1000);
  int64_t networkSeconds = std::max<int64_t>(1, Millis(_networkTimeout) / 1000);
  fill("connect_timeout", std::to_string(connectSeconds));
  fill("keepalives", "1");
  fill("keepalives_idle", std::to_string(std::max<int64_t>(1, networkSeconds / 3)));
  fill("keepalives_interval", std::to_string(std::max<int64_t>(1, networkSeconds / 6)));
  fill("keepalives_count", "4");
  fill("tcp_user_timeout", std::to_string(Millis(_networkTimeout)));
  // The server's views of its sessions say which program and process holds
  // each (PGAPPNAME or the name's application_name say otherwise).
  fill("fallback_application_name",
       std::string(program_invocation_short_name) + " " + std::to_string(getpid()));
  values["client_encoding"] = "UTF8";
  std::vector<const char*> keys, vals;
  for (const auto& kv : values) {
    keys.push_back(kv.first.c_str());
    vals.push_back(kv.second.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  if (_conn) PQfinish(_conn);
  _conn = PQconnectdbParams(keys.data(), vals.data(), 0);
  ++_generation;
  if (!_conn || PQstatus(_conn) != CONNECTION_OK) return FailFromConnection("cannot connect");
  PQsetNoticeProcessor(_conn, IgnoreNotice, nullptr);
  return SetUpSession();
}

// The server's side of the timeouts: how long a statement waits for a lock
// (a long transaction raises it for itself) and runs, and how soon the
// server gives up on a client that went silent in a transaction.
HRESULT PostgresEngine::SetUpSession() {
  int64_t network = Millis(_networkTimeout);
  std::string sql =
      "SET lock_timeout = " + std::to_string(Millis(_busyTimeout)) +
      "; SET statement_timeout = " + std::to_string(Millis(_statementTimeout)) +
      "; SET idle_in_transaction_session_timeout = " + std::to_string(network) +
      "; SET tcp_keepalives_idle = " + std::to_string(std::max<int64_t>(1, network / 3000)) +
      "; SET tcp_keepalives_interval = " + std::to_string(std::max<int64_t>(1, network / 6000)) +
      "; SET tcp_keepalives_count = 4; SET client_connection_check_interval = " +
      std::to_string(std::max<int64_t>(1000, network / 3)) + "; SET client_min_messages = warning";
  Result result;
  return Run([&] { return PQsendQuery(_conn, sql.c_str()); }, result);
}

HRESULT PostgresEngine::FailFromConnection(const char* what) {
  std::string message = _conn ? PQerrorMessage(_conn) : "the connection is closed";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  for (char& c : message)
    if (c == '\n') c = ' ';
  if (message.find("no password supplied") != std::string::npos ||
      message.find("password authentication failed") != std::string::npos)
    message += " (" + std::string(kPasswordFileHint) + ")";
  if (_conn) {
    PQfinish(_conn);
    _conn = nullptr;
  }
  return Fail(QOR_E_STORE_UNAVAILABLE, std::string(what) + ": " + message);
}

HRESULT PostgresEngine::FailFromResult(const PGresult* result) {
  if (!_conn || PQstatus(_conn) != CONNECTION_OK) return FailFromConnection("connection lost");
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(_conn);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  for (char& c : message)
    if (c == '\n') c = ' ';
  return Fail(ResultFromState(SqlState(result)), message);
}

// Outside a transaction, a connection that the server closed since the last
// operation (a restart) is made again: the operation at hand runs on the
// new one. Inside a transaction the loss fails every statement until the
// transaction's end, since the transaction went with the connection.
HRESULT PostgresEngine::EnsureConnected() {
  // What the server sent while the connection was idle: a message that it
  // ends the session, and the end itself.
  for (int i = 0; i < 8 && _conn && PQstatus(_conn) == CONNECTION_OK &&
                  PQtransactionStatus(_conn) == PQTRANS_IDLE;
       ++i) {
    pollfd p = {PQsocket(_conn), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !PQconsumeInput(_conn)) break;
  }
  if (_conn && PQstatus(_conn) == CONNECTION_OK) return S_OK;
  if (_inTransaction)
    return Fail(QOR_E_STORE_UNAVAILABLE, "the connection was lost in the middle of a transaction");
  return Connect();
}

// Sending blocks until the bytes are out (bounded by the TCP user timeout);
// the answer is waited for here, up to the deadline.
HRESULT PostgresEngine::Await() {
  Clock::time_point deadline = Clock::now() + Deadline();
  while (PQisBusy(_conn)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      PQfinish(_conn);
      _conn = nullptr;
      return Fail(QOR_E_STORE_UNAVAILABLE, "the server gave no answer in " +
                                               std::to_string(Millis(Deadline()) / 1000) +
                                               " s; the connection is given up");
    }
    pollfd p = {PQsocket(_conn), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return FailFromConnection("connection lost");
    if (ready > 0 && !PQconsumeInput(_conn)) return FailFromConnection("connection lost");
  }
  return S_OK;
}

template <typename Send>
HRESULT PostgresEngine::Run(Send send, Result& result, ExecStatusType expected) {
  QOR_RETURN_IF_FAILED(EnsureConnected());
  if (!send()) return FailFromConnection("cannot send");
  return Collect(result, expected);
}

HRESULT PostgresEngine::Collect(Result& result, ExecStatusType expected) {
  QOR_RETURN_IF_FAILED(Await());
  // A statement of several parts gives a result for each; the first failure
  // or the last result counts.
  Result last;
  while (PGresult* next = PQgetResult(_conn)) {
    if (PQresultStatus(next) == PGRES_COPY_IN) {  // the caller feeds it
      result.reset(next);
      return S_OK;
    }
    if (!last || PQresultStatus(last.get()) == PGRES_COMMAND_OK ||
        PQresultStatus(last.get()) == PGRES_TUPLES_OK)
      last.reset(next);
    else
      PQclear(next);
    QOR_RETURN_IF_FAILED(Await());
  }
  ExecStatusType status = last ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != expected)
    return FailFromResult(last.get());
  result = std::move(last);
  return S_OK;
}

HRESULT PostgresEngine::PrepareOnServer(const std::string& name, const std::string& sql,
                                        uint64_t& generation) {
  Result prepared;
  QOR_RETURN_IF_FAILED(
      Run([&] { return PQsendPrepare(_conn, name.c_str(), sql.c_str(), 0, nullptr); }, prepared));
  generation = _generation;
  return S_OK;
}

HRESULT PostgresEngine::RunPrepared(const std::string& name, const std::string& sql,
                                    uint64_t& generation, const std::vector<std::string>& values,
                                    const std::vector<bool>& nulls, Result& result) {
  QOR_RETURN_IF_FAILED(EnsureConnected());
  // Prepared once per connection: again on a new one.
  if (generation != _generation) QOR_RETURN_IF_FAILED(PrepareOnServer(name, sql, generation));
  std::vector<const char*> params(values.size());
  for (size_t i = 0; i < values.size(); ++i) params[i] = nulls[i] ? nullptr : values[i].c_str();
  return Run(
      [&] {
        return PQsendQueryPrepared(_conn, name.c_str(), static_cast<int>(params.size()),
                                   params.data(), nullptr, nullptr, 0);
      },
      result);
}

HRESULT PostgresQuery::Step() {
  if (_row < 0) {
    if (_badText)
      return _engine.Fail(QOR_E_STORE, "a text holds a NUL character, which the store cannot keep");
    Result result;
    QOR_RETURN_IF_FAILED(_engine.RunPrepared(_name, _sql, _generation, _values, _null, result));
    _result = std::move(result);
    const char* changed = PQcmdTuples(_result.get());
    _changes = changed && *changed ? strtoll(changed, nullptr, 10) : 0;
  }
  ++_row;
  return _row < PQntuples(_result.get()) ? S_OK : S_FALSE;
}

// ---- Bulk loads ------------------------------------------------------------

// Rows sent with COPY in its text format; rows that merge into existing
// ones go to a temporary table first, and from there with the merge clause.
class PostgresRows : public QORStoreRows {
 public:
  PostgresRows(PostgresEngine& engine, std::string merge)
      : _engine(engine), _merge(std::move(merge)) {}
  // A load given up before its end: the server ends the COPY with a
  // failure, which leaves the transaction to roll back.
  ~PostgresRows() override {
    if (_ended || !_engine.Conn()) return;
    // Quietly: the reason of the failure that gave it up stays the last.
    if (PQputCopyEnd(_engine.Conn(), "the import was given up") == 1)
      while (PGresult* result = PQgetResult(_engine.Conn())) PQclear(result);
  }

  void Text(const std::string& text) override { Field(text.data(), text.size()); }
  void Text(const char* text) override {
    if (text)
      Field(text, strlen(text));
    else
      Separate() += "\\N";
  }
  void Int(int64_t value) override { Separate() += std::to_string(value); }
  HRESULT EndRow() override {
    _buffer += '\n';
    _first = true;
    if (_bad)
      return _engine.Fail(QOR_E_STORE, "a text holds a NUL character, which the store cannot keep");
    return _buffer.size() >= kFlushAt ? Flush() : S_OK;
  }
  HRESULT End() override {
    _ended = true;
    QOR_RETURN_IF_FAILED(Flush());
    if (PQputCopyEnd(_engine.Conn(), nullptr) != 1)
      return _engine.FailFromConnection("connection lost");
    Result result;
    QOR_RETURN_IF_FAILED(_engine.Collect(result));
    if (_merge.empty()) return S_OK;
    return _engine.Exec(_merge.c_str());
  }

 private:
  static constexpr size_t kFlushAt = 1 << 18;

  std::string& Separate() {
    if (!_first) _buffer += '\t';
    _first = false;
    return _buffer;
  }
  void Field(const char* text, size_t size) {
    std::string& out = Separate();
    for (size_t i = 0; i < size; ++i) {
      char c = text[i];
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\0':
          _bad = true;
          break;
        default:
          out += c;
      }
    }
  }
  HRESULT Flush() {
    if (_buffer.empty()) return S_OK;
    if (PQputCopyData(_engine.Conn(), _buffer.data(), static_cast<int>(_buffer.size())) != 1)
      return _engine.FailFromConnection("connection lost");
    _buffer.clear();
    return S_OK;
  }

  PostgresEngine& _engine;
  std::string _merge;  // the statement that merges the temporary table, if any
  std::string _buffer;
  bool _first = true;
  bool _bad = false;
  bool _ended = false;
};

HRESULT PostgresEngine::BeginRows(const QORStoreBulkTarget& target,
                                  std::unique_ptr<QORStoreRows>& rows) {
  std::string into = target.table;
  std::string merge;
  if (!target.conflict.empty()) {
    into = "qor_bulk_" + std::to_string(++_bulks);
    // Only the columns given, without the table's constraints: the merge
    // into the table checks those, and fills in the rest.
    std::string create = "CREATE TEMPORARY TABLE " + into + " ON COMMIT DROP AS SELECT " +
                         target.columns + " FROM " + target.table + " WITH NO DATA";
    QOR_RETURN_IF_FAILED(Exec(create.c_str()));
    merge = std::string("INSERT INTO ") + target.table + " (" + target.columns + ") SELECT " +
            target.columns + " FROM " + into + " " + target.conflict;
  }
  std::string copy = "COPY " + into + " (" + target.columns + ") FROM STDIN";
  Result result;
  QOR_RETURN_IF_FAILED(
      Run([&] { return PQsendQuery(_conn, copy.c_str()); }, result, PGRES_COPY_IN));
  if (!result || PQresultStatus(result.get()) != PGRES_COPY_IN) return FailFromResult(result.get());
  rows.reset(new PostgresRows(*this, merge));
  return S_OK;
}

// ---- Schema ----------------------------------------------------------------

int PostgresEngine::SchemaVersion() {
  Result result;
  if (FAILED(Run([&] { return PQsendQuery(_conn, "SELECT to_regclass('qor_schema') IS NOT NULL"); },
                 result)) ||
      PQntuples(result.get()) != 1)
    return -1;
  if (strcmp(PQgetvalue(result.get(), 0, 0), "t") != 0) return 0;
  if (FAILED(Run([&] { return PQsendQuery(_conn, "SELECT version FROM qor_schema"); }, result)) ||
      PQntuples(result.get()) != 1)
    return -1;
  return atoi(PQgetvalue(result.get(), 0, 0));
}

HRESULT PostgresEngine::Migrate(std::string* error) {
  const QORStoreDialect dialect = QORStoreDialect::kPostgres;
  const int newest = QORPLMSchemaVersionCount(dialect);
  int version = SchemaVersion();
  if (version < 0) return QORStoreFailure(QOR_E_STORE, "store " + LastError());
  // A store that is up to date needs no write, and no right to change it.
  if (version == newest) return S_OK;
  if (version > newest) {
    if (error) *error = _name + ": written by a newer schema version";
    return QOR_E_STORE_VERSION;
  }
  // The check and the upgrade happen in one transaction under the upgrade
  // lock, so that processes that open a fresh store together upgrade it once.
  QOR_RETURN_IF_FAILED(Exec(kMigrationLock));
  HRESULT hr = Begin(kShort);
  if (SUCCEEDED(hr)) {
    version = SchemaVersion();
    if (version < 0) hr = QORStoreFailure(QOR_E_STORE, "store " + LastError());
  }
  for (int next = version + 1; SUCCEEDED(hr) && next <= newest; ++next) {
    hr = Exec(QORPLMSchemaMigration(dialect, next));
    std::string mark = "UPDATE qor_schema SET version = " + std::to_string(next);
    if (SUCCEEDED(hr)) hr = Exec(mark.c_str());
  }
  if (SUCCEEDED(hr)) hr = Commit();
  std::string why = LastError();
  if (FAILED(hr)) Rollback();
  Exec(kMigrationUnlock);
  if (FAILED(hr)) {
    if (error)
      *error = why + " (the store's schema is at version " + std::to_string(version) +
               " and this program needs version " + std::to_string(newest) +
               ": open it once with the role that owns its tables)";
  }
  return hr;
}

}  // namespace

HRESULT QORStoreOpenPostgres(const std::string& name, std::unique_ptr<QORStoreEngine>& engine,
                             std::string* error) {
  std::string why;
  if (!QORLoadServiceLibrary(QorLibraryPq, why)) {
    if (error) *error = why;
    return QORStoreFailure(QOR_E_STORE, why);
  }
  Options options;
  if (!ParseName(name, options, why)) {
    if (error) *error = why;
    return QORStoreFailure(QOR_E_STORE, "store: " + why);
  }
  std::unique_ptr<PostgresEngine> opened(new PostgresEngine(options, DisplayName(options)));
  HRESULT hr = opened->Connect();
  if (SUCCEEDED(hr)) hr = opened->Migrate(error);
  if (FAILED(hr)) {
    if (error && error->empty()) *error = opened->LastError();
    return QORStoreFailure(hr, "store " + (error ? *error : opened->LastError()));
  }
  engine = std::move(opened);
  return S_OK;
}

std::string QORStorePostgresShownName(const std::string& name) {
  std::string why;
  Options options;
  if (!QORLoadServiceLibrary(QorLibraryPq, why)) return "the PostgreSQL store";
  if (!ParseName(name, options, why) && options.given.empty()) return "the PostgreSQL store";
  return DisplayName(options);
}

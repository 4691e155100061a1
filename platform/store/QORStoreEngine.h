// The two engines behind QORPLMStore: SQLite (a file) and PostgreSQL (a
// database server). Only the store's own sources include this header: the
// store's operations (QORPLMObjects.h, QORPLMPackages.h, QORPLMCheckIns.h,
// QORPLMCatalog.h) are written once over it, with the SQL of each engine's
// dialect beside each other where they differ.
//
// Statements name their parameters $1, $2, ... (both dialects read that
// form) and are prepared once per connection (QORPLMStore::Prepared).
//
// Thread safety: as QORPLMStore, one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/QORPLMStore.h"
#include "system/QORTypes.h"

// One prepared statement. Parameters are bound by position (from 1) as
// texts, integers or NULL; a bound value is kept until Reset.
class QORStoreQuery {
 public:
  virtual ~QORStoreQuery() = default;
  virtual void Bind(int index, const char* text, size_t size) = 0;
  virtual void Bind(int index, int64_t value) = 0;
  virtual void BindNull(int index) = 0;
  // Runs the statement on its first call after a Reset, then moves to the
  // next row: S_OK with a row, S_FALSE when there are no more, or a store
  // failure code (recorded as the store's failure reason).
  virtual HRESULT Step() = 0;
  // Ends the run (a SQLite statement otherwise keeps its read snapshot) and
  // clears the bindings.
  virtual void Reset() = 0;
  // The columns of the current row, from 0.
  virtual std::string Text(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // Rows that the last run inserted, changed or removed.
  virtual int64_t Changes() const = 0;
};

// Rows given one after the other to a table, in one transaction: a bulk
// load. Each row gives every column in order; End finishes the load.
class QORStoreRows {
 public:
  virtual ~QORStoreRows() = default;
  virtual void Text(const std::string& text) = 0;
  virtual void Text(const char* text) = 0;  // null gives NULL
  virtual void Int(int64_t value) = 0;
  virtual HRESULT EndRow() = 0;
  virtual HRESULT End() = 0;
};

// Where a bulk load goes: "columns" (comma-separated) of "table"; with
// "conflict", rows whose key exists already are merged by that clause
// ("ON CONFLICT (...) DO UPDATE SET ..."), written in the engine's dialect.
struct QORStoreBulkTarget {
  const char* table;
  const char* columns;
  int columnCount;
  std::string conflict;
};

class QORStoreEngine {
 public:
  enum TransactionKind {
    kRead,   // one snapshot, writes nothing
    kShort,  // a write transaction
    kLong,   // a write transaction as long as a package import
  };

  virtual ~QORStoreEngine() = default;
  virtual QORStoreDialect Dialect() const = 0;
  // The store's name for messages: the path, or the server and database
  // without any secret.
  virtual const std::string& Name() const = 0;
  // The message of the last failure, with the store's name.
  virtual std::string LastError() const = 0;

  virtual HRESULT Prepare(const std::string& sql, std::unique_ptr<QORStoreQuery>& query) = 0;
  // Runs statements without parameters.
  virtual HRESULT Exec(const char* sql) = 0;

  virtual HRESULT Begin(TransactionKind kind) = 0;
  virtual HRESULT Commit() = 0;
  virtual void Rollback() = 0;

  // Starts a bulk load into "target" inside the open write transaction.
  virtual HRESULT BeginRows(const QORStoreBulkTarget& target,
                            std::unique_ptr<QORStoreRows>& rows) = 0;
  // A hint that the next statements read or write about "bytes" of rows:
  // SQLite sizes its page cache for them; PostgreSQL needs none.
  virtual void ExpectWork(uint64_t bytes) = 0;

  // The schema version of the store, or -1 when it cannot be read.
  virtual int SchemaVersion() = 0;
  // Brings the schema up to date. "error" receives why it could not be.
  virtual HRESULT Migrate(std::string* error) = 0;
};

// Keeps why a store call failed (the engine's message, the store's name) as
// its reason, and gives the call's code.
HRESULT QORStoreFailure(HRESULT hr, const std::string& text);

// Opens a SQLite store at "path" (see QORPLMStore::Open).
HRESULT QORStoreOpenSqlite(const std::string& path, std::unique_ptr<QORStoreEngine>& engine,
                           std::string* error);
// Opens a PostgreSQL store named by a URI or a connection string.
HRESULT QORStoreOpenPostgres(const std::string& name, std::unique_ptr<QORStoreEngine>& engine,
                             std::string* error);
// A PostgreSQL store's name for messages (see QORPLMStore::ShownName).
std::string QORStorePostgresShownName(const std::string& name);

// The observer of QORPLMStore::SetBusyObserverForTests (empty: none).
const std::function<void(std::chrono::milliseconds)>& QORStoreBusyObserver();

// SQLite's connection of a SQLite engine, else null.
struct sqlite3* QORStoreSqliteHandle(QORStoreEngine& engine);

// A prepared statement of the store's connection for the length of a scope:
// reset at its end, so that no run stays open (on SQLite a run that is not
// reset keeps its snapshot).
//
//   QORStoreUse find(store, "SELECT ... WHERE physical_id = $1");
//   QOR_RETURN_IF_FAILED(find.Status());
//   find->Bind(1, id.data(), id.size());
class QORStoreUse {
 public:
  QORStoreUse(QORPLMStore& store, const std::string& sql) : _hr(store.Prepared(sql, _query)) {}
  // The statement of "store"'s dialect.
  QORStoreUse(QORPLMStore& store, const char* sqlite, const char* postgres)
      : QORStoreUse(store, store.Dialect() == QORStoreDialect::kSqlite ? sqlite : postgres) {}
  ~QORStoreUse() {
    if (_query) _query->Reset();
  }
  QORStoreUse(const QORStoreUse&) = delete;
  QORStoreUse& operator=(const QORStoreUse&) = delete;

  HRESULT Status() const { return _hr; }
  QORStoreQuery* operator->() const { return _query; }
  QORStoreQuery& operator*() const { return *_query; }
  void Bind(int index, const std::string& text) { _query->Bind(index, text.data(), text.size()); }
  // Runs a statement without rows to its end.
  HRESULT Run();

 private:
  QORStoreQuery* _query = nullptr;
  HRESULT _hr;
};

// The PLM store: one database shared by the client's platform, the batch
// server and the local web services. A store is named by a path (a SQLite
// file, the embedded default) or by a PostgreSQL URI ("postgresql://...") or
// connection string ("host=... dbname=..."), for a team that shares one
// store from several machines. docs/store.md describes the schema, the
// engines and how they differ.
//
// Every statement that reads or writes the store lies in platform/store,
// behind the operations of QORPLMObjects.h (objects and mapping rows for the
// platform's services), QORPLMPackages.h (the package import),
// QORPLMCheckIns.h (the storage service's tickets, receipts and web
// imports) and QORPLMCatalog.h (the views for people). Each connection
// prepares a statement once, at its first use.
//
// Tables (see QORPLMSchema.cpp for the migrations and the indexes):
//   plm_objects       every PLM object: web imports and package imports
//   plm_object_files  the files of an object (name, size, MD5, format)
//   plm_links         aggregation: a parent's instances and references
//   mappings          mapping-table rows written by the package import
//   checkin_tickets, checkin_receipts, receipt_files   the storage service's
//                     check-in state (tickets, receipts and received files)
//
// Settings (read when a store is opened):
//   QOR_PLM_STORE: the store's path, URI or connection string, else
//     $QOR_HOME/plm.db; QOR_HOME defaults to $XDG_DATA_HOME/qortyx, else
//     ~/.local/share/qortyx.
//   QOR_PLM_BUSY_TIMEOUT: seconds (fractions allowed) that a write waits
//     for another connection's write before it fails with QOR_E_STORE_BUSY;
//     10 by default. On PostgreSQL, the lock_timeout of a short transaction.
//   QOR_PLM_IMPORT_TIMEOUT: seconds that a write waits in all while a
//     package import (a long transaction, see Transaction) holds what it
//     needs; 300 by default. On PostgreSQL, the lock_timeout of a long
//     transaction.
//   PostgreSQL only: QOR_PLM_STATEMENT_TIMEOUT (seconds one statement may
//     run, 300), QOR_PLM_CONNECT_TIMEOUT (seconds to reach the server, 10),
//     QOR_PLM_NETWORK_TIMEOUT (seconds after which a server that answers
//     nothing, not even TCP keepalives, is given up, 30).
//
// A SQLite store is a file made owner-only (0600) with its folder (0700),
// in WAL mode with foreign keys on. A long transaction leaves an empty lock
// file, PATH.import-lock, beside the store's file (beside its target when
// PATH is a symbolic link, as SQLite's own -wal and -shm files are).
//
// A PostgreSQL store takes its credentials as libpq does (the password file
// ~/.pgpass or PGPASSFILE, peer or certificate login): a name that holds a
// password is refused. The name shown in messages (Name()) holds no secret.
// A connection lost between two operations costs the operation that finds
// it lost; the next one connects again.
//
// Thread safety: a QORPLMStore (one connection) is used by one thread at a
// time; open one per thread. Several processes share a store safely.
//
// Locks (SQLite): SQLite keeps its locks as POSIX advisory locks, which
// belong to the process, and closing any descriptor of a file drops all of
// them. Open never opens a descriptor of the store's files itself; no other
// code of a process that may hold a connection may do so either (read them
// through a connection, or only once every connection of the process is
// closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/QORTypes.h"

// The store's result codes (QOR_E_STORE_*) are rows of QORResultCodes.def.

class QORStoreEngine;
class QORStoreQuery;
struct sqlite3;

enum class QORStoreDialect { kSqlite, kPostgres };

class QOR_PLATFORM_EXPORT QORPLMStore {
 public:
  // The store's name: $QOR_PLM_STORE, else QORHomeDirectory() + "/plm.db".
  static std::string DefaultName();
  // Whether "name" names a PostgreSQL database: a "postgresql://" or
  // "postgres://" URI, or a connection string that begins with a keyword
  // and "=" ("host=db.example dbname=plm"). Anything else is a path (write
  // "./host=x" for a file of such a name).
  static bool NamesADatabaseServer(const std::string& name);
  // "name" as messages show it: a path as it is; for a database server the
  // user, server and database, without any secret that it may hold.
  static std::string ShownName(const std::string& name);

  // Opens the store "name" (DefaultName() when empty) and brings its schema
  // up to date; a SQLite store is created with its folder (0700) when
  // missing. Returns S_OK with "store" set, or a store failure code:
  // QOR_E_STORE (also when SQLite or libpq cannot be loaded, before
  // anything is made, or when the name holds a password),
  // QOR_E_STORE_VERSION for a store of a newer schema, QOR_E_STORE_UNAVAILABLE
  // when the database server cannot be reached. The message goes to "error"
  // when given. Processes that open a fresh store at the same time set it up
  // one after the other.
  static HRESULT Open(const std::string& name, std::unique_ptr<QORPLMStore>& store,
                      std::string* error = nullptr);

  ~QORPLMStore();
  QORPLMStore(const QORPLMStore&) = delete;
  QORPLMStore& operator=(const QORPLMStore&) = delete;

  // The store's name for people: the path, or the server and database
  // (never a secret).
  const std::string& Name() const;
  QORStoreDialect Dialect() const;
  int SchemaVersion() const;
  // The message of the last failure, with the store's name.
  std::string LastError() const;

  // A transaction that rolls back unless committed. Readers never wait for
  // a writer.
  // A long one is a package import, all or nothing however large. On
  // SQLite, where one writer holds the whole store, it is marked from
  // before it asks for the write lock until it ends, and the other writers
  // wait for it up to QOR_PLM_IMPORT_TIMEOUT instead of QOR_PLM_BUSY_TIMEOUT.
  // On PostgreSQL a writer waits only for the rows it wants, and a long
  // transaction itself waits up to QOR_PLM_IMPORT_TIMEOUT for them.
  class QOR_PLATFORM_EXPORT Transaction {
   public:
    enum Length { kShort, kLong };
    explicit Transaction(QORPLMStore& store, Length length = kShort);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    HRESULT Status() const { return _hr; }
    HRESULT Commit();

   private:
    QORPLMStore& _store;
    HRESULT _hr;
    bool _done = false;
  };

  // A read transaction: every statement until its end reads one snapshot of
  // the store. It ends when destroyed; it writes nothing, so ending it
  // cannot lose anything.
  class QOR_PLATFORM_EXPORT ReadTransaction {
   public:
    explicit ReadTransaction(QORPLMStore& store);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    HRESULT Status() const { return _hr; }

   private:
    QORPLMStore& _store;
    HRESULT _hr;
  };

  // A fresh physical identifier: 32 upper-case hexadecimal digits from the
  // system's random source.
  static std::string NewPhysicalId();
  // "count" fresh physical identifiers, all different, in increasing order:
  // rows inserted in that order extend the identifiers' index at its end
  // instead of all over it, which a large import feels.
  static std::vector<std::string> NewPhysicalIds(size_t count);

  // ---- For the store's own operations ----------------------------------
  QORStoreEngine& Engine() { return *_engine; }
  // The statement "sql" of this connection, prepared at its first use and
  // reset. Returns S_OK with "query" set, or a store failure code.
  HRESULT Prepared(const std::string& sql, QORStoreQuery*& query);

  // ---- SQL in the engine's dialect: for tests and benchmarks only -------
  // The platform and the tools call the store's operations instead.

  // Runs SQL without parameters.
  HRESULT Exec(const char* sql);
  // SQLite's connection, or null on PostgreSQL.
  sqlite3* SqliteHandle() const;

  // A statement with parameters "?" (or "?N") bound by position (from 1).
  class QOR_PLATFORM_EXPORT Statement {
   public:
    Statement(QORPLMStore& store, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // S_OK when the statement compiled.
    HRESULT Status() const { return _hr; }
    Statement& Bind(int index, const std::string& text);
    Statement& Bind(int index, const char* text);               // null binds NULL
    Statement& Bind(int index, const char* text, size_t size);  // "size" bytes of "text"
    Statement& Bind(int index, int64_t value);
    Statement& BindNull(int index);
    // Runs one step: S_OK with a row, S_FALSE when done, or a failure code.
    HRESULT Step();
    // Runs to the end (for statements without rows).
    HRESULT Run();
    void Reset();

    std::string ColumnText(int index) const;  // from 0
    int64_t ColumnInt(int index) const;
    bool ColumnIsNull(int index) const;

   private:
    std::unique_ptr<QORStoreQuery> _query;
    HRESULT _hr = S_OK;
  };

  // For tests: "observer" (empty: none) is called each time a connection of
  // this process that waits for a SQLite store is about to pause, with how
  // long it has waited so far, so that a test can act once a wait has gone
  // on long enough instead of sleeping. Set it while no connection waits.
  static void SetBusyObserverForTests(std::function<void(std::chrono::milliseconds)> observer);

 private:
  explicit QORPLMStore(std::unique_ptr<QORStoreEngine> engine);

  std::unique_ptr<QORStoreEngine> _engine;
  std::unordered_map<std::string, std::unique_ptr<QORStoreQuery>> _prepared;
};

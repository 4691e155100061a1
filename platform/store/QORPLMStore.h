// The PLM store: one SQLite database shared by the client's platform, the
// batch server and the local web services. WAL mode, foreign keys on,
// parameterised statements only; the file is created owner-only (0600).
//
// Tables (see QORPLMSchema.cpp for the migrations and the indexes):
//   plm_objects       every PLM object: web imports and package imports
//   plm_object_files  the files of an object (name, size, MD5, format)
//   plm_links         aggregation: a parent's instances and references
//   mappings          mapping-table rows written by the package import
//   checkin_tickets, checkin_receipts, receipt_files   the storage service's
//                     check-in state (tickets, receipts and received files)
//
// Settings: QOR_PLM_STORE (path of the database), else $QOR_HOME/plm.db;
// QOR_HOME defaults to $XDG_DATA_HOME/qortyx, else ~/.local/share/qortyx.
// QOR_PLM_BUSY_TIMEOUT: seconds (fractions allowed) that a connection waits
// for another connection's write transaction before a statement fails with
// QOR_E_STORE_BUSY; 10 by default. QOR_PLM_IMPORT_TIMEOUT: seconds that it
// waits in all while a package import (a long transaction, see Transaction)
// holds the store; 300 by default. Both are read when a store is opened.
// A long transaction leaves an empty lock file, PATH.import-lock, beside the
// store's file (beside its target when PATH is a symbolic link, as SQLite's
// own -wal and -shm files are).
//
// Thread safety: a QORPLMStore (one connection) is used by one thread at a
// time; open one per thread. Several processes share the file safely.
//
// Locks: SQLite keeps its locks as POSIX advisory locks, which belong to the
// process, and closing any descriptor of a file drops all of them. Open never
// opens a descriptor of the store's files itself; no other code of a process
// that may hold a connection may do so either (read them through a
// connection, or only once every connection of the process is closed).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/QORTypes.h"

// The store's result codes (QOR_E_STORE_*) are rows of QORResultCodes.def.

class QOR_PLATFORM_EXPORT QORPLMStore {
 public:
  // The store's path: $QOR_PLM_STORE, else QORHomeDirectory() + "/plm.db";
  // its folder is created (0700) on demand by Open.
  static std::string DefaultPath();

  // Opens the store at "path" (DefaultPath() when empty), creating it and its
  // folder, and brings its schema up to date. Returns S_OK with "store" set,
  // or a store failure code (QOR_E_STORE also when SQLite cannot be loaded,
  // before anything is made); LastError() of a failed open is not available,
  // so the message goes to "error" when given. Processes that open stores
  // of one folder at the same time set them up one after the other.
  static HRESULT Open(const std::string& path, std::unique_ptr<QORPLMStore>& store,
                      std::string* error = nullptr);

  ~QORPLMStore();
  QORPLMStore(const QORPLMStore&) = delete;
  QORPLMStore& operator=(const QORPLMStore&) = delete;

  sqlite3* Handle() const { return _db; }
  const std::string& Path() const { return _path; }
  int SchemaVersion() const;
  // The message of the last failure, with the store's path.
  std::string LastError() const;

  // Runs SQL without parameters (schema and transaction statements only).
  HRESULT Exec(const char* sql);

  // Maps an SQLite code to a result code.
  static HRESULT ResultFromSqlite(int rc);

  // A prepared statement with parameters bound by position (from 1).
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
    QORPLMStore& _store;
    sqlite3_stmt* _stmt = nullptr;
    HRESULT _hr = S_OK;
  };

  // A transaction (BEGIN IMMEDIATE) that rolls back unless committed.
  // A long one (a package import, all or nothing however large) is marked
  // for the other connections from before it asks for the write lock until
  // it ends: they wait for it up to QOR_PLM_IMPORT_TIMEOUT instead of
  // QOR_PLM_BUSY_TIMEOUT.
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
    void EndMark();

    QORPLMStore& _store;
    int _mark;  // descriptor of the lock file marking a long transaction
    HRESULT _hr;
    bool _done = false;
  };

  // A read transaction (BEGIN DEFERRED): every statement until its end reads
  // one snapshot of the store, and the store's locks are taken once. It ends
  // when destroyed; it writes nothing, so ending it cannot lose anything.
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

  // For tests: "observer" (empty: none) is called each time a connection of
  // this process that waits for the store is about to pause, with how long
  // it has waited so far, so that a test can act once a wait has gone on
  // long enough instead of sleeping. Set it while no connection waits.
  static void SetBusyObserverForTests(std::function<void(std::chrono::milliseconds)> observer);

 private:
  QORPLMStore(sqlite3* db, std::string path);
  HRESULT Migrate(std::string* error);
  // SQLite's busy handler: waits while the store is locked by another
  // connection, up to the busy timeout.
  static int OnBusy(void* self, int count);

  sqlite3* _db;
  std::string _path;
  std::string _markPath;  // the long transactions' lock file
  std::chrono::milliseconds _busyTimeout{0};
  std::chrono::milliseconds _importTimeout{0};
  std::chrono::steady_clock::time_point _busySince;
};

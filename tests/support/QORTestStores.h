// Which engine the store of a test runs on. ctest runs the binaries of the
// store's tests and of the roads through it twice: on SQLite, and with
// QOR_TEST_STORE=postgres on a fresh database of the suite's PostgreSQL
// server (QORPostgresServer::Shared) for each store a test makes.
//
//   QORTempDir dir;
//   std::string store = QORTestStoreName(dir);   // dir/plm.db, or a database
//   QOR_SQLITE_ONLY();                           // a test of the file itself
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "QORTestSupport.h"

// Whether this run's stores are PostgreSQL databases.
bool QORTestOnPostgres();

// The name of a fresh store for a test: the file "file" in "dir", or, on
// PostgreSQL, a connection string of a fresh database ("" when none can be
// made: the test then fails to open it, with the reason on standard error).
std::string QORTestStoreName(const QORTempDir& dir, const std::string& file = "plm.db");

// The column of a table that keeps the order of insertion, for a test's own
// SQL: SQLite's "rowid", or the "seq" of a PostgreSQL store.
inline const char* QORTestSeq() { return QORTestOnPostgres() ? "seq" : "rowid"; }

// Returns once a service run over "store" that ended is told from a live one:
// at once on a store file; on a database server, once the server has run
// longer than the time it leaves the runs to take their locks again after
// it started (QORPLMHoldServiceRun), which only the first tests of a suite
// wait for.
void QORTestAwaitRunsTold(const std::string& store);

// Skips a test of what only a SQLite store has (its files, the sqlite3
// shell, SQLite's own statements) in a run on PostgreSQL.
#define QOR_SQLITE_ONLY()                                                      \
  do {                                                                         \
    if (QORTestOnPostgres()) GTEST_SKIP() << "a test of SQLite's store files"; \
  } while (0)

#include "QORTestStores.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "QORPostgresServer.h"
#include "store/QORPLMStore.h"

bool QORTestOnPostgres() {
  const char* engine = getenv("QOR_TEST_STORE");
  return engine && strcmp(engine, "postgres") == 0;
}

std::string QORTestStoreName(const QORTempDir& dir, const std::string& file) {
  if (!QORTestOnPostgres()) return dir.File(file);
  QORPostgresServer* server = QORPostgresServer::Shared();
  if (!server) return "";
  std::string database = server->CreateDatabase();
  if (database.empty()) {
    fprintf(stderr, "%s\n", server->Error().c_str());
    return "";
  }
  return server->Store(database);
}

void QORTestAwaitRunsTold(const std::string& store) {
  if (!QORPLMStore::NamesADatabaseServer(store)) return;
  std::unique_ptr<QORPLMStore> opened;
  if (FAILED(QORPLMStore::Open(store, opened))) return;
  // The server counts no run as ended for a while after its start.
  QORPLMStore::Statement age(
      *opened,
      "SELECT (1000 * extract(epoch FROM clock_timestamp() - pg_postmaster_start_time()))::bigint");
  if (age.Step() != S_OK) return;
  int64_t left = 10500 - age.ColumnInt(0);
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

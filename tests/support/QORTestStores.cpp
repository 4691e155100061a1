#include "QORTestStores.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The suite's PostgreSQL server for ctest's fixture "postgres":
//   qor-test-postgres start FOLDER   makes and starts it, and writes where it
//                                    lies into FOLDER
//   qor-test-postgres stop FOLDER    stops it and removes it
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "QORPostgresServer.h"

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "stop") != 0)) {
    fprintf(stderr, "usage: qor-test-postgres start|stop FOLDER\n");
    return 2;
  }
  std::string folder = argv[2];
  if (strcmp(argv[1], "start") == 0) {
    QORPostgresServer server;
    if (!server.Running() || !server.Describe(folder)) {
      fprintf(stderr, "qor-test-postgres: %s\n", server.Error().c_str());
      return 1;
    }
    server.Release();
    printf("PostgreSQL on port %d, socket in %s\n", server.Port(), server.Folder().c_str());
    return 0;
  }
  std::unique_ptr<QORPostgresServer> server(QORPostgresServer::Attach(folder));
  if (!server) return 0;  // never started
  bool stopped = server->Stop();
  std::error_code ec;
  std::filesystem::remove_all(server->Folder(), ec);
  std::filesystem::remove_all(folder, ec);
  if (!stopped) fprintf(stderr, "qor-test-postgres: %s\n", server->Error().c_str());
  return stopped ? 0 : 1;
}

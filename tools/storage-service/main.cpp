// qor-storage-service: the platform's local web services. See --help and
// docs/storage-service.md.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "QORStorageOptions.h"
#include "QORStorageService.h"

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("qor-storage-service %s\n", QOR_VERSION_TEXT);
    return 0;
  }
  QORStorageOptions options;
  std::string error;
  if (!QORParseStorageOptions(argc, argv, options, error)) {
    if (error.empty()) {
      fputs(QORStorageUsage(), stdout);
      return 0;
    }
    fprintf(stderr, "qor-storage-service: %s\n%s", error.c_str(), QORStorageUsage());
    return 2;
  }

  // Stop signals are taken here with sigwait, so that stopping runs as
  // ordinary code; the server's threads inherit the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  QORStorageService service(options);
  if (!service.Start(error)) {
    fprintf(stderr, "qor-storage-service: %s\n", error.c_str());
    return 1;
  }
  std::atomic<bool> ended(false);
  bool served = false;
  std::thread server([&] {
    served = service.Run();
    ended = true;
    kill(getpid(), SIGTERM);  // wakes the sigwait below when the server ended on its own
  });
  // The URL goes out once the server accepts connections, so that a stop
  // request that follows it at once is never lost.
  while (!service.IsRunning() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ended) {
    // The URL first (scripts read that line), then where the data lies and
    // the URL through which a browser logs in.
    std::error_code ec;
    bool server = QORPLMStore::NamesADatabaseServer(service.StorePath());
    printf("%s\nstore: %s\nfiles: %s\n", service.BaseUrl().c_str(),
           server ? service.StoreName().c_str()
                  : std::filesystem::absolute(service.StorePath(), ec).c_str(),
           std::filesystem::absolute(service.FilesDir(), ec).c_str());
    // Over a store on a server: the credentials file to hand to the clients
    // on other machines.
    if (server) printf("credentials: %s\n", service.KeyFile().c_str());
    printf("login: %s\n", service.Access().LoginUrl().c_str());
    fflush(stdout);
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  service.Stop();
  server.join();
  if (!served) fprintf(stderr, "qor-storage-service: the server stopped unexpectedly\n");
  return served ? 0 : 1;
}

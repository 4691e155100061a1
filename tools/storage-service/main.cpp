// qor-storage-service: the platform's local web services. See --help and
// docs/storage-service.md.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "QORStorageOptions.h"
#include "QORStorageService.h"

int main(int argc, char** argv) {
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

  // Stop signals are taken by one thread with sigwait, so that stopping runs
  // as ordinary code; every other thread inherits the blocked mask.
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
  printf("%s\n", service.BaseUrl().c_str());
  fflush(stdout);

  std::thread stopper([&service, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (signal != 0) service.Stop();
  });
  bool served = service.Run();
  service.Stop();
  // Wake the stopper when the server ended on its own.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}

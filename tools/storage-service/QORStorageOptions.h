// Command-line options of qor-storage-service.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/QORPLMCheckIns.h"

// The default of --threads: one handler per CPU that this process may run
// on (its affinity), at least 4, so that a few handlers that wait for the
// store (a write waits up to QOR_PLM_BUSY_TIMEOUT) leave others running.
// More threads than CPUs only make the handlers queue for them, and for
// the store's and the allocator's locks.
int QORStorageDefaultThreads();

// A fixed answer for one path (a fault option).
struct QORFixedAnswer {
  int status = 500;
  std::string body;
};

struct QORStorageOptions {
  int port = 0;  // 0: a free port
  std::string bind = "127.0.0.1";
  // Names besides the loopback ones by which requests may name the service
  // in their Host (--allow-host).
  std::vector<std::string> allowHosts;
  std::string tlsCert;  // PEM certificate (chain) and key: both set, HTTPS
  std::string tlsKey;
  std::string store;                      // empty: the platform's default store
  std::string files;                      // empty: "storage-files" beside the store
  std::vector<std::string> environments;  // JSON objects, as given
  uint64_t maxBody = 1ull << 30;          // bytes of a check-in body
  uint64_t maxJson = 1ull << 20;          // bytes of a JSON request body
  int tokenLife = 1800;                   // seconds
  size_t maxTokens = 10000;               // live CSRF tokens in all
  size_t maxContextTokens = 1000;         // live CSRF tokens of one security context
  int ticketLife = 3600;                  // seconds
  int sweepInterval = 60;                 // seconds between sweeps of what expired
  int threads = QORStorageDefaultThreads();  // requests handled at once
  int maxConnections = 512;
  int headTimeoutMs = 10000;     // to receive a request's head
  int bodyTimeoutMs = 30000;     // a body's grace before the minimum rate counts
  uint64_t bodyMinRate = 16384;  // bytes per second
  bool denyCommonSpace = false;
  // The store pages: their own stylesheet and scripts (empty: the folder
  // share/qortyx/storage-pages beside the executable's bin/), and three.js as
  // Debian's libjs-three installs it.
  std::string pages;
  std::string three = "/usr/share/javascript/three";
  // The limits of one conversion of a part file into a 3D view, which runs
  // as a child process: its time, and the address space it may map.
  int conversionSeconds = 300;
  uint64_t conversionMemoryMiB = 4096;
  // A store on a server: seconds after the server's start during which no
  // run counts as ended (the runs take their locks again after a restart).
  int restartGrace = kQORServiceRunGraceSeconds;

  // Fault options. A path "*" stands for every path.
  bool chunked = false;
  int delayMs = 0;
  std::map<std::string, QORFixedAnswer> answers;
  std::set<std::string> hang;
  std::set<std::string> cut;
};

// Parses argv[1..]. Returns true with "options" filled; false with a message
// in "error" (empty when --help was asked for: print Usage() and exit 0).
bool QORParseStorageOptions(int argc, char** argv, QORStorageOptions& options, std::string& error);

// The text of --help.
const char* QORStorageUsage();

#include "QORStorageOptions.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

int QORStorageDefaultThreads() {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return std::min(std::max(count, 4), 1024);
}

namespace {

const char kUsage[] =
    "usage: qor-storage-service [OPTIONS]\n"
    "\n"
    "Serves the platform's web services on loopback and prints its base URL on\n"
    "the first line of standard output, then 'store: STORE' and 'files: DIR'. One\n"
    "log line per request goes to standard error. --version gives the version.\n"
    "\n"
    "  --port N              port to listen on (0, the default, picks a free one)\n"
    "  --bind ADDRESS        address to listen on (default 127.0.0.1)\n"
    "  --allow-host NAME     also serve requests whose Host names NAME, with any port\n"
    "                        (only that one when NAME ends in :PORT); repeatable.\n"
    "                        Else only 127.0.0.1, [::1], localhost and the URL's host,\n"
    "                        each with the service's port\n"
    "  --tls-cert FILE       serve HTTPS with this PEM certificate (the server's first,\n"
    "                        then its authorities'); needs --tls-key\n"
    "  --tls-key FILE        the PEM private key of --tls-cert\n"
    "  --store STORE         the PLM store: a SQLite file's path, or a PostgreSQL URL\n"
    "                        (postgresql://HOST/DB) or connection string (host=... dbname=...)\n"
    "                        whose password, if any, lies in ~/.pgpass or $PGPASSFILE\n"
    "                        (default $QOR_PLM_STORE, else $QOR_HOME/plm.db)\n"
    "  --files DIR           folder of received files (default storage-files beside the\n"
    "                        store's file, or $QOR_HOME/storage-files for PostgreSQL)\n"
    "  --environment JSON    an entry of the environment list, e.g.\n"
    "                        '{\"id\":\"T1\",\"displayName\":\"Test\"}'; missing \"cstorage\" and\n"
    "                        \"search\" point at this server. Repeatable; default: one entry.\n"
    "  --max-body BYTES      largest check-in body (default 1073741824)\n"
    "  --max-json BYTES      largest JSON request body (default 1048576)\n"
    "  --token-life SECONDS  life of a CSRF token (default 1800)\n"
    "  --max-tokens N        live CSRF tokens in all (default 10000); beyond, the\n"
    "                        oldest is dropped\n"
    "  --max-context-tokens N  live CSRF tokens of one security context (default 1000)\n"
    "  --ticket-life SECONDS life of a check-in ticket (default 3600); a receipt\n"
    "                        lives no longer than its ticket and its token\n"
    "  --sweep-interval SECONDS  time between sweeps of expired tickets and\n"
    "                        receipts with their files (default 60; also at start)\n"
    "  --threads N           requests and pieces of bodies handled at once (default:\n"
    "                        the CPUs this process may use, at least 4); connections\n"
    "                        waiting for a request or a body hold no thread\n"
    "  --max-connections N   connections at once (default 512); one more closes the\n"
    "                        slowest that waits on its client\n"
    "  --head-timeout SECONDS  time to receive a request's head (default 10); also\n"
    "                        the time an idle kept-alive connection is kept\n"
    "  --body-timeout SECONDS  time a body may take before --body-min-rate counts\n"
    "                        (default 30)\n"
    "  --body-min-rate BYTES each further second of a body needs this many bytes\n"
    "                        (default 16384)\n"
    "  --deny-common-space   refuse every import as a user without access to the common space\n"
    "  --pages DIR           the store pages' stylesheet and scripts (default\n"
    "                        share/qortyx/storage-pages beside the executable's bin/)\n"
    "  --three DIR           three.js for the 3D view (default /usr/share/javascript/three)\n"
    "  --conversion-seconds N  longest a 3D view's conversion from a part file may take\n"
    "                        (default 300); it is then ended\n"
    "  --conversion-memory MIB  most memory (address space) a conversion may map\n"
    "                        (default 4096)\n"
    "\n"
    "Fault options (PATH is a request path without query, or * for every path):\n"
    "  --chunked             send every answer with chunked transfer encoding\n"
    "  --delay MS            wait MS milliseconds before each answer\n"
    "  --answer PATH,STATUS,BODY  answer PATH with STATUS and BODY (repeatable)\n"
    "  --hang PATH           accept requests for PATH and never answer (repeatable)\n"
    "  --cut PATH            close the connection in the middle of the answer (repeatable)\n";

bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

bool ParseFixedAnswer(const std::string& spec, QORStorageOptions& options) {
  size_t first = spec.find(',');
  if (first == std::string::npos || first == 0) return false;
  size_t second = spec.find(',', first + 1);
  std::string status =
      spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  long long code = 0;
  if (!ParseNumber(status.c_str(), 100, 599, code)) return false;
  QORFixedAnswer answer;
  answer.status = static_cast<int>(code);
  if (second != std::string::npos) answer.body = spec.substr(second + 1);
  options.answers[spec.substr(0, first)] = answer;
  return true;
}

}  // namespace

const char* QORStorageUsage() { return kUsage; }

bool QORParseStorageOptions(int argc, char** argv, QORStorageOptions& options, std::string& error) {
  error.clear();
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") return false;
    if (name == "--chunked") {
      options.chunked = true;
      continue;
    }
    if (name == "--deny-common-space") {
      options.denyCommonSpace = true;
      continue;
    }
    static const char* const kWithValue[] = {"--port",
                                             "--bind",
                                             "--allow-host",
                                             "--tls-cert",
                                             "--tls-key",
                                             "--store",
                                             "--files",
                                             "--environment",
                                             "--max-body",
                                             "--max-json",
                                             "--token-life",
                                             "--max-tokens",
                                             "--max-context-tokens",
                                             "--ticket-life",
                                             "--sweep-interval",
                                             "--threads",
                                             "--max-connections",
                                             "--head-timeout",
                                             "--body-timeout",
                                             "--body-min-rate",
                                             "--delay",
                                             "--answer",
                                             "--hang",
                                             "--cut",
                                             "--pages",
                                             "--three",
                                             "--conversion-seconds",
                                             "--conversion-memory"};
    bool known = false;
    for (const char* option : kWithValue) known = known || name == option;
    if (!known) {
      error = "unknown option " + name;
      return false;
    }
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return false;
    }
    const char* value = argv[++i];
    long long n = 0;
    bool ok = true;
    if (name == "--port") {
      ok = ParseNumber(value, 0, 65535, n);
      options.port = static_cast<int>(n);
    } else if (name == "--bind") {
      options.bind = value;
      ok = !options.bind.empty();
    } else if (name == "--allow-host") {
      options.allowHosts.push_back(value);
      ok = !options.allowHosts.back().empty() &&
           options.allowHosts.back().find_first_of(" \t,/") == std::string::npos;
    } else if (name == "--tls-cert") {
      options.tlsCert = value;
      ok = !options.tlsCert.empty();
    } else if (name == "--tls-key") {
      options.tlsKey = value;
      ok = !options.tlsKey.empty();
    } else if (name == "--store") {
      options.store = value;
    } else if (name == "--files") {
      options.files = value;
    } else if (name == "--environment") {
      options.environments.push_back(value);
    } else if (name == "--max-body") {
      ok = ParseNumber(value, 1, 1ll << 50, n);
      options.maxBody = static_cast<uint64_t>(n);
    } else if (name == "--max-json") {
      ok = ParseNumber(value, 1, 1ll << 32, n);
      options.maxJson = static_cast<uint64_t>(n);
    } else if (name == "--token-life") {
      ok = ParseNumber(value, 1, 1ll << 31, n);
      options.tokenLife = static_cast<int>(n);
    } else if (name == "--ticket-life") {
      ok = ParseNumber(value, 1, 1ll << 31, n);
      options.ticketLife = static_cast<int>(n);
    } else if (name == "--sweep-interval") {
      ok = ParseNumber(value, 1, 86400, n);
      options.sweepInterval = static_cast<int>(n);
    } else if (name == "--max-tokens") {
      ok = ParseNumber(value, 1, 1ll << 24, n);
      options.maxTokens = static_cast<size_t>(n);
    } else if (name == "--max-context-tokens") {
      ok = ParseNumber(value, 1, 1ll << 24, n);
      options.maxContextTokens = static_cast<size_t>(n);
    } else if (name == "--threads") {
      ok = ParseNumber(value, 2, 1024, n);
      options.threads = static_cast<int>(n);
    } else if (name == "--max-connections") {
      ok = ParseNumber(value, 1, 1 << 20, n);
      options.maxConnections = static_cast<int>(n);
    } else if (name == "--head-timeout") {
      ok = ParseNumber(value, 1, 3600, n);
      options.headTimeoutMs = static_cast<int>(n * 1000);
    } else if (name == "--body-timeout") {
      ok = ParseNumber(value, 1, 86400, n);
      options.bodyTimeoutMs = static_cast<int>(n * 1000);
    } else if (name == "--body-min-rate") {
      ok = ParseNumber(value, 0, 1ll << 40, n);
      options.bodyMinRate = static_cast<uint64_t>(n);
    } else if (name == "--delay") {
      ok = ParseNumber(value, 0, 3600000, n);
      options.delayMs = static_cast<int>(n);
    } else if (name == "--answer") {
      ok = ParseFixedAnswer(value, options);
    } else if (name == "--pages") {
      options.pages = value;
      ok = !options.pages.empty();
    } else if (name == "--three") {
      options.three = value;
      ok = !options.three.empty();
    } else if (name == "--conversion-seconds") {
      ok = ParseNumber(value, 1, 86400, n);
      options.conversionSeconds = static_cast<int>(n);
    } else if (name == "--conversion-memory") {
      ok = ParseNumber(value, 64, 1 << 24, n);
      options.conversionMemoryMiB = static_cast<uint64_t>(n);
    } else if (name == "--hang") {
      options.hang.insert(value);
    } else if (name == "--cut") {
      options.cut.insert(value);
    }
    if (!ok) {
      error = "bad value for " + name + ": " + value;
      return false;
    }
  }
  return true;
}

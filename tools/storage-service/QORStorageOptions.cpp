#include "QORStorageOptions.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

int QORStorageDefaultThreads() {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return std::min(std::max(count, 4), 1024);
}

namespace {

const char kIntro[] =
    "usage: qor-storage-service [OPTIONS]\n"
    "\n"
    "Serves the platform's web services on loopback and prints its base URL on\n"
    "the first line of standard output, then 'store: STORE' and 'files: DIR'. One\n"
    "log line per request goes to standard error. --version gives the version.\n"
    "\n";
const char kFaultIntro[] =
    "\n"
    "Fault options (PATH is a request path without query, or * for every path):\n";
// Where an option's help begins in the usage, unless its name and value reach
// that far (then two blanks after them).
const size_t kHelpColumn = 24;

// Reads an option's value into its setting; false when the value is refused.
// A flag's is called with a null value.
using Setter = std::function<bool(const char* value, QORStorageOptions& options)>;

enum Section { kServiceOption, kFaultOption };

// One option of the command line, as it is read and as --help shows it.
struct Option {
  const char* name;
  const char* value;  // what the usage calls its value; null for a flag, which takes none
  Setter set;
  const char* help;  // its lines apart by "\n"
  Section section = kServiceOption;
};

bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

Setter Flag(bool QORStorageOptions::*field) {
  return [field](const char*, QORStorageOptions& options) {
    options.*field = true;
    return true;
  };
}

// A whole number from "low" to "high", kept multiplied by "unit".
template <class T>
Setter Number(T QORStorageOptions::*field, long long low, long long high, long long unit = 1) {
  return [=](const char* text, QORStorageOptions& options) {
    long long n = 0;
    if (!ParseNumber(text, low, high, n)) return false;
    options.*field = static_cast<T>(n * unit);
    return true;
  };
}

// Any text, "" included (which leaves the setting to its default).
Setter Text(std::string QORStorageOptions::*field) {
  return [field](const char* text, QORStorageOptions& options) {
    options.*field = text;
    return true;
  };
}

Setter NonEmptyText(std::string QORStorageOptions::*field) {
  return [field](const char* text, QORStorageOptions& options) {
    options.*field = text;
    return *text != '\0';
  };
}

// Repeatable: each value joins the list, when "valid" (if given) takes it.
Setter Append(std::vector<std::string> QORStorageOptions::*field,
              bool (*valid)(const std::string&) = nullptr) {
  return [field, valid](const char* text, QORStorageOptions& options) {
    if (valid && !valid(text)) return false;
    (options.*field).push_back(text);
    return true;
  };
}

Setter Insert(std::set<std::string> QORStorageOptions::*field) {
  return [field](const char* text, QORStorageOptions& options) {
    (options.*field).insert(text);
    return true;
  };
}

// A name of the service in a Host header, with or without a port.
bool IsHostName(const std::string& name) {
  return !name.empty() && name.find_first_of(" \t,/") == std::string::npos;
}

// PATH,STATUS[,BODY]: the body is all after the second comma.
bool AddFixedAnswer(const char* text, QORStorageOptions& options) {
  std::string spec = text;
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

using O = QORStorageOptions;

// Every option but --help, in the order of the usage.
const Option kOptions[] = {
    {"--port", "N", Number(&O::port, 0, 65535),
     "port to listen on (0, the default, picks a free one)"},
    {"--bind", "ADDRESS", NonEmptyText(&O::bind), "address to listen on (default 127.0.0.1)"},
    {"--allow-host", "NAME", Append(&O::allowHosts, IsHostName),
     "also serve requests whose Host names NAME, with any port\n"
     "(only that one when NAME ends in :PORT); repeatable.\n"
     "Else only 127.0.0.1, [::1], localhost and the URL's host,\n"
     "each with the service's port"},
    {"--tls-cert", "FILE", NonEmptyText(&O::tlsCert),
     "serve HTTPS with this PEM certificate (the server's first,\n"
     "then its authorities'); needs --tls-key"},
    {"--tls-key", "FILE", NonEmptyText(&O::tlsKey), "the PEM private key of --tls-cert"},
    {"--store", "STORE", Text(&O::store),
     "the PLM store: a SQLite file's path, or a PostgreSQL URL\n"
     "(postgresql://HOST/DB) or connection string (host=... dbname=...)\n"
     "whose password, if any, lies in ~/.pgpass or $PGPASSFILE\n"
     "(default $QOR_PLM_STORE, else $QOR_HOME/plm.db)"},
    {"--files", "DIR", Text(&O::files),
     "folder of received files (default storage-files beside the\n"
     "store's file, or $QOR_HOME/storage-files for PostgreSQL)"},
    {"--environment", "JSON", Append(&O::environments),
     "an entry of the environment list, e.g.\n"
     "'{\"id\":\"T1\",\"displayName\":\"Test\"}'; missing \"cstorage\" and\n"
     "\"search\" point at this server. Repeatable; default: one entry."},
    {"--max-body", "BYTES", Number(&O::maxBody, 1, 1ll << 50),
     "largest check-in body (default 1073741824)"},
    {"--max-json", "BYTES", Number(&O::maxJson, 1, 1ll << 32),
     "largest JSON request body (default 1048576)"},
    {"--token-life", "SECONDS", Number(&O::tokenLife, 1, 1ll << 31),
     "life of a CSRF token (default 1800)"},
    {"--max-tokens", "N", Number(&O::maxTokens, 1, 1ll << 24),
     "live CSRF tokens in all (default 10000); beyond, the\n"
     "oldest is dropped"},
    {"--max-context-tokens", "N", Number(&O::maxContextTokens, 1, 1ll << 24),
     "live CSRF tokens of one security context (default 1000)"},
    {"--ticket-life", "SECONDS", Number(&O::ticketLife, 1, 1ll << 31),
     "life of a check-in ticket (default 3600); a receipt\n"
     "lives no longer than its ticket and its token"},
    {"--sweep-interval", "SECONDS", Number(&O::sweepInterval, 1, 86400),
     "time between sweeps of expired tickets and\n"
     "receipts with their files (default 60; also at start)"},
    {"--threads", "N", Number(&O::threads, 2, 1024),
     "requests and pieces of bodies handled at once (default:\n"
     "the CPUs this process may use, at least 4); connections\n"
     "waiting for a request or a body hold no thread"},
    {"--max-connections", "N", Number(&O::maxConnections, 1, 1 << 20),
     "connections at once (default 512); one more closes the\n"
     "slowest that waits on its client"},
    {"--head-timeout", "SECONDS", Number(&O::headTimeoutMs, 1, 3600, 1000),
     "time to receive a request's head (default 10); also\n"
     "the time an idle kept-alive connection is kept"},
    {"--body-timeout", "SECONDS", Number(&O::bodyTimeoutMs, 1, 86400, 1000),
     "time a body may take before --body-min-rate counts\n"
     "(default 30)"},
    {"--body-min-rate", "BYTES", Number(&O::bodyMinRate, 0, 1ll << 40),
     "each further second of a body needs this many bytes\n"
     "(default 16384)"},
    {"--deny-common-space", nullptr, Flag(&O::denyCommonSpace),
     "refuse every import as a user without access to the common space"},
    {"--pages", "DIR", NonEmptyText(&O::pages),
     "the store pages' stylesheet and scripts (default\n"
     "share/qortyx/storage-pages beside the executable's bin/)"},
    {"--three", "DIR", NonEmptyText(&O::three),
     "three.js for the 3D view (default /usr/share/javascript/three)"},
    {"--conversion-seconds", "N", Number(&O::conversionSeconds, 1, 86400),
     "longest a 3D view's conversion from a part file may take\n"
     "(default 300); it is then ended"},
    {"--conversion-memory", "MIB", Number(&O::conversionMemoryMiB, 64, 1 << 24),
     "most memory (address space) a conversion may map\n"
     "(default 4096)"},
    {"--chunked", nullptr, Flag(&O::chunked), "send every answer with chunked transfer encoding",
     kFaultOption},
    {"--delay", "MS", Number(&O::delayMs, 0, 3600000), "wait MS milliseconds before each answer",
     kFaultOption},
    {"--answer", "PATH,STATUS,BODY", AddFixedAnswer,
     "answer PATH with STATUS and BODY (repeatable)", kFaultOption},
    {"--restart-grace", "SECONDS", Number(&O::restartGrace, 0, 3600),
     "a store on a server: for this long after the server\n"
     "started, no run counts as ended (default 10; 0 where\n"
     "no server restarts)",
     kFaultOption},
    {"--hang", "PATH", Insert(&O::hang), "accept requests for PATH and never answer (repeatable)",
     kFaultOption},
    {"--cut", "PATH", Insert(&O::cut),
     "close the connection in the middle of the answer (repeatable)", kFaultOption},
};

const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// "  --name VALUE", then the help, its further lines under its first.
void AppendUsage(const Option& option, std::string& out) {
  std::string head = std::string("  ") + option.name;
  if (option.value) head += std::string(" ") + option.value;
  head += head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : "  ";
  out += head;
  for (const char* c = option.help; *c; ++c) {
    out += *c;
    if (*c == '\n') out += std::string(kHelpColumn, ' ');
  }
  out += '\n';
}

std::string MakeUsage() {
  std::string usage = kIntro;
  for (const Option& option : kOptions)
    if (option.section == kServiceOption) AppendUsage(option, usage);
  usage += kFaultIntro;
  for (const Option& option : kOptions)
    if (option.section == kFaultOption) AppendUsage(option, usage);
  return usage;
}

}  // namespace

const char* QORStorageUsage() {
  static const std::string kUsage = MakeUsage();
  return kUsage.c_str();
}

bool QORParseStorageOptions(int argc, char** argv, QORStorageOptions& options, std::string& error) {
  error.clear();
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") return false;
    const Option* option = FindOption(name);
    if (!option) {
      error = "unknown option " + name;
      return false;
    }
    const char* value = nullptr;
    if (option->value) {
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!option->set(value, options)) {
      error = "bad value for " + name + ": " + value;
      return false;
    }
  }
  return true;
}

// Lookups per second of qor-storage-service under 1, 8 and 64 keep-alive
// clients, against qor-fixed-answer-server (a C program of a few lines that
// answers every request with the same short JSON) measured in the same run
// by the same load generator.
//
// A lookup is the library's object lookup as FindDuvraObject sends it:
// GET /resources/xcadwq/findobject/v1?importid=...&importsource=Orvane with
// the JSON request's header lines (security context, CSRF token) and the
// service's credential, for an object imported once before (so the answer
// holds the object and its files). The token is fetched once, as a load
// test with a fixed request (`ab -k -H ...`) does; the token request itself
// is not measured.
//
// The load generator keeps each client's connection alive and sends its next
// request once the answer has come whole; clients are spread over up to four
// threads, each waiting on its connections with epoll. Each figure is the
// median of three rounds of 1.5 s (after 0.3 s of warm-up), the two servers
// alternating.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchService.h"

namespace {

const char kBinDir[] = QOR_BENCH_BINARY_DIR;
const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kImportId[] = "ORV-BENCH-HINGE-7";
const int kClients[] = {1, 8, 64};
const int kRounds = 3;
const double kWarmUpSeconds = 0.3;
double kRoundSeconds = 1.5;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The length of the first whole answer in "in" (head and body), 0 while it
// has not come whole, -1 when it is no answer of 200 with a length.
long WholeAnswer(const std::string& in) {
  size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  if (in.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  std::string lower = in.substr(0, head);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  long length = atol(lower.c_str() + at + 17);
  long whole = static_cast<long>(head) + 4 + length;
  return static_cast<long>(in.size()) >= whole ? whole : 0;
}

// One request and its whole answer on a fresh connection.
bool Exchange(int port, const std::string& request, std::string& answer) {
  int fd = Connect(port);
  if (fd < 0 || !SendAll(fd, request)) return false;
  answer.clear();
  char buffer[16384];
  long whole = 0;
  pollfd wait{fd, POLLIN, 0};
  while ((whole = WholeAnswer(answer)) == 0 && poll(&wait, 1, 10000) > 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return whole > 0;
}

// The CPU time (user and system, all threads) that process "pid" has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = atof(field.c_str());
    if (i == 15) system = atof(field.c_str());
  }
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a round gives: lookups per second, and the server's CPU seconds per
// lookup.
struct Round {
  double rate = -1, cpuPerLookup = 0;
};

// Keeps "clients" connections to "port" busy with "request" and counts the
// answers that come whole over kRoundSeconds, with the CPU time that the
// server "pid" spent meanwhile; a rate of -1 when a connection failed or an
// answer was not a 200.
Round Load(int port, pid_t pid, int clients, const std::string& request) {
  int threads = std::min(clients, 4);
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::atomic<long>> answered(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    answered[t] = 0;
    int mine = clients / threads + (t < clients % threads ? 1 : 0);
    workers.emplace_back([&, t, mine] {
      int poller = epoll_create1(EPOLL_CLOEXEC);
      std::vector<int> fds;
      std::vector<std::string> in(mine);
      for (int c = 0; c < mine; ++c) {
        int fd = Connect(port);
        if (fd < 0 || !SendAll(fd, request)) {
          failed = true;
          break;
        }
        fds.push_back(fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(c);
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
      }
      epoll_event events[64];
      char buffer[65536];
      while (!stop && !failed) {
        int ready = epoll_wait(poller, events, 64, 100);
        for (int e = 0; e < ready; ++e) {
          uint32_t c = events[e].data.u32;
          ssize_t n = read(fds[c], buffer, sizeof buffer);
          if (n <= 0) {
            failed = true;
            break;
          }
          in[c].append(buffer, static_cast<size_t>(n));
          long whole;
          while ((whole = WholeAnswer(in[c])) != 0) {
            if (whole < 0) {
              failed = true;
              break;
            }
            in[c].erase(0, static_cast<size_t>(whole));
            answered[t].fetch_add(1, std::memory_order_relaxed);
            if (!SendAll(fds[c], request)) failed = true;
          }
        }
      }
      for (int fd : fds) close(fd);
      close(poller);
    });
  }
  auto count = [&] {
    long sum = 0;
    for (auto& a : answered) sum += a.load();
    return sum;
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  long before = count();
  double cpuBefore = CpuSeconds(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
  long after = count();
  double cpu = CpuSeconds(pid) - cpuBefore;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (std::thread& w : workers) w.join();
  Round round;
  if (!failed && after > before) {
    round.rate = (after - before) / seconds;
    round.cpuPerLookup = cpu / static_cast<double>(after - before);
  }
  return round;
}

// qor-fixed-answer-server on a free port, stopped when the object goes.
class FixedAnswerServer {
 public:
  bool Start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::string path = std::string(kBinDir) + "/qor-fixed-answer-server";
    char* argv[] = {&path[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv, environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[32] = {};
    pollfd wait{out[0], POLLIN, 0};
    ssize_t n = _pid > 0 && poll(&wait, 1, 10000) > 0 ? read(out[0], line, sizeof line - 1) : -1;
    close(out[0]);
    _port = n > 0 ? atoi(line) : 0;
    return _port > 0;
  }
  ~FixedAnswerServer() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
  int Port() const { return _port; }
  pid_t Pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  int _port = 0;
};

// One small part imported through the service, to be looked up.
bool ImportOnePart(const std::string& dir, const std::string& url) {
  std::string base = dir + "/hinge";
  std::ofstream(base + ".QORPart") << "hinge " << std::string(400, 'p') << "\n";
  std::ofstream(base + ".hvl") << "view " << std::string(300, 'v');
  std::ofstream(base + ".stp") << "ISO-10303-21; " << std::string(500, 's');
  std::ofstream(base + "_stamp.csv") << "part,stamp\nhinge,2026-03-02T08:15:00Z\n";
  return QORBenchRun({std::string(kBinDir) + "/qortyx", "-Url", url, "import-web", "--import-id",
                      kImportId, "--title", "Bench hinge", "--description", "A hinge to look up",
                      "--part", base + ".QORPart", "--hvl", base + ".hvl", "--step", base + ".stp",
                      "--metadata", base + "_stamp.csv"})
             .status == 0;
}

std::string Head(const std::string& target, int port, const std::string& lines) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         lines + "\r\n";
}

// The lookup request with a fresh token, or "" when none was given.
std::string LookupRequest(QORBenchService& service, int port) {
  std::string context = std::string("SecurityContext: ctx::") + kContext + "\r\n";
  std::string credential = service.AuthorizationLine() + "\r\n";
  std::string answer;
  if (!Exchange(port,
                Head("/resources/v1/application/CSRF/", port,
                     "Accept: application/json\r\nContent-Type: application/json\r\n" + context +
                         credential),
                answer))
    return "";
  size_t at = answer.find("\"value\":\"");
  if (at == std::string::npos) return "";
  at += 9;
  std::string token = answer.substr(at, answer.find('"', at) - at);
  return Head(std::string("/resources/xcadwq/findobject/v1?importid=") + kImportId +
                  "&importsource=Orvane",
              port,
              "Accept: application/json\r\nContent-Type: application/json\r\n" + context +
                  "TLM_CSRF_TOKEN: " + token + "\r\n" + credential);
}

int PortOf(const std::string& url) { return atoi(url.c_str() + url.rfind(':') + 1); }

}  // namespace

// "--load N SECONDS" only loads the service with N clients for SECONDS (to
// profile it), printing its rate. "--serve SECONDS FILE" only keeps both
// servers up for SECONDS, printing their ports, with the lookup's header
// lines (its credential among them) written to FILE, owner-only, for another
// load generator (ab -k -H ...).
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int loadClients = argc == 4 && std::string(argv[1]) == "--load" ? atoi(argv[2]) : 0;
  double loadSeconds = loadClients > 0 ? atof(argv[3]) : 0;
  double serveSeconds = argc == 4 && std::string(argv[1]) == "--serve" ? atof(argv[2]) : 0;
  std::string dir = std::filesystem::temp_directory_path() / "qortyx-bench-lookups-XXXXXX";
  if (!mkdtemp(&dir[0])) return 1;
  int status = 1;
  {
    QORBenchService service;
    FixedAnswerServer fixed;
    std::string request, answer;
    setenv("QOR_SECURITY_CONTEXT", kContext, 1);
    unsetenv("WendraUrl");
    if (!service.Start(dir + "/plm.db", dir + "/files") || !fixed.Start()) {
      fprintf(stderr, "bench_service_lookups: a server did not start\n");
    } else if (!ImportOnePart(dir, service.Url())) {
      fprintf(stderr, "bench_service_lookups: the part to look up was not imported\n");
    } else if ((request = LookupRequest(service, PortOf(service.Url()))).empty() ||
               !Exchange(PortOf(service.Url()), request, answer) ||
               answer.find(kImportId) == std::string::npos) {
      fprintf(stderr, "bench_service_lookups: the lookup does not find the part: %s\n",
              answer.c_str());
    } else {
      status = 0;
      if (serveSeconds > 0) {
        // The header lines after the request line and Host, one a line.
        int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* lines = fd >= 0 ? fdopen(fd, "w") : nullptr;
        size_t at = request.find("\r\n", request.find("\r\n") + 2) + 2;
        for (size_t end; lines && (end = request.find("\r\n", at)) != std::string::npos &&
                         end > at;
             at = end + 2)
          fprintf(lines, "%s\n", request.substr(at, end - at).c_str());
        if (!lines || fclose(lines) != 0) {
          fprintf(stderr, "bench_service_lookups: cannot write %s\n", argv[3]);
          status = 1;
        }
        printf("service %d\nfixed %d\nready\n", PortOf(service.Url()), fixed.Port());
        fflush(stdout);
        if (status == 0) std::this_thread::sleep_for(std::chrono::duration<double>(serveSeconds));
      } else if (loadClients > 0) {
        kRoundSeconds = loadSeconds;
        Round r = Load(PortOf(service.Url()), service.Pid(), loadClients, request);
        printf("%d clients: %.0f/s, %.1f us of CPU each\n", loadClients, r.rate,
               r.cpuPerLookup * 1e6);
        fflush(stdout);
      } else {
      printf("cores: %u; the lookup's answer: %zu bytes, the fixed answer's: 14\n",
             std::max(1u, std::thread::hardware_concurrency()),
             answer.size() - answer.find("\r\n\r\n") - 4);
      double ours[3] = {}, theirs[3] = {}, oursCpu[3] = {}, theirsCpu[3] = {};
      for (int i = 0; i < 3 && status == 0; ++i) {
        std::vector<double> a, b, aCpu, bCpu;
        bool oursFirst = i % 2 == 0;
        for (int round = 0; round < kRounds; ++round) {
          Round x, y;
          QORBenchAlternate(
              oursFirst,
              [&] { x = Load(PortOf(service.Url()), service.Pid(), kClients[i], request); },
              [&] { y = Load(fixed.Port(), fixed.Pid(), kClients[i], request); });
          if (x.rate < 0 || y.rate < 0) {
            fprintf(stderr, "bench_service_lookups: a connection failed at %d clients\n",
                    kClients[i]);
            status = 1;
          }
          a.push_back(x.rate);
          b.push_back(y.rate);
          aCpu.push_back(x.cpuPerLookup);
          bCpu.push_back(y.cpuPerLookup);
        }
        ours[i] = QORBenchMedian(a);
        theirs[i] = QORBenchMedian(b);
        oursCpu[i] = QORBenchMedian(aCpu);
        theirsCpu[i] = QORBenchMedian(bCpu);
      }
      if (status == 0) {
        for (int i = 0; i < 3; ++i) {
          std::string work = "lookups, " + std::to_string(kClients[i]) + " keep-alive clients";
          QORBenchPrintRateRatio(work.c_str(), "C fixed-answer server", theirs[i],
                                 "qor-storage-service", ours[i], kClients[i] == 1 ? 0 : 2.0);
          QORBenchPrintAmountRatio((work + ", server CPU time per lookup").c_str(),
                                   "qor-storage-service", oursCpu[i] * 1e6,
                                   "C fixed-answer server", theirsCpu[i] * 1e6, "us", 0);
        }
        QORBenchPrintRateRatio("lookups, the service from 8 to 64 clients", "8 clients", ours[1],
                               "64 clients", ours[2], 1.0);
      }
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

// The web import against qor-storage-service when the service fails: it is
// down, never answers, cuts the connection, answers an error page, a
// truncated, empty or oversized body, refuses access, or hands out a token
// that would inject a header line. Each import must end with its failure
// code within the configured timeout, print only what the web services
// print, leave no descriptor or child process behind, and the service must
// keep no object and no half-stored file.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QORClosedPort.h"
#include "QORFaultsSupport.h"
#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"
#include "http/QORServiceCredentials.h"
#include "process/QORProcess.h"
#include "store/QORPLMStore.h"

namespace {

typedef std::vector<std::string> Lines;

const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kCsrf[] = "/resources/v1/application/CSRF/";
const char kTicket[] = "/resources/xcadwq/checkinticket/v1";
const char kCheckIn[] = "/fcs/checkin";
const char kImport[] = "/resources/xcadwq/import/v1";

// Cases that stall use a short timeout, so that each ends well under
// kCaseLimitMs; the others a long one, so that a slow machine never makes a
// sound exchange time out. The bound is the behaviour under test: a failed
// exchange ends at once and a stalled one by the short timeout, never by
// the long one. They take at most 0.6 s under the sanitizers; the bound is
// generous for a loaded machine and still half the long timeout.
const char kShortTimeout[] = "0.5";
const char kLongTimeout[] = "10";
const int kCaseLimitMs = 5000;

// Whether a service started with "options" lets an exchange stall.
bool Stalls(const std::vector<std::string>& options) {
  for (const std::string& option : options)
    if (option == "--hang" || option == "--delay") return true;
  return false;
}

// Sets both HTTP timeouts for a scope.
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(bool stalls)
      : _connect("QOR_HTTP_CONNECT_TIMEOUT", stalls ? kShortTimeout : kLongTimeout),
        _stall("QOR_HTTP_TIMEOUT", stalls ? kShortTimeout : kLongTimeout) {}

 private:
  QORScopedEnv _connect;
  QORScopedEnv _stall;
};

struct PartFiles {
  QORTempDir dir;
  std::string part = dir.Write("bolt.QORPart", "part");
  std::string hvl = dir.Write("bolt.hvl", "hvl");
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;");
  std::string vkz = dir.Write("bolt.vkzprt", "vkz");
  std::string metadata = dir.Write("bolt_timestamp.csv", "part,stamp\nbolt,2026-12-01T08:00:00Z\n");
  std::string bigPart = dir.Write("big.QORPart", std::string(4 << 20, 'p'));
};

// "METHOD PATH STATUS" of each request in the service's log, in order.
Lines Requests(const std::string& log) {
  Lines out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string method, path, status;
    words >> method >> path >> status;
    if (method == "GET" || method == "POST") out.push_back(method + " " + path + " " + status);
  }
  return out;
}

int64_t Count(QORPLMStore& store, const char* sql) {
  QORPLMStore::Statement s(store, sql);
  return s.Step() == S_OK ? s.ColumnInt(0) : -1;
}

// What the stopped service keeps: objects and receipts in its store, and in
// its files folder only complete files, each recorded with its size.
struct Kept {
  int64_t objects = -1;
  int64_t receipts = -1;
  std::vector<std::string> problems;
};

Kept WhatTheServiceKeeps(const QORStorageServiceFixture& service) {
  Kept kept;
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(service.StorePath(), store))) {
    kept.problems.push_back("the store cannot be opened");
    return kept;
  }
  kept.objects = Count(*store, "SELECT count(*) FROM plm_objects WHERE origin = 'web'");
  kept.receipts = Count(*store, "SELECT count(*) FROM checkin_receipts");
  std::map<std::string, int64_t> recorded;
  QORPLMStore::Statement files(*store, "SELECT stored_name, size FROM receipt_files");
  while (files.Step() == S_OK) recorded[files.ColumnText(0)] = files.ColumnInt(1);
  DIR* dir = opendir(service.FilesDir().c_str());
  size_t seen = 0;
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    struct stat st;
    stat((service.FilesDir() + "/" + name).c_str(), &st);
    auto it = recorded.find(name);
    if (it == recorded.end())
      kept.problems.push_back("unrecorded file " + name);
    else if (it->second != st.st_size)
      kept.problems.push_back("file " + name + " holds " + std::to_string(st.st_size) +
                              " bytes of " + std::to_string(it->second));
  }
  if (dir) closedir(dir);
  if (seen != recorded.size()) kept.problems.push_back("a recorded file is missing");
  return kept;
}

// A relay between the client and the service that breaks into a request:
// once "cutAfter" bytes of the first request for "path" have gone to the
// service, it either shuts both sides of that connection (kCut) or stops
// passing the client's bytes on while it still relays the service's
// (kHold). Everything else is relayed as it comes. The destructor stops and
// joins every thread.
class CuttingRelay {
 public:
  enum Mode { kCut, kHold };
  CuttingRelay(int servicePort, std::string path, size_t cutAfter, Mode mode = kCut)
      : _servicePort(servicePort), _marker("POST " + path + " "), _cutAfter(cutAfter), _mode(mode) {
    _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    bind(_listen, reinterpret_cast<sockaddr*>(&address), size);
    listen(_listen, 8);
    getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    if (pipe2(_wake, O_CLOEXEC) != 0) _wake[0] = _wake[1] = -1;
    _threads.emplace_back([this] { Accept(); });
  }
  ~CuttingRelay() {
    if (write(_wake[1], "x", 1) < 0) {
    }
    for (std::thread& t : _threads) t.join();
    close(_listen);
    close(_wake[0]);
    close(_wake[1]);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  bool Cut() const { return _cut; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  // Waits for "fd" or the stop signal; true when "fd" is ready.
  bool Ready(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }

  void Accept() {
    // Only this thread starts others, so _threads grows safely here; the
    // destructor joins after this thread has ended.
    std::vector<std::thread> relays;
    while (Ready(_listen)) {
      int client = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      relays.emplace_back([this, client] { Relay(client); });
    }
    for (std::thread& t : relays) t.join();
  }

  void Relay(int client) {
    int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(_servicePort);
    if (connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string upstream;  // what went to the service, while looking for the marker
      size_t requestStart = std::string::npos;
      bool holding = false;
      for (;;) {
        pollfd p[3] = {
            {holding ? -1 : client, POLLIN, 0}, {service, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) continue;
        if (p[2].revents & POLLIN) break;
        char buffer[16384];
        if (p[1].revents & (POLLIN | POLLHUP)) {
          ssize_t n = read(service, buffer, sizeof buffer);
          if (n <= 0 || send(client, buffer, n, MSG_NOSIGNAL) != n) break;
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
          ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          size_t take = static_cast<size_t>(n);
          if (!_cut) {
            upstream.append(buffer, take);
            if (requestStart == std::string::npos) requestStart = upstream.find(_marker);
            if (requestStart != std::string::npos && upstream.size() - requestStart >= _cutAfter) {
              take -= upstream.size() - requestStart - _cutAfter;
              _cut = true;
            }
          }
          if (send(service, buffer, take, MSG_NOSIGNAL) != static_cast<ssize_t>(take)) break;
          if (_cut && requestStart != std::string::npos) {
            if (_mode == kCut) break;
            holding = true;
          }
        }
      }
    }
    shutdown(client, SHUT_RDWR);
    shutdown(service, SHUT_RDWR);
    close(client);
    close(service);
  }

  int _servicePort;
  std::string _marker;
  size_t _cutAfter;
  Mode _mode;
  int _listen = -1;
  int _port = 0;
  int _wake[2];
  std::atomic<bool> _cut{false};
  std::vector<std::thread> _threads;
};

// A port whose connections never complete: it listens with a backlog that
// one connection, never accepted, already fills, so the kernel drops every
// further handshake.
class SilentPort {
 public:
  SilentPort() {
    _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(_listen, reinterpret_cast<sockaddr*>(&address), size);
    listen(_listen, 0);
    getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    _filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(_filler, reinterpret_cast<sockaddr*>(&address), size);
    pollfd p = {_filler, POLLOUT, 0};
    poll(&p, 1, 5000);  // established: the backlog is full from here
  }
  ~SilentPort() {
    close(_filler);
    close(_listen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }

 private:
  int _listen = -1;
  int _filler = -1;
  int _port = 0;
};

// Where a case's import is pointed.
enum Target { kTheService, kRefusedPort, kSilentPort };

struct FaultCase {
  const char* label;
  std::vector<std::string> options;  // the service's fault options
  HRESULT hr;
  Lines requests;        // what the service's log shows, "METHOD PATH STATUS"
  int64_t objects = 0;   // web objects in the store afterwards
  int64_t receipts = 0;  // check-in receipts in the store afterwards
  Target target = kTheService;
  const char* maxAnswer = nullptr;  // QOR_HTTP_MAX_ANSWER
  bool bigPart = false;             // a part file of 4 MiB, more than the sockets buffer
};

// Runs the web import of the sample part against a service started with
// the case's options and checks everything the case says.
void RunFaultCase(const FaultCase& c, const PartFiles& files) {
  SCOPED_TRACE(c.label);
  QORStorageServiceFixture service(c.options);
  ASSERT_TRUE(service.Started()) << service.Error();
  QORRefusingPort refusing;
  SilentPort silent;
  // Discovery has nothing to go on, so the import takes the storage URL as
  // this process last recorded it.
  QORTyxHelper::_usTelmorURL = (c.target == kRefusedPort  ? refusing.Url()
                                : c.target == kSilentPort ? silent.Url()
                                                          : service.Url())
                                   .c_str();
  QORScopedEnv maxAnswer("QOR_HTTP_MAX_ANSWER", c.maxAnswer);
  ScopedTimeouts timeouts(Stalls(c.options) || c.target == kSilentPort);

  int descriptors = QOROpenDescriptors();
  int children = QORChildProcesses();
  QORUnicodeString objectId("old");
  auto start = std::chrono::steady_clock::now();
  QORCaptureStdout capture;
  HRESULT hr;
  {
    QORTyxHelper helper;
    hr = helper.ImportIntoDuvra("ORV-1", "D", "T", c.bigPart ? files.bigPart : files.part,
                                files.hvl, files.step, files.vkz, files.metadata, objectId);
  }
  std::string printed = capture.Take();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();

  EXPECT_HR(c.hr, hr);
  EXPECT_EQ("", printed);  // no failure here prints a line of the web services
  EXPECT_EQ("old", objectId.ToUTF8());
  EXPECT_LT(ms, kCaseLimitMs);
  EXPECT_EQ(descriptors, QOROpenDescriptors());
  EXPECT_EQ(children, QORChildProcesses());

  // Stopped, the service has written every log line and holds still.
  service.Stop();
  EXPECT_EQ(c.requests, Requests(service.Log())) << service.Log();
  Kept kept = WhatTheServiceKeeps(service);
  EXPECT_EQ(c.objects, kept.objects);
  EXPECT_EQ(c.receipts, kept.receipts);
  EXPECT_EQ(Lines{}, kept.problems);
}

class WebFaultsTest : public ::testing::Test {
 protected:
  // Discovery, which runs once per process, finds nothing: from then on the
  // web operations go to whatever storage URL a case records.
  void SetUp() override {
    QORTyxHelper helper;
    QORTyxHelperTestAccess(helper).GetServerURL();
  }

  PartFiles _files;
  QORScopedEnv _launcher{"WendraUrl", nullptr};
  QORScopedEnv _onPremise{"ITTelmorConfig", nullptr};
  QORScopedEnv _context{"QOR_SECURITY_CONTEXT", kContext};
  ScopedTimeouts _timeouts{false};
};

std::string Get(const std::string& path, int status) {
  return "GET " + path + " " + std::to_string(status);
}
std::string Post(const std::string& path, int status) {
  return "POST " + path + " " + std::to_string(status);
}

// A service that cannot be reached.
TEST_F(WebFaultsTest, ServiceUnreachable) {
  const FaultCase kCases[] = {
      {"service down", {}, E_FAIL, {}, 0, 0, kRefusedPort},
      {"service's host never completes a connection", {}, E_FAIL, {}, 0, 0, kSilentPort},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

// A service that takes requests but does not answer them in time.
TEST_F(WebFaultsTest, ServiceSilentBeforeTheUploads) {
  const std::string csrf = kCsrf;
  const FaultCase kCases[] = {
      {"token never answered", {"--hang", csrf}, E_FAIL, {Get(csrf, 503)}},
      {"answer slower than the timeout", {"--delay", "2000"}, E_FAIL, {Get(csrf, 200)}},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

TEST_F(WebFaultsTest, ServiceSilentDuringOrAfterTheUploads) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  const FaultCase kCases[] = {
      {"authoring upload never answered",
       {"--hang", checkIn},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 503)}},
      // The service reads nothing of the body: the upload stalls in sending.
      {"authoring upload of 4 MiB never read",
       {"--hang", checkIn},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 503)},
       0,
       0,
       kTheService,
       nullptr,
       true},
      {"import request never answered",
       {"--hang", import},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
        Post(import, 503)},
       0,
       2},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

// A connection that breaks off in the middle of an exchange.
TEST_F(WebFaultsTest, ConnectionCutOff) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  const FaultCase kCases[] = {
      // The check-in is recorded before its answer is cut: its files are
      // kept whole, and the import goes no further.
      {"authoring upload answer cut",
       {"--cut", checkIn},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200)},
       0,
       1},
      // The service creates the object, then the answer that names it is
      // lost: the client cannot know.
      {"import answer cut",
       {"--cut", import},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
        Post(import, 200)},
       1,
       2},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

// A service that answers, but not what the import needs.
TEST_F(WebFaultsTest, ErrorPages) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  const std::string html =
      "<html><head><title>500 Internal Server Error</title></head>"
      "<body><h1>Internal Server Error</h1></body></html>";
  const FaultCase kCases[] = {
      {"token: 500 with an HTML page",
       {"--answer", csrf + ",500," + html},
       E_FAIL,
       {Get(csrf, 500)}},
      // The upload takes any answer as its receipt; the service then refuses
      // the import that names it.
      {"check-in: 500 with an HTML page",
       {"--answer", checkIn + ",500," + html},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 500), Post(checkIn, 500),
        Post(import, 403)}},
      {"import: 500 with an HTML page",
       {"--answer", import + ",500," + html},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
        Post(import, 500)},
       0,
       2},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

TEST_F(WebFaultsTest, TruncatedOrOversizedAnswers) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  const FaultCase kCases[] = {
      {"ticket: truncated JSON",
       {"--answer", ticket + ",200,{\"results\":[{\"types\":[\"Component\"],\"ticket\":\"ab"},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200)}},
      {"import: truncated JSON",
       {"--answer", import + ",200,{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"0123"},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
        Post(import, 200)},
       0,
       2},
      {"token: answer over the client's limit",
       {"--answer", csrf + ",200,{\"csrf\":{\"value\":\"" + std::string(600, 'a') + "\"}}"},
       E_FAIL,
       {Get(csrf, 200)},
       0,
       0,
       kTheService,
       "512"},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

TEST_F(WebFaultsTest, EmptyAnswers) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  const FaultCase kCases[] = {
      {"token: empty body", {"--answer", csrf + ",200,"}, E_FAIL, {Get(csrf, 200)}},
      {"check-in: empty body",
       {"--answer", checkIn + ",200,"},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200)}},
      {"import: empty body",
       {"--answer", import + ",200,"},
       E_FAIL,
       {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
        Post(import, 200)},
       0,
       2},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

TEST_F(WebFaultsTest, RefusalsAndInjectedLines) {
  const std::string csrf = kCsrf, ticket = kTicket, checkIn = kCheckIn, import = kImport;
  Lines refusedImport = {Get(csrf, 200), Post(ticket, 200), Post(checkIn, 200), Post(checkIn, 200),
                         Post(import, 403)};
  const FaultCase kCases[] = {
      {"no access to the common space", {"--deny-common-space"}, E_UNEXPECTED, refusedImport, 0, 2},
      // The token's CR LF would end the header line and start another: the
      // line is refused and nothing of the ticket request is sent.
      {"token holding CR LF",
       {"--answer", csrf + ",200,{\"csrf\":{\"value\":\"abc\\r\\nX-Injected: 1\"}}"},
       E_FAIL,
       {Get(csrf, 200)}},
      {"token ending in CR LF",
       {"--answer", csrf + ",200,{\"csrf\":{\"value\":\"abc\\r\\n\"}}"},
       E_FAIL,
       {Get(csrf, 200)}},
  };
  for (const FaultCase& c : kCases) RunFaultCase(c, _files);
}

}  // namespace

namespace {

// The authoring upload stops arriving part-way through the part file: the
// upload fails at once, the service drops what it had received of the file,
// and the ticket is still good for a second try.
TEST_F(WebFaultsTest, ConnectionCutDuringAnUploadLeavesNoHalfStoredFile) {
  QORStorageServiceFixture service({"--allow-host", "127.0.0.1"});  // the relay's port too
  ASSERT_TRUE(service.Started()) << service.Error();
  const size_t kCut = 1 << 20;  // a quarter of the part file
  int descriptors = QOROpenDescriptors();
  {
    QORTyxHelper helper;
    QORTyxHelperTestAccess access(helper);
    QORUnicodeString url(service.Url().c_str()), token, checkInUrl, componentTicket, derivedTicket;
    ASSERT_HR(S_OK, access.GetDuvraCSRFToken(url, kContext, token));
    ASSERT_HR(S_OK, access.GetDuvraCheckInTicket(url, kContext, token, checkInUrl, componentTicket,
                                                 derivedTicket));
    ASSERT_EQ(service.Url(kCheckIn), checkInUrl.ToUTF8());

    QORUnicodeString receipt("old");
    HRESULT hr;
    auto start = std::chrono::steady_clock::now();
    QORCaptureStdout capture;
    {
      CuttingRelay relay(service.Port(), kCheckIn, kCut);
      QORScopedCredentials viaRelay(relay.Url(), QORFindServiceKey(service.Url()));
      hr = access.CheckInAuthFiles((relay.Url() + kCheckIn).c_str(), componentTicket, token,
                                   _files.bigPart.c_str(), _files.hvl.c_str(), receipt);
      EXPECT_TRUE(relay.Cut());
    }
    std::string printed = capture.Take();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_HR(E_FAIL, hr);
    EXPECT_EQ("", printed);
    EXPECT_EQ("old", receipt.ToUTF8());
    EXPECT_LT(ms, kCaseLimitMs);

    // The ticket was not used up: a second try goes through.
    QORUnicodeString retried;
    EXPECT_HR(S_OK, access.CheckInAuthFiles(checkInUrl, componentTicket, token, _files.part.c_str(),
                                            _files.hvl.c_str(), retried));
  }
  EXPECT_EQ(descriptors, QOROpenDescriptors());

  // Stopped, the service has handled the cut request to its end.
  EXPECT_EQ(0, service.Stop());
  Lines requests = Requests(service.Log());
  std::sort(requests.begin() + 2, requests.end());  // the cut request may end after the retry
  // The cut request is refused: as an incomplete body (400), or, when the
  // retry has used the ticket before the cut was noticed, as a used ticket.
  ASSERT_EQ(4u, requests.size()) << service.Log();
  EXPECT_EQ((Lines{Get(kCsrf, 200), Post(kTicket, 200), Post(kCheckIn, 200)}),
            Lines(requests.begin(), requests.begin() + 3))
      << service.Log();
  EXPECT_TRUE(requests[3] == Post(kCheckIn, 400) || requests[3] == Post(kCheckIn, 409))
      << service.Log();
  Kept kept = WhatTheServiceKeeps(service);
  EXPECT_EQ(1, kept.receipts);
  EXPECT_EQ(Lines{}, kept.problems);
}

// A file that grows or shrinks by a byte while its upload travels: the
// upload fails with the file's code and the messages of a file that cannot
// be read, the service never receives a whole body (it refuses the cut one
// and keeps nothing of it), and the ticket stays good for the file as it is
// now.
TEST_F(WebFaultsTest, AFileThatChangesSizeWhileItsUploadTravelsFailsTheUpload) {
  const off_t kSize = 4 << 20;  // well beyond what is read ahead of the bytes sent
  struct Case {
    const char* label;
    bool authoring;
    bool secondChanges;  // else the first file
    int delta;
    const char* printed;
  };
  const Case kCases[] = {
      {"part file grows", true, false, 1,
       "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"
       "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!"},
      {"visualization file shrinks", true, true, -1,
       "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!"
       "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!"},
      {"STEP file shrinks", false, false, -1,
       "\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!"
       "\n QORTyxWebServicesHelper::CheckInDOFiles failed!"},
      {"VKZ part file grows", false, true, 1,
       "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!"
       "\n QORTyxWebServicesHelper::CheckInDOFiles failed!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    QORTempDir dir;
    std::string first = dir.Write(c.authoring ? "bolt.QORPart" : "bolt.stp", "first");
    std::string second = dir.Write(c.authoring ? "bolt.hvl" : "bolt.vkzprt", "second");
    const std::string& changing = c.secondChanges ? second : first;
    ASSERT_EQ(0, truncate(changing.c_str(), kSize));

    QORTyxHelper helper;
    QORTyxHelperTestAccess access(helper);
    QORUnicodeString url(service.Url().c_str()), token, checkInUrl, componentTicket, derivedTicket;
    ASSERT_HR(S_OK, access.GetDuvraCSRFToken(url, kContext, token));
    ASSERT_HR(S_OK, access.GetDuvraCheckInTicket(url, kContext, token, checkInUrl, componentTicket,
                                                 derivedTicket));
    auto upload = [&](QORUnicodeString& receipt) {
      return c.authoring ? access.CheckInAuthFiles(checkInUrl, componentTicket, token, first.c_str(),
                                                   second.c_str(), receipt)
                         : access.CheckInDOFiles(checkInUrl, derivedTicket, token, first.c_str(),
                                                 second.c_str(), receipt);
    };
    QORUnicodeString receipt("old");
    HRESULT hr;
    std::string printed;
    {
      QOROnFirstBytesSent change(
          [&] { ASSERT_EQ(0, truncate(changing.c_str(), kSize + c.delta)); });
      QORCaptureStdout capture;
      hr = upload(receipt);
      printed = capture.Take();
      EXPECT_TRUE(change.Ran());
    }
    EXPECT_HR(QOR_E_FILE_CHANGED, hr);
    EXPECT_EQ(c.printed, printed);
    EXPECT_EQ("old", receipt.ToUTF8());
    QORUnicodeString retried;
    EXPECT_HR(S_OK, upload(retried));

    // Stopped, the service has handled the cut request to its end.
    EXPECT_EQ(0, service.Stop());
    Lines requests = Requests(service.Log());
    ASSERT_EQ(4u, requests.size()) << service.Log();
    std::sort(requests.begin() + 2, requests.end());  // the cut request may end after the retry
    EXPECT_EQ((Lines{Get(kCsrf, 200), Post(kTicket, 200), Post(kCheckIn, 200)}),
              Lines(requests.begin(), requests.begin() + 3));
    EXPECT_TRUE(requests[3] == Post(kCheckIn, 400) || requests[3] == Post(kCheckIn, 409))
        << service.Log();
    Kept kept = WhatTheServiceKeeps(service);
    EXPECT_EQ(1, kept.receipts);
    EXPECT_EQ(Lines{}, kept.problems);
  }
}

}  // namespace

namespace {

// qortyx import-web in a process of its own, so that discovery runs afresh:
// the exit status and the printed lines of each failure, in time.
struct CommandCase {
  const char* label;
  std::vector<std::string> options;
  bool launcherDown;
  int exitStatus;
  const char* out;
  const char* reason;  // what the one line on standard error says after the code
};

void RunCommandCase(const CommandCase& c, const PartFiles& files) {
  SCOPED_TRACE(c.label);
  QORStorageServiceFixture service(c.options);
  ASSERT_TRUE(service.Started()) << service.Error();
  QORRefusingPort refusing;
  ScopedTimeouts timeouts(Stalls(c.options));
  int children = QORChildProcesses();
  auto start = std::chrono::steady_clock::now();
  QORProgramResult run = QORRunProgram({QORBinaryDir() + "/qortyx",
                                        "-WendraUrl",
                                        c.launcherDown ? refusing.Url() : service.Url(),
                                        "import-web",
                                        "--import-id",
                                        "ORV-1",
                                        "--title",
                                        "T",
                                        "--description",
                                        "D",
                                        "--part",
                                        files.part,
                                        "--hvl",
                                        files.hvl,
                                        "--step",
                                        files.step,
                                        "--vkz",
                                        files.vkz,
                                        "--metadata",
                                        files.metadata});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_EQ(c.exitStatus, run.exitStatus) << run.err;
  EXPECT_EQ(c.out, run.out);
  EXPECT_EQ(std::string("qortyx: import-web failed (") + c.reason + "\n",
            std::regex_replace(run.err, std::regex("127\\.0\\.0\\.1:[0-9]+"), "HOST"));
  EXPECT_LT(ms, kCaseLimitMs);
  EXPECT_EQ(children, QORChildProcesses());
  service.Stop();
  Kept kept = WhatTheServiceKeeps(service);
  EXPECT_EQ(0, kept.objects);
  EXPECT_EQ(Lines{}, kept.problems);
}

TEST_F(WebFaultsTest, ImportWebCommandWhenDiscoveryFails) {
  const CommandCase kCases[] = {
      {"launcher down",
       {},
       true,
       4,
       "\nresult: 0x80004005\n",
       "E_FAIL): cannot connect to http://HOST/environment/list: Connection refused"},
      {"environment list never answered",
       {"--hang", "/environment/list"},
       false,
       4,
       "\nresult: 0x80004005\n",
       "E_FAIL): http://HOST/environment/list timed out: no byte moved for 0.5 s"},
      {"environment list: 500 with an HTML page",
       {"--answer", "/environment/list,500,<html><body>Internal Server Error</body></html>"},
       false,
       1,
       "\nresult: 0x80004005\n",
       "E_FAIL): GET http://HOST/environment/list answered 500 Internal Server Error"},
  };
  for (const CommandCase& c : kCases) RunCommandCase(c, _files);
}

TEST_F(WebFaultsTest, ImportWebCommandWhenTheImportFails) {
  const CommandCase kCases[] = {
      {"import request never answered",
       {"--hang", kImport},
       false,
       4,
       "\nresult: 0x80004005\n",
       "E_FAIL): http://HOST/resources/xcadwq/import/v1 timed out: no byte moved for 0.5 s"},
      {"token holding CR LF",
       {"--answer", std::string(kCsrf) + ",200,{\"csrf\":{\"value\":\"a\\r\\nb\"}}"},
       false,
       1,
       "\nresult: 0x80004005\n",
       "E_FAIL): refused the header line TLM_CSRF_TOKEN (a line break inside, or no CR LF at its "
       "end): the request to http://HOST/resources/xcadwq/checkinticket/v1 is not sent"},
      {"no access to the common space",
       {"--deny-common-space"},
       false,
       1,
       "\nresult: 0x8000FFFF\n",
       "E_UNEXPECTED): POST http://HOST/resources/xcadwq/import/v1 answered 403 Forbidden: User "
       "does not have access to 'Common Space'."},
  };
  for (const CommandCase& c : kCases) RunCommandCase(c, _files);
}

}  // namespace

namespace {

// Waits for a file whose name ends in ".part" to be created in the folder
// that "watch" (an inotify descriptor) watches, and gives its name; gives ""
// once "ended" (an eventfd) says that no such file is coming.
std::string WaitForPartFile(int watch, int ended) {
  for (;;) {
    pollfd p[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return "";
    if (p[1].revents) return "";
    if (!p[0].revents) continue;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      std::string name = event->len ? event->name : "";
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return name;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// The service crashes while the part file is arriving: the upload fails,
// and the restarted service has dropped the half-received file.
TEST_F(WebFaultsTest, ServiceCrashDuringAnUploadLeavesNoHalfStoredFile) {
  QORStorageServiceFixture service({"--allow-host", "127.0.0.1"});  // the relay's port too
  ASSERT_TRUE(service.Started()) << service.Error();
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, service.FilesDir().c_str(), IN_CREATE), 0);
  {
    QORTyxHelper helper;
    QORTyxHelperTestAccess access(helper);
    QORUnicodeString url(service.Url().c_str()), token, checkInUrl, componentTicket, derivedTicket;
    ASSERT_HR(S_OK, access.GetDuvraCSRFToken(url, kContext, token));
    ASSERT_HR(S_OK, access.GetDuvraCheckInTicket(url, kContext, token, checkInUrl, componentTicket,
                                                 derivedTicket));
    CuttingRelay relay(service.Port(), kCheckIn, 1 << 20, CuttingRelay::kHold);
    QORScopedCredentials viaRelay(relay.Url(), QORFindServiceKey(service.Url()));
    QORUnicodeString receipt("old");
    HRESULT hr = S_OK;
    QORCaptureStdout capture;
    int ended = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(ended, 0);
    std::thread upload([&] {
      hr = access.CheckInAuthFiles((relay.Url() + kCheckIn).c_str(), componentTicket, token,
                                   _files.bigPart.c_str(), _files.hvl.c_str(), receipt);
      uint64_t one = 1;
      EXPECT_EQ(8, write(ended, &one, sizeof one));
    });
    std::string part = WaitForPartFile(watch, ended);
    service.Kill();
    upload.join();
    close(ended);
    EXPECT_EQ("", capture.Take());
    EXPECT_HR(E_FAIL, hr);
    EXPECT_EQ("old", receipt.ToUTF8());
    ASSERT_NE("", part) << "the upload never reached the files folder";
    EXPECT_TRUE(std::filesystem::exists(service.FilesDir() + "/" + part));
  }
  close(watch);

  ASSERT_TRUE(service.Restart()) << service.Error();
  service.Stop();
  Kept kept = WhatTheServiceKeeps(service);
  EXPECT_EQ(0, kept.receipts);
  EXPECT_EQ(Lines{}, kept.problems);
}

}  // namespace

namespace {

// One helper, and so one HTTP client, goes on serving after a failed
// import: the next import against a sound service goes through.
TEST_F(WebFaultsTest, SameHelperImportsAgainAfterAFault) {
  const std::string csrf = kCsrf, checkIn = kCheckIn, import = kImport;
  struct Case {
    const char* label;
    std::vector<std::string> options;
  } kCases[] = {
      {"after a timeout", {"--hang", import}},
      {"after an answer cut off", {"--cut", checkIn}},
      {"after a refused header line",
       {"--answer", csrf + ",200,{\"csrf\":{\"value\":\"a\\r\\nb\"}}"}},
  };
  QORStorageServiceFixture sound;
  ASSERT_TRUE(sound.Started()) << sound.Error();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageServiceFixture faulty(c.options);
    ASSERT_TRUE(faulty.Started()) << faulty.Error();
    QORTyxHelper helper;
    QORUnicodeString objectId;
    QORTyxHelper::_usTelmorURL = faulty.Url().c_str();
    {
      ScopedTimeouts timeouts(Stalls(c.options));
      EXPECT_HR(E_FAIL, helper.ImportIntoDuvra("ORV-F", "D", "T", _files.part, _files.hvl,
                                               _files.step, _files.vkz, _files.metadata, objectId));
    }
    QORTyxHelper::_usTelmorURL = sound.Url().c_str();
    std::string id = "ORV-" + std::to_string(++n);
    EXPECT_HR(S_OK, helper.ImportIntoDuvra(id.c_str(), "D", "T", _files.part, _files.hvl,
                                           _files.step, _files.vkz, _files.metadata, objectId));
    EXPECT_FALSE(objectId.IsEmpty());
  }
}

}  // namespace

namespace {

// A client that keeps its connection open between requests (as the helper's
// client does) does not hold a stopping service up.
TEST_F(WebFaultsTest, ServiceStopsPromptlyWhileAClientKeepsItsConnection) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTyxHelper helper;
  QORTyxHelperTestAccess access(helper);
  QORUnicodeString token;
  ASSERT_HR(S_OK, access.GetDuvraCSRFToken(service.Url().c_str(), kContext, token));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, service.Stop());  // -1: it had to be killed
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_LT(ms, kCaseLimitMs);
}

}  // namespace

namespace {

// qortyx import-web killed while it fingerprints: the tool it started dies
// with it. The tool here is a stand-in that tells its process id and then
// runs until it is killed, as CertUtil does on a file that takes long.
TEST(WebFaultsKilledClient, KilledWhileFingerprintingLeavesNoToolRunning) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  PartFiles files;
  std::string ready = files.dir.File("tool-ready");
  ASSERT_EQ(0, mkfifo(ready.c_str(), 0600));
  std::string tool =
      files.dir.Write("certutil.sh", "#!/bin/sh\necho $$ > \"" + ready + "\"\nexec sleep 100000\n");
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  QORScopedEnv certutil("QOR_CERTUTIL", tool.c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  // A killed import leaves its private folder of early fingerprints behind.
  QORScopedEnv temporary("TMPDIR", files.dir.path().c_str());

  QORProcess qortyx;
  ASSERT_HR(S_OK,
            QORStartProcess(QORBinaryDir() + "/qortyx",
                            {"-WendraUrl", service.Url(), "import-web", "--import-id", "ORV-KILLED",
                             "--title", "T", "--description", "D", "--part", files.part, "--hvl",
                             files.hvl, "--step", files.step, "--metadata", files.metadata},
                            files.dir.File("qortyx.out"), qortyx));
  // Opening the read end waits for the tool to open the write end.
  std::ifstream in(ready);
  pid_t toolPid = 0;
  in >> toolPid;
  ASSERT_GT(toolPid, 0);
  ASSERT_EQ(0, kill(qortyx.pid, SIGKILL));
  int status = 0;
  ASSERT_HR(S_OK, QORWaitProcess(qortyx, status));
  EXPECT_EQ(128 + SIGKILL, status);
  // The tool's end is the behaviour: it is killed with qortyx at once; the
  // bound leaves a minute for a loaded machine.
  bool ended = QORProcessEndsWithin(toolPid, 60000);
  if (!ended) kill(toolPid, SIGKILL);
  EXPECT_TRUE(ended) << "the tool outlived the killed qortyx";
}

}  // namespace

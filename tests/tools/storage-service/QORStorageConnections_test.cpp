// What clients can do to the service over their connections: a second
// service on its port, slow clients, floods of header lines and of tokens,
// pipelined requests.
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "QORStorageTestClient.h"

using namespace storage_test;

namespace {

// Memory figures mean nothing under AddressSanitizer, which keeps freed
// memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
const bool kMemoryIsMeasured = false;
#else
const bool kMemoryIsMeasured = true;
#endif

TEST(StorageConnectionsTest, ASecondServiceOnTheSamePortIsRefused) {
  QORStorageServiceFixture first;
  ASSERT_TRUE(first.Started()) << first.Error();
  std::string port = std::to_string(first.Port());
  const std::string message =
      "qor-storage-service: cannot listen on 127.0.0.1:" + port + ": Address already in use\n";
  QORStorageServiceFixture second({"--port", port});
  ASSERT_FALSE(second.Started()) << "two services share port " << port;
  EXPECT_NE(std::string::npos, second.Log().find(message)) << second.Log();
  // And the start fails as a whole.
  QORTempDir dir;
  QORProgramResult again =
      QORRunProgram({QORBinaryDir() + "/qor-storage-service", "--port", port, "--store",
                     dir.File("plm.db"), "--files", dir.File("files")});
  EXPECT_EQ(1, again.exitStatus);
  EXPECT_EQ("", again.out);
  EXPECT_EQ(message, again.err);
  EXPECT_EQ(200, ImportPart(first, "ORV-1"));
}

// Clients that send the head of a request and never finish it hold no
// worker: an import goes through beside a hundred of them.
TEST(StorageConnectionsTest, AnImportGoesThroughWhileManySlowClientsAreConnected) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(new RawConnection(service.Port()));
    ASSERT_TRUE(slow.back()->Send("GET /environment/list HTTP/1.1\r\n" + ServiceLines(service)));
  }
  EXPECT_EQ(200, ImportPart(service, "ORV-1"));
}

// The heads of requests with bodies that the service reads (an import and a
// check-in of the library's), each followed by the first bytes of its body.
std::vector<std::string> SlowBodyStarts(const QORStorageServiceFixture& service,
                                        const std::string& token) {
  return {
      RequestHead(service, "POST", "/resources/xcadwq/import/v1",
                  {"Content-Type: application/json",
                   std::string("SecurityContext: ctx::") + kContext, "TLM_CSRF_TOKEN: " + token},
                  100000) +
          "{\"importsource\"",
      RequestHead(service, "POST", "/fcs/checkin",
                  {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                   "TLM_CSRF_TOKEN: " + token},
                  1000000) +
          "--" + kBoundary + "\r\n",
  };
}

// Seconds that a web import of the sample part takes; its status in "status".
double TimedImport(const QORStorageServiceFixture& service, const std::string& importId,
                   long& status) {
  auto start = std::chrono::steady_clock::now();
  status = ImportPart(service, importId);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bodies that stop coming hold no worker: as many of them as there are
// workers leave an import as quick as ever. Before, each held a worker until
// its body timeout (30 s), and the import waited for them; the bound on its
// time is what is tested, set far above its usual tenth of a second.
TEST(StorageConnectionsTest, AnImportGoesThroughBesideAsManyStalledBodiesAsWorkers) {
  QORStorageServiceFixture service;  // 32 workers
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  std::string token = client.Token();
  ASSERT_FALSE(token.empty());
  std::vector<std::string> starts = SlowBodyStarts(service, token);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.emplace_back(new RawConnection(service.Port()));
    ASSERT_TRUE(slow.back()->Send(starts[i % starts.size()]));
  }
  long status = 0;
  EXPECT_LT(TimedImport(service, "ORV-1", status), 10.0);
  EXPECT_EQ(200, status);
  for (auto& connection : slow) EXPECT_FALSE(connection->WaitForClose(0)) << "still served";
}

// Connections of our own that send requests slowly and come back as soon as
// they are closed, from a thread of their own, until stopped: half of them
// heads that never end, half bodies that never end.
class SlowCrowd {
 public:
  SlowCrowd(int port, size_t size, std::vector<std::string> starts)
      : _port(port), _starts(std::move(starts)), _fds(size, -1) {
    _thread = std::thread([this] { Run(); });
  }
  ~SlowCrowd() {
    _stop = true;
    _thread.join();
    for (int fd : _fds)
      if (fd >= 0) close(fd);
  }
  // Whether "count" connections that the service closed have come back
  // within "timeout".
  bool WaitForReturns(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _returned.wait_for(lock, timeout, [&] { return _returns >= count; });
  }

 private:
  int Connect(size_t i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                   errno != EINPROGRESS)) {
      if (fd >= 0) close(fd);
      return -1;
    }
    // Sent once the connection is made; a few bytes fit any socket buffer.
    const std::string& start =
        i % 2 ? _starts[(i / 2) % _starts.size()] : "POST /resources/xcadwq/import/v1 HTTP/1.1\r\n";
    _pending[fd] = start;
    return fd;
  }
  void Run() {
    auto trickle = std::chrono::steady_clock::now();
    while (!_stop) {
      std::vector<pollfd> polls;
      for (size_t i = 0; i < _fds.size(); ++i) {
        if (_fds[i] < 0) _fds[i] = Connect(i);
        if (_fds[i] >= 0)
          polls.push_back(
              {_fds[i], static_cast<short>(_pending.count(_fds[i]) ? POLLOUT : POLLIN), 0});
      }
      if (poll(polls.data(), polls.size(), 50) < 0) continue;
      bool tick = std::chrono::steady_clock::now() - trickle > std::chrono::seconds(1);
      if (tick) trickle = std::chrono::steady_clock::now();
      for (size_t i = 0, p = 0; i < _fds.size(); ++i) {
        if (_fds[i] < 0) continue;
        const pollfd& state = polls[p++];
        int fd = _fds[i];
        bool closed = state.revents & (POLLERR | POLLHUP);
        auto pending = _pending.find(fd);
        if (!closed && pending != _pending.end() && (state.revents & POLLOUT)) {
          closed = send(fd, pending->second.data(), pending->second.size(), MSG_NOSIGNAL) < 0;
          _pending.erase(pending);
        } else if (!closed && (state.revents & POLLIN)) {
          char buffer[4096];
          closed = recv(fd, buffer, sizeof buffer, 0) <= 0;
        } else if (!closed && tick && pending == _pending.end()) {
          closed = send(fd, "x", 1, MSG_NOSIGNAL) < 0;  // one more byte of the head or body
        }
        if (closed) {
          _pending.erase(fd);
          close(fd);
          _fds[i] = -1;
          std::lock_guard<std::mutex> lock(_mutex);
          ++_returns;
          _returned.notify_all();
        }
      }
    }
  }

  int _port;
  std::vector<std::string> _starts;
  std::vector<int> _fds;
  std::map<int, std::string> _pending;  // what a connection still has to send first
  std::atomic<bool> _stop{false};
  std::mutex _mutex;  // over _returns
  std::condition_variable _returned;
  uint64_t _returns = 0;
  std::thread _thread;
};

// More slow connections than the service takes, each back as soon as it is
// closed: the service makes room for a new connection by closing the slowest,
// so imports still go through, in their usual time. Before, each new
// connection was closed at once while the slow ones held every place; the
// bound on the time is what is tested, set far above an import's usual tenth
// of a second, and below the slow ones' head timeout (10 s), which would
// otherwise have made room.
TEST(StorageConnectionsTest, ImportsGoThroughBesideMoreSlowReturningConnectionsThanPlaces) {
  // Both sides need a descriptor a connection, and more.
  rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  }
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  std::string token = client.Token();
  ASSERT_FALSE(token.empty());
  SlowCrowd crowd(service.Port(), 600, SlowBodyStarts(service, token));
  // The crowd fills every place before the imports begin.
  ASSERT_TRUE(crowd.WaitForReturns(100, std::chrono::seconds(10)))
      << "the service has closed slow connections to make room";
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    long status = 0;
    EXPECT_LT(TimedImport(service, "ORV-" + std::to_string(i), status), 8.0);
    EXPECT_EQ(200, status);
  }
}

// A head must arrive whole within the head timeout, however its bytes are
// spread; a body must keep up the minimum rate once its grace is over.
TEST(StorageConnectionsTest, TricklingClientsAreCutOff) {
  QORStorageServiceFixture service(
      {"--head-timeout", "1", "--body-timeout", "1", "--body-min-rate", "1000"});
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Tickets t = GetTickets(client);
  ASSERT_FALSE(t.token.empty());
  struct Case {
    const char* label;
    std::string start;
    std::string trickle;  // sent every 100 ms
  };
  const Case kCases[] = {
      {"a header line every 100 ms", "GET /environment/list HTTP/1.1\r\n" + ServiceLines(service),
       "X-Slow: 1\r\n"},
      {"a body at 100 bytes per second",
       RequestHead(service, "POST", "/fcs/checkin",
                   {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                    "TLM_CSRF_TOKEN: " + t.token},
                   1000000) +
           "--" + kBoundary + "\r\n",
       std::string(10, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(service.Port());
    ASSERT_TRUE(connection.Send(c.start));
    // Each piece would keep a timeout of single reads from running out.
    bool closed = false;
    for (int i = 0; i < 300 && !closed; ++i) {
      closed = !connection.Send(c.trickle) || connection.WaitForClose(100);
    }
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(200, ImportPart(service, "ORV-1"));
}

// A flood of header lines is refused with 431 once the head passes its
// limits (100 lines, 64 KiB); the service's memory stays as it was.
TEST(StorageConnectionsTest, HeaderFloodsAreRefusedWithinBoundedMemory) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  struct Case {
    const char* label;
    std::string line;
  };
  const Case kCases[] = {
      {"lines of 8 KB", "X-Flood: " + std::string(8000, 'f') + "\r\n"},
      {"short lines", "X-F: 1\r\n"},
      {"one endless line", std::string(8192, 'f')},
  };
  ASSERT_EQ(200, QORTestHttp({"GET", service.Url("/environment/list")}).status);
  long before = MemoryOf(service.Pid()).peak;
  ASSERT_GT(before, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(service.Port());
    ASSERT_TRUE(connection.Send("GET /environment/list HTTP/1.1\r\nX-" + c.line));
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += c.line;
    // Up to 160 MiB of header lines, until the service answers.
    for (size_t sent = 0; sent < (160u << 20) && !connection.Readable(); sent += batch.size())
      if (!connection.Send(batch)) break;
    std::vector<RawAnswer> answers = connection.ReadAnswers(1);
    ASSERT_EQ(1u, answers.size()) << connection.Received().substr(0, 200);
    EXPECT_EQ(431, answers[0].status);
    EXPECT_EQ("header_too_large", Parse(answers[0].body).value("error", ""));
    EXPECT_TRUE(connection.WaitForClose(10000));
  }
  if (kMemoryIsMeasured) {
    EXPECT_LT(MemoryOf(service.Pid()).peak - before, 16 * 1024) << "KiB more at the peak";
  }
  EXPECT_EQ(200, ImportPart(service, "ORV-1"));
}

// Tokens requested over one kept-alive connection.
class TokenFlood {
 public:
  explicit TokenFlood(const QORStorageServiceFixture& service) : _service(service) {
    _curl = curl_easy_init();
    curl_easy_setopt(_curl, CURLOPT_URL, service.Url("/resources/v1/application/CSRF/").c_str());
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &_body);
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT_MS, 10000L);
  }
  ~TokenFlood() { curl_easy_cleanup(_curl); }
  // A token for "context", or "" when refused.
  std::string Token(const std::string& context) {
    curl_slist* headers = curl_slist_append(nullptr, ("SecurityContext: ctx::" + context).c_str());
    headers = curl_slist_append(
        headers, ("Authorization: Bearer " + QORFindServiceKey(_service.Url())).c_str());
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, headers);
    _body.clear();
    CURLcode rc = curl_easy_perform(_curl);
    curl_slist_free_all(headers);
    json answer = Parse(_body);
    bool given = rc == CURLE_OK && answer.is_object() && answer.contains("csrf");
    return given ? answer["csrf"].value("value", "") : "";
  }
  // Whether the service takes "token" for "context".
  bool Alive(const std::string& context, const std::string& token) {
    return Client(_service, context).Find(token, "ORV-0").status == 200;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  const QORStorageServiceFixture& _service;
  CURL* _curl;
  std::string _body;
};

// The oldest tokens make way for new ones: per context, then in all; a
// flood of tokens with long contexts leaves the memory bounded.
TEST(StorageConnectionsTest, TokensAreCappedPerContextAndInAll) {
  QORStorageServiceFixture service({"--max-tokens", "500", "--max-context-tokens", "50"});
  ASSERT_TRUE(service.Started()) << service.Error();
  TokenFlood flood(service);
  const std::string a = "PartCurator.Kestrel Works.Common Space", b = "Reviewer.Kestrel Works.Lab";
  std::string firstA = flood.Token(a), firstB = flood.Token(b);
  std::vector<std::string> tokensA;
  for (int i = 0; i < 50; ++i) tokensA.push_back(flood.Token(a));
  EXPECT_FALSE(flood.Alive(a, firstA));  // the 51st of its context dropped it
  EXPECT_TRUE(flood.Alive(a, tokensA.front()));
  EXPECT_TRUE(flood.Alive(b, firstB));  // another context keeps its own

  long before = MemoryOf(service.Pid()).rss;
  for (int i = 0; i < 20000; ++i) {
    std::string context = "Role.Org" + std::to_string(i) + "." + std::string(1000, 's');
    ASSERT_FALSE(flood.Token(context).empty()) << i;
  }
  if (kMemoryIsMeasured) {
    EXPECT_LT(MemoryOf(service.Pid()).rss - before, 8 * 1024) << "KiB more";
  }
  EXPECT_FALSE(flood.Alive(b, firstB));  // the oldest of all made way
  std::string fresh = flood.Token(a);
  EXPECT_TRUE(flood.Alive(a, fresh));

  EXPECT_EQ("", flood.Token("Role.Org." + std::string(1100, 's')));  // longer than 1 KiB
}

// Requests sent one after the other without waiting are each answered, in
// the order they were sent.
TEST(StorageConnectionsTest, PipelinedRequestsAreAnsweredInOrder) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  std::string token = Client(service).Token();
  ASSERT_FALSE(token.empty());
  // Three kinds of request, each with an answer of its own status.
  const std::string kRequests[] = {
      RequestHead(service, "GET", "/environment/list", {}),
      RequestHead(service, "GET", "/resources/v1/application/CSRF/", {}),
      RequestHead(service, "POST", "/resources/xcadwq/checkinticket/v1",
                  {"Content-Type: application/json",
                   std::string("SecurityContext: ctx::") + kContext, "TLM_CSRF_TOKEN: " + token},
                  strlen(kTicketRequest)) +
          kTicketRequest,
      RequestHead(service, "GET", "/no/such/resource", {}),
  };
  const int kStatuses[] = {200, 400, 200, 404};
  for (size_t count : {2u, 3u, 10u, 100u}) {
    SCOPED_TRACE(std::to_string(count) + " requests");
    RawConnection connection(service.Port());
    std::string all;
    for (size_t i = 0; i < count; ++i) all += kRequests[i % 4];
    ASSERT_TRUE(connection.Send(all));
    std::vector<RawAnswer> answers = connection.ReadAnswers(count);
    ASSERT_EQ(count, answers.size()) << connection.Received().substr(0, 300);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(kStatuses[i % 4], answers[i].status) << i;
      if (i % 4 == 2) {
        EXPECT_EQ(2u, Parse(answers[i].body)["results"].size()) << answers[i].body;
      }
    }
  }
}

}  // namespace

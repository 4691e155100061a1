// What clients can do to the service over their connections: a second
// service on its port, slow clients, floods of header lines and of tokens,
// pipelined requests.
#include <curl/curl.h>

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

#include "http/QORHttpClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"

namespace {

const char* const kJsonLines[] = {
    "Accept: application/json\r\n",
    "Content-Type: application/json\r\n",
    "SecurityContext: ctx::PartCurator.Kestrel Works.Common Space\r\n",
    "TLM_CSRF_TOKEN: tok-123\r\n",
};

// The answer as the web services read it: Download's result and text.
struct Answer {
  int result = -1;
  uint32_t size = 0;
  std::string text;
};

Answer DownloadAll(QORHttpClient& client) {
  Answer answer;
  char* block = nullptr;
  answer.result = client.Download(answer.size, &block);
  if (block) answer.text.assign(block, answer.size);
  QORHttpClient::FreeBlock(block);
  return answer;
}

std::string ResponseHeaders(QORHttpClient& client, uint32_t level, HRESULT expected = S_OK) {
  char* text = nullptr;
  uint32_t length = 0, index = 0;
  EXPECT_HR(expected, client.GetResponseHeaders(&text, length, index, level, nullptr));
  std::string value = text ? std::string(text, length) : std::string();
  QORHttpClient::FreeBlock(text);
  return value;
}

// OpenRequest, the given lines, SendRequest; gives SendRequest's result.
HRESULT Send(QORHttpClient& client, const char* verb, const std::string& url,
             const std::vector<std::string>& lines, const std::string& body = std::string()) {
  EXPECT_HR(S_OK, client.OpenRequest(verb, url, QORHttpClient::kKeepConnection, nullptr));
  for (const std::string& line : lines) {
    EXPECT_HR(S_OK, client.AddRequestHeaders(line, QORHttpClient::kHeaderCoalesce));
  }
  return client.SendRequest(body.empty() ? nullptr : body.data(), body.size());
}

std::vector<std::string> JsonLines() {
  return std::vector<std::string>(kJsonLines, kJsonLines + 4);
}

std::string Host(const QORLoopbackServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
}

// A socket on 127.0.0.1, port 0, listening with "backlog" (or bound only,
// with a negative backlog, so that connections are refused). Closed at
// destruction.
class RawListener {
 public:
  explicit RawListener(int backlog) {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    if (backlog >= 0) {
      EXPECT_EQ(0, listen(_fd, backlog));
    }
    socklen_t len = sizeof addr;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
  }
  ~RawListener() {
    for (int fd : _fillers) close(fd);
    close(_fd);
  }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(_port) + "/";
  }
  int fd() const { return _fd; }
  // Fills the accept queue, so that the next connection attempts get no
  // answer to their SYN and never complete.
  void FillQueue() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(_port);
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      _fillers.push_back(fd);
    }
  }

 private:
  int _fd = -1;
  int _port = 0;
  std::vector<int> _fillers;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(QORHttpClientTest, JsonRequestsGoOutWithTheirLinesInOrder) {
  QORLoopbackServer server;
  server.Push(QORScriptedAnswer::Text(200, "{\"csrf\":{\"value\":\"t\"}}"));
  server.Push(QORScriptedAnswer::Text(200, "{}"));
  QORHttpClient client(nullptr, 1, 1);

  std::vector<std::string> csrfLines(kJsonLines, kJsonLines + 3);
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/resources/v1/application/CSRF/"), csrfLines));
  EXPECT_EQ("{\"csrf\":{\"value\":\"t\"}}", DownloadAll(client).text);

  const std::string body =
      "[{\"type\": \"Component\",\"filenumber\" : \"2\"},{\"type\": "
      "\"DerivedOutput\",\"filenumber\" "
      ": \"2\"}]";
  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/resources/xcadwq/checkinticket/v1"),
                       JsonLines(), body));
  EXPECT_EQ(0, DownloadAll(client).result);

  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ("GET /resources/v1/application/CSRF/ HTTP/1.1\r\n" + Host(server) +
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "SecurityContext: ctx::PartCurator.Kestrel Works.Common Space\r\n"
                "\r\n",
            server.Request(0).head);
  EXPECT_EQ("POST /resources/xcadwq/checkinticket/v1 HTTP/1.1\r\n" + Host(server) +
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "SecurityContext: ctx::PartCurator.Kestrel Works.Common Space\r\n"
                "TLM_CSRF_TOKEN: tok-123\r\n"
                "Content-Length: 87\r\n"
                "\r\n",
            server.Request(1).head);
  EXPECT_EQ(body, server.Request(1).body);
}

TEST(QORHttpClientTest, HeaderLinesAreSentAsGiven) {
  QORLoopbackServer server;
  QORHttpClient client;
  // A POST without Accept or Content-Type lines, an empty value and a
  // repeated name: no default Accept line goes out.
  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/u"),
                       {"TLM_CSRF_TOKEN: \r\n", "X-Twice: 1\r\n", "X-Twice: 2\r\n"}, "ab"));
  const char* accept[] = {"application/json", "text/plain", nullptr};
  ASSERT_HR(S_OK, client.OpenRequest("GET", server.Url("/a"), 0, accept));
  ASSERT_HR(S_OK, client.SendRequest(nullptr, 0));

  ASSERT_TRUE(server.WaitForRequests(2));
  QORRecordedRequest post = server.Request(0);
  EXPECT_EQ(
      (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.Port()),
                                "TLM_CSRF_TOKEN:", "X-Twice: 1", "X-Twice: 2", "Content-Length: 2",
                                "Content-Type: application/x-www-form-urlencoded"}),
      post.headerLines);
  EXPECT_EQ("Accept: application/json, text/plain", server.Request(1).headerLines[1]);
}

TEST(QORHttpClientTest, RefusesLinesWithLineBreaksAndSendsNothingOfThatRequest) {
  struct Case {
    const char* label;
    const char* line;
  };
  const Case kCases[] = {
      {"LF inside", "X-A: 1\nX-Injected: 2\r\n"},
      {"CR inside", "X-A: 1\rX-Injected: 2\r\n"},
      {"CR LF inside", "X-A: 1\r\nX-Injected: 2\r\n"},
      {"no final CR LF", "X-A: 1"},
      {"final LF only", "X-A: 1\n"},
      {"empty line", "\r\n"},
      {"no colon", "X-A\r\n"},
      {"folded continuation", " X-A: 1\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORLoopbackServer server;
    QORHttpClient client;
    ASSERT_HR(S_OK, client.OpenRequest("POST", server.Url("/x"), 0, nullptr));
    EXPECT_HR(S_OK, client.AddRequestHeaders("X-Before: ok\r\n", 0));
    EXPECT_HR(E_INVALIDARG, client.AddRequestHeaders(c.line, 0));
    EXPECT_HR(S_OK, client.AddRequestHeaders("X-After: ok\r\n", 0));
    EXPECT_HR(E_FAIL, client.SendRequest("body", 4));
    EXPECT_NE(0, DownloadAll(client).result);

    // The same goes for DownloadURL, and the client stays usable after.
    char* block = nullptr;
    int32_t size = 0;
    EXPECT_HR(E_INVALIDARG, client.AddRequestHeaders(c.line, 0));
    EXPECT_HR(E_FAIL, client.DownloadURL(server.Url("/y"), 0, &block, size, nullptr));
    EXPECT_EQ(nullptr, block);
    ASSERT_HR(S_OK, Send(client, "GET", server.Url("/good"), {}));

    ASSERT_TRUE(server.WaitForRequests(1));
    std::vector<QORRecordedRequest> got = server.Requests();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET /good HTTP/1.1", got[0].requestLine);
    EXPECT_FALSE(got[0].HasHeader("X-Before"));
    EXPECT_FALSE(got[0].HasHeader("X-Injected"));
  }
}

TEST(QORHttpClientTest, RefusesBadVerbsAndUrls) {
  QORHttpClient client;
  EXPECT_HR(E_INVALIDARG, client.OpenRequest("", "http://127.0.0.1:1/", 0, nullptr));
  EXPECT_HR(E_INVALIDARG,
            client.OpenRequest("GET /x HTTP/1.1\r\n", "http://127.0.0.1:1/", 0, nullptr));
  EXPECT_HR(E_INVALIDARG, client.OpenRequest("GET", "", 0, nullptr));
  EXPECT_HR(E_INVALIDARG, client.OpenRequest("GET", "http://127.0.0.1:1/a\r\nX: 1", 0, nullptr));
  char* block = nullptr;
  int32_t size = 0;
  EXPECT_HR(E_INVALIDARG, client.DownloadURL("http://127.0.0.1:1/a\nb", 0, &block, size, nullptr));

  // Only http and https: a server-given URL cannot make the client read a file.
  QORTempDir dir;
  std::string secret = dir.Write("secret.txt", "do not read");
  ASSERT_HR(S_OK, client.OpenRequest("GET", ("file://" + secret).c_str(), 0, nullptr));
  EXPECT_HR(E_INVALIDARG, client.SendRequest(nullptr, 0));
  EXPECT_NE(0, DownloadAll(client).result);
}

TEST(QORHttpClientTest, GivesStatusAndRawHeadersOfTheAnswer) {
  QORLoopbackServer server;
  QORScriptedAnswer notFound = QORScriptedAnswer::Text(404, "{\"error\":\"none\"}");
  notFound.reason = "Not Found";
  notFound.headers.push_back("X-Trace: a b");
  server.Push(notFound);
  QORHttpClient client;
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/environment/list"), {}));
  EXPECT_HR(S_OK, client.CloseRequest());

  // An error status with a body is an answer like any other.
  EXPECT_EQ("404", ResponseHeaders(client, QORHttpClient::kQueryStatusCode));
  EXPECT_EQ(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Trace: a b\r\n"
      "Content-Length: 16\r\n\r\n",
      ResponseHeaders(client, QORHttpClient::kQueryRawHeaders));
  EXPECT_EQ(404, client.GetStatusCode());
  ResponseHeaders(client, 21, E_INVALIDARG);
  Answer answer = DownloadAll(client);
  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(16u, answer.size);
  EXPECT_EQ("{\"error\":\"none\"}", answer.text);
}

TEST(QORHttpClientTest, RawHeadersAreThoseOfTheFinalResponse) {
  QORLoopbackServer server;
  QORScriptedAnswer answer;
  answer.raw =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  server.Push(answer);
  QORHttpClient client;
  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/c"), {}, "x"));
  EXPECT_EQ("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n",
            ResponseHeaders(client, QORHttpClient::kQueryRawHeaders));
  EXPECT_EQ("201", ResponseHeaders(client, QORHttpClient::kQueryStatusCode));
  EXPECT_EQ("ok", DownloadAll(client).text);
}

TEST(QORHttpClientTest, ReadsChunkedAnswersWholeOrByChunks) {
  std::string body;
  for (int i = 0; body.size() < 10000; ++i) body += "{\"id\":\"" + std::to_string(i) + "\"},";
  QORLoopbackServer server;
  server.Push(QORScriptedAnswer::Chunked(body, 1000));
  server.Push(QORScriptedAnswer::Chunked(body, 7000));
  QORHttpClient client;

  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/list"), {}));
  EXPECT_NE(std::string::npos, ResponseHeaders(client, QORHttpClient::kQueryRawHeaders)
                                   .find("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_EQ(body, DownloadAll(client).text);

  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/list"), {}));
  std::string gathered;
  std::vector<uint32_t> sizes;
  int32_t end = 0;
  for (int guard = 0; guard < 100; ++guard) {
    char* chunk = nullptr;
    uint32_t size = 99;
    ASSERT_HR(S_OK, client.DownloadEx(4096, size, &chunk, &end));
    if (end) {
      EXPECT_EQ(nullptr, chunk);  // the call that ends gives no chunk
      EXPECT_EQ(0u, size);
      break;
    }
    ASSERT_NE(nullptr, chunk);
    EXPECT_EQ('\0', chunk[size]);
    gathered.append(chunk, size);
    sizes.push_back(size);
    QORHttpClient::FreeBlock(chunk);
  }
  EXPECT_EQ(1, end);
  EXPECT_EQ(body, gathered);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(4096u, sizes[i]);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(body.size() % 4096, sizes.back());
}

TEST(QORHttpClientTest, DownloadGivesTheBodyOnceAndWhatChunksLeft) {
  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Text(200, "0123456789"));
  QORHttpClient client;
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/a"), {}));
  char* chunk = nullptr;
  uint32_t size = 0;
  int32_t end = 0;
  ASSERT_HR(S_OK, client.DownloadEx(4, size, &chunk, &end));
  EXPECT_EQ("0123", std::string(chunk, size));
  QORHttpClient::FreeBlock(chunk);
  EXPECT_EQ("456789", DownloadAll(client).text);
  EXPECT_NE(0, DownloadAll(client).result);

  // An empty body is a success with an empty text.
  server.SetDefault(QORScriptedAnswer::Text(204, ""));
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/b"), {}));
  Answer empty = DownloadAll(client);
  EXPECT_EQ(0, empty.result);
  EXPECT_EQ(0u, empty.size);
}

TEST(QORHttpClientTest, KeepsOneConnectionAcrossRequests) {
  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Text(200, "{}"));
  QORHttpClient client;
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/one"), JsonLines()));
  DownloadAll(client);
  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/two"), JsonLines(), "{\"a\":1}"));
  DownloadAll(client);
  // DownloadURL carries the lines added since the last request, and only those.
  for (const char* line : kJsonLines)
    client.AddRequestHeaders(line, QORHttpClient::kHeaderCoalesce);
  char* block = nullptr;
  int32_t size = -1;
  ASSERT_EQ(0, client.DownloadURL(server.Url("/three?importid=a&importsource=Orvane"), 0, &block,
                                  size, nullptr));
  EXPECT_EQ("{}", std::string(block, size));
  QORHttpClient::FreeBlock(block);

  ASSERT_TRUE(server.WaitForRequests(3));
  std::vector<QORRecordedRequest> got = server.Requests();
  EXPECT_EQ(1, server.ConnectionsAccepted());
  for (const QORRecordedRequest& r : got) EXPECT_EQ(1, r.connection) << r.requestLine;
  EXPECT_EQ("GET /three?importid=a&importsource=Orvane HTTP/1.1", got[2].requestLine);
  EXPECT_EQ(std::vector<std::string>(got[0].headerLines), got[2].headerLines);
}

TEST(QORHttpClientTest, OpensANewConnectionWhenTheServerClosedTheOld) {
  QORLoopbackServer server;
  QORScriptedAnswer closing = QORScriptedAnswer::Text(200, "a");
  closing.close = true;
  server.Push(closing);
  server.SetDefault(QORScriptedAnswer::Text(200, "b"));
  QORHttpClient client;
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/"), {}));
  EXPECT_EQ("a", DownloadAll(client).text);
  ASSERT_HR(S_OK, Send(client, "GET", server.Url("/"), {}));
  EXPECT_EQ("b", DownloadAll(client).text);
  EXPECT_EQ(2, server.ConnectionsAccepted());
}

TEST(QORHttpClientTest, FailedExchangesAreFailures) {
  RawListener notListening(-1);
  std::string refusedUrl = notListening.Url();

  QORLoopbackServer server;
  QORScriptedAnswer half = QORScriptedAnswer::Text(200, std::string(5000, 'x'));
  half.mode = QORScriptedAnswer::kCloseMidAnswer;
  QORScriptedAnswer halfChunked = QORScriptedAnswer::Chunked(std::string(5000, 'x'), 100);
  halfChunked.mode = QORScriptedAnswer::kCloseMidAnswer;
  QORScriptedAnswer silentClose;
  silentClose.mode = QORScriptedAnswer::kCloseAtOnce;
  struct Case {
    const char* label;
    const QORScriptedAnswer* answer;  // null: the refused port
    HRESULT hr;
  };
  const Case kCases[] = {
      {"connection refused", nullptr, QOR_E_HTTP_CONNECT},
      {"closed in the middle of the body", &half, QOR_E_HTTP_TRANSFER},
      {"closed in the middle of a chunked body", &halfChunked, QOR_E_HTTP_TRANSFER},
      {"closed without an answer", &silentClose, QOR_E_HTTP_TRANSFER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORHttpClient client;
    if (c.answer) server.Push(*c.answer);
    EXPECT_HR(c.hr, Send(client, "GET", c.answer ? server.Url("/") : refusedUrl, {}));
    EXPECT_NE(std::string(), client.GetLastErrorText());
    EXPECT_HR(E_FAIL, client.CloseRequest());
    ResponseHeaders(client, QORHttpClient::kQueryStatusCode, E_FAIL);
    char* block = nullptr;
    uint32_t size = 0;
    EXPECT_NE(0, client.Download(size, &block));
    EXPECT_EQ(nullptr, block);
    int32_t end = 0;
    EXPECT_HR(E_FAIL, client.DownloadEx(4096, size, &block, &end));
    EXPECT_EQ(1, end);

    if (c.answer) server.Push(*c.answer);
    int32_t urlSize = 0;
    EXPECT_HR(c.hr, client.DownloadURL(c.answer ? server.Url("/") : refusedUrl, 0, &block, urlSize,
                                       nullptr));
    EXPECT_EQ(nullptr, block);
  }

  // The error text names the server and path, never a password or query.
  QORHttpClient client;
  std::string url = notListening.Url();
  url.insert(url.find("127.0.0.1"), "user:pa55word@");
  EXPECT_HR(QOR_E_HTTP_CONNECT, Send(client, "GET", url + "find?token=s3cret#x", {}));
  std::string error = client.GetLastErrorText();
  EXPECT_NE(std::string::npos, error.find("(http://127.0.0.1:")) << error;
  EXPECT_NE(std::string::npos, error.find("/find)")) << error;
  EXPECT_EQ(std::string::npos, error.find("pa55word")) << error;
  EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
}

TEST(QORHttpClientTest, ASilentServerFailsWithinTheStallTimeout) {
  QORScopedEnv timeout("QOR_HTTP_TIMEOUT", "0.3");
  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Never());
  QORHttpClient client;
  typedef std::chrono::steady_clock Clock;
  for (int round = 0; round < 2; ++round) {  // on a fresh and on a kept connection
    SCOPED_TRACE(round);
    if (round == 1) {
      server.Push(QORScriptedAnswer::Text(200, "{}"));
      ASSERT_HR(S_OK, Send(client, "GET", server.Url("/fine"), {}));
    }
    Clock::time_point start = Clock::now();
    EXPECT_HR(QOR_E_HTTP_TIMEOUT, Send(client, "POST", server.Url("/import"), JsonLines(), "{}"));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The bounds are the behaviour: the setting's 0.3 s, not the default
    // 300 s; the upper one leaves room for a loaded machine.
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(0, DownloadAll(client).result);
  }
  // The requests reached the server whole before it fell silent.
  ASSERT_EQ(3u, server.Requests().size());
  EXPECT_EQ("{}", server.Request(2).body);
}

TEST(QORHttpClientTest, AServerThatNeverAcceptsFailsWithinTheConnectTimeout) {
  // The stall timeout is shorter, but it only counts once connected.
  QORScopedEnv connectTimeout("QOR_HTTP_CONNECT_TIMEOUT", "0.4");
  QORScopedEnv stallTimeout("QOR_HTTP_TIMEOUT", "0.05");
  RawListener listener(0);
  listener.FillQueue();
  QORHttpClient client;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  EXPECT_HR(QOR_E_HTTP_TIMEOUT, Send(client, "GET", listener.Url(), {}));
  double seconds = SecondsSince(start);
  // The bounds are the behaviour: the setting's 0.4 s, not the default 30 s
  // nor the shorter stall timeout; the upper one leaves room for a loaded
  // machine.
  EXPECT_GE(seconds, 0.39);
  EXPECT_LT(seconds, 5.0);
}

namespace {

// A TLS server on loopback whose certificate, made for 127.0.0.1, is signed
// by itself and so trusted by nobody. It serves one connection.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() : _listener(4) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                              const_cast<char*>("IP:127.0.0.1"));
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    _ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(_ctx, cert);
    SSL_CTX_use_PrivateKey(_ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    _thread = std::thread([this] { ServeOne(); });
  }
  ~UntrustedTlsServer() {
    shutdown(_listener.fd(), SHUT_RDWR);  // wakes the accept when no client came
    _thread.join();
    SSL_CTX_free(_ctx);
  }
  std::string Url() const { return _listener.Url("https"); }
  bool handshakeDone() const { return _handshakeDone; }

 private:
  void ServeOne() {
    int fd = accept(_listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      _handshakeDone = true;
      char buffer[4096];
      SSL_read(ssl, buffer, sizeof buffer);
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      SSL_write(ssl, answer, sizeof answer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  RawListener _listener;
  SSL_CTX* _ctx = nullptr;
  std::thread _thread;
  bool _handshakeDone = false;
};

}  // namespace

TEST(QORHttpClientTest, RefusesAServerWhoseCertificateIsNotTrusted) {
  UntrustedTlsServer server;
  QORHttpClient client;
  EXPECT_HR(QOR_E_HTTP_TLS, Send(client, "GET", server.Url(), {"TLM_CSRF_TOKEN: secret\r\n"}));
  EXPECT_NE(std::string::npos, std::string(client.GetLastErrorText()).find("certificate"))
      << client.GetLastErrorText();
  EXPECT_NE(0, DownloadAll(client).result);
}

TEST(QORHttpClientTest, AnAnswerOverTheLimitIsAFailure) {
  QORScopedEnv limit("QOR_HTTP_MAX_ANSWER", "1000");
  QORLoopbackServer server;
  QORHttpClient client;
  struct Case {
    const char* label;
    QORScriptedAnswer answer;
    HRESULT hr;
  };
  QORScriptedAnswer endlessHead;
  endlessHead.raw = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) endlessHead.raw += "X-Filler: 0123456789\r\n";
  endlessHead.raw += "Content-Length: 0\r\n\r\n";
  const Case kCases[] = {
      {"at the limit", QORScriptedAnswer::Text(200, std::string(1000, 'a')), S_OK},
      {"header block over", endlessHead, QOR_E_HTTP_TOO_LARGE},
      {"over, with a length", QORScriptedAnswer::Text(200, std::string(1001, 'a')),
       QOR_E_HTTP_TOO_LARGE},
      {"over, chunked", QORScriptedAnswer::Chunked(std::string(5000, 'a'), 300),
       QOR_E_HTTP_TOO_LARGE},
      {"error status over", QORScriptedAnswer::Text(500, std::string(2000, 'e')),
       QOR_E_HTTP_TOO_LARGE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    server.Push(c.answer);
    EXPECT_HR(c.hr, Send(client, "GET", server.Url("/big"), {}));
    Answer answer = DownloadAll(client);
    EXPECT_EQ(SUCCEEDED(c.hr), answer.result == 0);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(c.answer.body, answer.text);
    }
  }
}

namespace {

struct Progress {
  std::vector<uint64_t> sent;
  uint64_t total = 0;
  static void Record(void* context, uint64_t sent, uint64_t total) {
    Progress* self = static_cast<Progress*>(context);
    self->sent.push_back(sent);
    self->total = total;
  }
};

}  // namespace

TEST(QORHttpClientTest, SendsLargeBodiesWholeWithoutWaitingForContinue) {
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Text(200, "receipt", "text/plain"));
  Progress progress, defaultProgress;
  QORHttpClient::SetDefaultProgressCallback(&Progress::Record, &defaultProgress);
  QORHttpClient client;
  client.SetProgressCallback(&Progress::Record, &progress);

  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/fcs/checkin"),
                       {"Content-Type: multipart/form-data; boundary=B\r\n"}, body));
  EXPECT_EQ("receipt", DownloadAll(client).text);
  ASSERT_TRUE(server.WaitForRequests(1));
  QORRecordedRequest got = server.Request(0);
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_EQ(std::to_string(body.size()), got.Header("Content-Length"));
  EXPECT_TRUE(got.body == body) << "the body arrived changed";

  // Progress goes up to the whole body, through this client's own callback.
  ASSERT_FALSE(progress.sent.empty());
  EXPECT_EQ(body.size(), progress.total);
  EXPECT_EQ(body.size(), progress.sent.back());
  for (size_t i = 1; i < progress.sent.size(); ++i)
    EXPECT_LT(progress.sent[i - 1], progress.sent[i]);
  EXPECT_TRUE(defaultProgress.sent.empty());

  // A client without its own callback uses the default one.
  client.SetProgressCallback(nullptr, nullptr);
  ASSERT_HR(S_OK, Send(client, "POST", server.Url("/fcs/checkin"), {}, "small body"));
  EXPECT_EQ(10u, defaultProgress.total);
  ASSERT_FALSE(defaultProgress.sent.empty());
  EXPECT_EQ(10u, defaultProgress.sent.back());
  QORHttpClient::SetDefaultProgressCallback(nullptr, nullptr);
}

TEST(QORHttpClientTest, NothingToReadBeforeAnyRequest) {
  QORHttpClient client;
  EXPECT_HR(E_FAIL, client.CloseRequest());
  ResponseHeaders(client, QORHttpClient::kQueryRawHeaders, E_FAIL);
  EXPECT_NE(0, DownloadAll(client).result);
  EXPECT_EQ(0, client.GetStatusCode());
  EXPECT_HR(E_FAIL, client.SendRequest(nullptr, 0));  // no request opened
}

namespace {

// The memory areas mapped in this process: an ended thread that nobody
// joins keeps its stack (and its guard page) mapped.
long MappedAreas() {
  std::string maps = QORReadProcFile("/proc/self/maps");
  return std::count(maps.begin(), maps.end(), '\n');
}

// The test server joins the thread of each connection that has ended, so
// that a long run of clients (a fuzzer's) does not pile up the stacks of
// ended threads until the process runs out of mappings.
TEST(QORLoopbackServerTest, ConnectionsServedInTurnLeaveNoThreadsBehind) {
  QORLoopbackServer server;
  long before = MappedAreas();
  for (int i = 0; i < 300; ++i) {
    QORHttpClient client;  // a connection of its own, closed at its end
    ASSERT_HR(S_OK, Send(client, "GET", server.Url("/"), {}));
  }
  ASSERT_TRUE(server.WaitForRequests(300));
  // Each ended thread left unjoined keeps two areas (stack and guard); the
  // allocators (ASan's among them) map some of their own as they grow.
  EXPECT_LT(MappedAreas() - before, 300);
  EXPECT_EQ(300, server.ConnectionsAccepted());
}

}  // namespace

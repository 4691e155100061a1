// The multipart check-in: what it accepts, what it refuses, and that a
// refused or cut-off upload stores nothing and leaves its ticket usable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "QORStorageTestClient.h"

using namespace storage_test;

namespace {

size_t CountFiles(const QORStorageServiceFixture& service) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(service.FilesDir())) {
    (void)entry;
    ++n;
  }
  return n;
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Sends "bytes" on a fresh connection, closes the sending side and gives all
// that comes back until the service closes the connection.
std::string SendRaw(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

class StorageCheckInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Started()) << service.Error(); }
  QORStorageServiceFixture service;
  Client client{service};
};

TEST_F(StorageCheckInTest, RefusalsStoreNothingAndKeepTheTicket) {
  Client other(service, "Other.Company.Space");
  std::string otherToken = other.Token();
  struct Case {
    const char* label;
    bool derived;  // which ticket the row uses
    std::vector<Part> parts;
    int status;
    const char* code;
    std::string contentType = "";  // empty: the library's
    bool otherContext = false;
    bool dropTicket = false;
    bool cutClosing = false;
  };
  Part file2 = VkzFile();
  Part file0 = PartFile();
  const Case kCases[] = {
      {"component ticket with file_2", false, {PartFile(), HvlFile(), file2}, 400, "bad_field"},
      {"derived ticket with file_0", true, {file0, StepFile()}, 400, "bad_field"},
      {"component without file_1", false, {PartFile()}, 400, "missing_field"},
      {"derived without file_1", true, {file2}, 400, "missing_field"},
      {"field twice", false, {PartFile(), PartFile(), HvlFile()}, 400, "bad_field"},
      {"unknown field", false, {PartFile(), HvlFile(), {"file_9", "x", "y", ""}}, 400, "bad_field"},
      {"no ticket field", false, {PartFile(), HvlFile()}, 400, "missing_ticket", "", false, true},
      {"closing delimiter missing",
       false,
       {PartFile(), HvlFile()},
       400,
       "bad_multipart",
       "",
       false,
       false,
       true},
      {"not multipart",
       false,
       {PartFile(), HvlFile()},
       400,
       "not_multipart",
       "Content-Type: text/plain"},
      {"token of another context",
       false,
       {PartFile(), HvlFile()},
       403,
       "wrong_security_context",
       "",
       true},
  };
  Tickets t = GetTickets(client);
  ASSERT_FALSE(t.component.empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string body = Multipart(c.derived ? t.derived : t.component, c.parts);
    if (c.dropTicket) body = body.substr(body.find("\r\n--", 10) + 2);
    if (c.cutClosing) body.resize(body.size() - 4);
    std::vector<std::string> headers = {
        c.contentType.empty()
            ? std::string("Content-Type: multipart/form-data; boundary=") + kBoundary
            : c.contentType,
        "TLM_CSRF_TOKEN: " + (c.otherContext ? otherToken : t.token)};
    QORTestHttpAnswer refused = QORTestHttp({"POST", t.url, headers, body});
    EXPECT_EQ(c.status, refused.status) << refused.body;
    EXPECT_EQ(c.code, Parse(refused.body).value("error", "")) << refused.body;
    EXPECT_EQ(0u, CountFiles(service));
  }

  // Both tickets still serve once; a second use is refused.
  QORTestHttpAnswer auth =
      Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), HvlFile()}));
  EXPECT_EQ(200, auth.status) << auth.body;
  EXPECT_EQ(200, Client::CheckIn(t.url, t.token, Multipart(t.derived, {StepFile()})).status);
  QORTestHttpAnswer reused =
      Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), HvlFile()}));
  EXPECT_EQ(409, reused.status);
  EXPECT_EQ("ticket_used", Parse(reused.body).value("error", ""));
  QORTestHttpAnswer unknown =
      Client::CheckIn(t.url, t.token, Multipart("0123abcd", {PartFile(), HvlFile()}));
  EXPECT_EQ(403, unknown.status);
  EXPECT_EQ("unknown_ticket", Parse(unknown.body).value("error", ""));
  EXPECT_EQ(3u, CountFiles(service));
}

TEST_F(StorageCheckInTest, CutOffUploadLeavesNothingHalfStored) {
  Tickets t = GetTickets(client);
  std::string body = Multipart(t.component, {PartFile(), HvlFile()});
  std::string request =
      "POST /fcs/checkin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      std::string(kBoundary) + "\r\nTLM_CSRF_TOKEN: " + t.token +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The body stops in the middle of the second file. The service closes the
  // connection once it has dealt with the request (it may or may not send a
  // 400 to a client that is gone).
  std::string answer = SendRaw(PortOf(service.Url()), request + body.substr(0, body.size() - 20));
  EXPECT_TRUE(answer.empty() || answer.find("HTTP/1.1 400 ") == 0) << answer;
  EXPECT_EQ(0u, CountFiles(service));
  EXPECT_EQ(
      200, Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), HvlFile()})).status);
}

TEST_F(StorageCheckInTest, EmptyFileAndMultipleDerivedTicketsAreServed) {
  // A request for several check-ins of one kind gets one ticket each.
  std::string token = client.Token();
  QORTestHttpAnswer answer =
      client.Json("POST", "/resources/xcadwq/checkinticket/v1", token,
                  "[{\"type\":\"DerivedOutput\"},{\"type\":\"DerivedOutput\",\"filenumber\":1}]");
  ASSERT_EQ(200, answer.status) << answer.body;
  json results = Parse(answer.body)["results"];
  ASSERT_EQ(2u, results.size());
  Part empty = StepFile();
  empty.bytes.clear();
  QORTestHttpAnswer stored = Client::CheckIn(results[1].value("ticketurl", ""), token,
                                             Multipart(results[1].value("ticket", ""), {empty}));
  EXPECT_EQ(200, stored.status) << stored.body;
}

TEST_F(StorageCheckInTest, TicketRequestRefusals) {
  struct Case {
    const char* label;
    const char* body;
  };
  const Case kCases[] = {
      {"not JSON", "[{\"type\": "},
      {"not an array", "{\"type\":\"Component\"}"},
      {"empty array", "[]"},
      {"unknown type", "[{\"type\":\"Drawing\"}]"},
      {"bad file number", "[{\"type\":\"Component\",\"filenumber\":\"two\"}]"},
  };
  std::string token = client.Token();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer refused =
        client.Json("POST", "/resources/xcadwq/checkinticket/v1", token, c.body);
    EXPECT_EQ(400, refused.status);
    EXPECT_EQ("bad_request", Parse(refused.body).value("error", "")) << refused.body;
  }
}

TEST(StorageCheckInLimitTest, BodiesOverTheLimitsAreRefused) {
  QORStorageServiceFixture service({"--max-body", "2000", "--max-json", "200"});
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  Tickets t = GetTickets(client);  // the 87-byte ticket request fits
  ASSERT_FALSE(t.component.empty());
  Part big = PartFile();
  big.bytes.assign(3000, 'x');
  QORTestHttpAnswer upload =
      Client::CheckIn(t.url, t.token, Multipart(t.component, {big, HvlFile()}));
  EXPECT_EQ(413, upload.status);
  EXPECT_EQ("too_large", Parse(upload.body).value("error", "")) << upload.body;
  EXPECT_EQ(0u, CountFiles(service));

  // A chunked body has no length to check beforehand.
  QORTestHttpAnswer chunked =
      QORTestHttp({"POST",
                   t.url,
                   {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                    "TLM_CSRF_TOKEN: " + t.token, "Transfer-Encoding: chunked"},
                   Multipart(t.component, {big, HvlFile()})});
  EXPECT_EQ(413, chunked.status);
  EXPECT_EQ("too_large", Parse(chunked.body).value("error", "")) << chunked.body;
  EXPECT_EQ(0u, CountFiles(service));

  QORTestHttpAnswer import = client.Import(t.token, ImportRequest("a", "b", "ORV-9", true));
  EXPECT_EQ(413, import.status);
  EXPECT_EQ("too_large", Parse(import.body).value("error", "")) << import.body;

  // Resources that take no body do not read a large one.
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
  };
  const Case kCases[] = {
      {"GET with a body", "GET", "/environment/list", {}},
      {"POST to no resource", "POST", "/nothing/here", {}},
      {"chunked GET", "GET", "/environment/list", {"Transfer-Encoding: chunked"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer refused =
        QORTestHttp({c.method, service.Url(c.path), c.headers, std::string(300, 'x')});
    EXPECT_EQ(413, refused.status);
    EXPECT_EQ("too_large", Parse(refused.body).value("error", "")) << refused.body;
  }
}

}  // namespace

// The multipart check-in: what it accepts, what it refuses, and that a
// refused or cut-off upload stores nothing and leaves its ticket usable.
#include <sys/inotify.h>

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
      "POST /fcs/checkin HTTP/1.1\r\n" + ServiceLines(service) +
      "Content-Type: multipart/form-data; boundary=" +
      std::string(kBoundary) + "\r\nTLM_CSRF_TOKEN: " + t.token +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The body stops in the middle of the second file. The service closes the
  // connection once it has dealt with the request (it may or may not send a
  // 400 to a client that is gone).
  RawConnection connection(service.Port());
  ASSERT_TRUE(connection.Send(request + body.substr(0, body.size() - 20)));
  connection.ShutdownSending();
  EXPECT_TRUE(connection.WaitForClose(10000));
  const std::string& answer = connection.Received();
  EXPECT_TRUE(answer.empty() || answer.find("HTTP/1.1 400 ") == 0) << answer;
  EXPECT_EQ(0u, CountFiles(service));
  EXPECT_EQ(
      200, Client::CheckIn(t.url, t.token, Multipart(t.component, {PartFile(), HvlFile()})).status);
}

// The job ticket must come first and be good before anything is stored: the
// refusal comes while most of the body is still to be sent, and no file was
// ever created.
TEST_F(StorageCheckInTest, NothingIsStoredBeforeAGoodTicket) {
  Tickets t = GetTickets(client);
  ASSERT_FALSE(t.component.empty());
  const std::string file0 =
      "Content-Disposition: form-data; name=\"file_0\"; filename=\"bolt.q8part\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      std::string(1 << 20, 'p');
  const std::string ticketField =
      "Content-Disposition: form-data; name=\"__fcs__jobTicket\"\r\n\r\n";
  const std::string b = std::string("--") + kBoundary + "\r\n";
  struct Case {
    const char* label;
    std::string start;  // of a body of 64 MiB
    int status;
    const char* code;
  };
  const Case kCases[] = {
      {"a file before the ticket", b + file0, 400, "missing_ticket"},
      {"an unknown ticket", b + ticketField + "0123abcd\r\n" + b + file0, 403, "unknown_ticket"},
      {"a ticket of another kind's fields", b + ticketField + t.derived + "\r\n" + b + file0, 400,
       "bad_field"},
  };
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, service.FilesDir().c_str(), IN_CREATE), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(service.Port());
    ASSERT_TRUE(connection.Send(
        RequestHead(service, "POST", "/fcs/checkin",
                    {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                     "TLM_CSRF_TOKEN: " + t.token},
                    64 << 20) +
        c.start));
    std::vector<RawAnswer> answers = connection.ReadAnswers(1);
    ASSERT_EQ(1u, answers.size()) << "no answer before the whole body";
    EXPECT_EQ(c.status, answers[0].status);
    EXPECT_EQ(c.code, Parse(answers[0].body).value("error", "")) << answers[0].body;
  }
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0) << "a file was created";
  close(watch);
  EXPECT_EQ(0u, CountFiles(service));
  // The good tickets are still good.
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

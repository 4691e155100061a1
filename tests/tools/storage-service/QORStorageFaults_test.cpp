// The fault options that tests of the clients rely on.
#include <chrono>

#include "QORStorageTestClient.h"

using namespace storage_test;

namespace {

TEST(StorageFaultTest, ChunkedAnswersCarryTheSameBody) {
  QORStorageServiceFixture plain;
  QORStorageServiceFixture chunked({"--chunked"});
  ASSERT_TRUE(plain.Started()) << plain.Error();
  ASSERT_TRUE(chunked.Started()) << chunked.Error();
  QORTestHttpAnswer a = QORTestHttp({"GET", chunked.Url("/environment/list")});
  ASSERT_TRUE(a.ok) << a.error;
  // The client looks for this header line byte for byte.
  EXPECT_NE(std::string::npos, a.head.find("\r\nTransfer-Encoding: chunked\r\n")) << a.head;
  EXPECT_EQ("", a.Header("Content-Length"));
  std::string expected = QORTestHttp({"GET", plain.Url("/environment/list")}).body;
  size_t port = expected.find(plain.Url());
  while (port != std::string::npos) {
    expected.replace(port, plain.Url().size(), chunked.Url());
    port = expected.find(plain.Url());
  }
  EXPECT_EQ(expected, a.body);
  EXPECT_GT(a.body.size(), 64u);  // so it went out in more than one chunk

  // Errors are chunked too.
  QORTestHttpAnswer refused = QORTestHttp({"GET", chunked.Url("/resources/v1/application/CSRF/")});
  EXPECT_EQ(400, refused.status);
  EXPECT_EQ("bad_security_context", Parse(refused.body).value("error", ""));
}

TEST(StorageFaultTest, DelayHoldsEachAnswer) {
  QORStorageServiceFixture service({"--delay", "300"});
  ASSERT_TRUE(service.Started()) << service.Error();
  auto start = std::chrono::steady_clock::now();
  QORTestHttpAnswer a = QORTestHttp({"GET", service.Url("/environment/list")});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  EXPECT_EQ(200, a.status);
  EXPECT_GE(ms.count(), 300);
}

TEST(StorageFaultTest, FixedAnswerForOnePath) {
  QORStorageServiceFixture service(
      {"--answer",
       "/resources/v1/application/CSRF/,503,{\"error_description\":\"down, for now\"}"});
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTestHttpAnswer a = Client(service).GetToken();
  EXPECT_EQ(503, a.status);
  EXPECT_EQ("{\"error_description\":\"down, for now\"}", a.body);
  EXPECT_EQ(200, QORTestHttp({"GET", service.Url("/environment/list")}).status);
}

TEST(StorageFaultTest, HangNeverAnswersAndStillStopsCleanly) {
  QORStorageServiceFixture service({"--hang", "/resources/xcadwq/import/v1"});
  ASSERT_TRUE(service.Started()) << service.Error();
  Client client(service);
  std::string token = client.Token();
  ASSERT_FALSE(token.empty());
  QORTestHttpAnswer a = QORTestHttp({"POST",
                                     service.Url("/resources/xcadwq/import/v1"),
                                     {"TLM_CSRF_TOKEN: " + token},
                                     "{}",
                                     300});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(0, a.status);
  EXPECT_EQ(0, service.Stop());
}

TEST(StorageFaultTest, CutClosesInTheMiddleOfTheAnswer) {
  QORStorageServiceFixture service({"--cut", "/environment/list"});
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTestHttpAnswer a = QORTestHttp({"GET", service.Url("/environment/list")});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(200, a.status);
  size_t length = std::stoul(a.Header("Content-Length"));
  EXPECT_EQ(length / 2, a.body.size());
  EXPECT_TRUE(Client(service).GetToken().ok);  // other paths are served whole
}

}  // namespace

// Request bodies sent piece by piece: texts and files read as they go out.
#include "http/QORHttpBody.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "http/QORHttpClient.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

// "size" bytes that differ from one place to the next.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12) + seed);
  return bytes;
}

// A file opened to read, closed at the end of the scope.
class OpenedFile {
 public:
  explicit OpenedFile(const std::string& path) {
    EXPECT_HR(S_OK, QORFOpen(path.c_str(), "rb", _descriptor));
    QORFSize(_descriptor, _size);
  }
  ~OpenedFile() { QORFClose(_descriptor); }
  unsigned int descriptor() const { return _descriptor; }
  uint64_t size() const { return _size; }

 private:
  unsigned int _descriptor = 0;
  uint64_t _size = 0;
};

HRESULT Post(QORHttpClient& client, const std::string& url, const QORHttpBody& body,
             int& failedPiece) {
  EXPECT_HR(S_OK, client.OpenRequest("POST", url, QORHttpClient::kKeepConnection, nullptr));
  return client.SendRequest(body, failedPiece);
}

TEST(QORHttpBody, PiecesGoOutInOrderAsOneBodyOfTheAnnouncedLength) {
  QORTempDir dir;
  // Larger than libcurl's send buffer, so that it is read in several turns.
  const std::string big = Pattern(3 << 20, 7), small = Pattern(1000, 3);
  OpenedFile first(dir.Write("big.bin", big)), empty(dir.Write("empty.bin", "")),
      second(dir.Write("small.bin", small));
  QORHttpBody body;
  EXPECT_EQ(0, body.AddBytes("head\r\n"));
  EXPECT_EQ(1, body.AddFile(first.descriptor(), first.size()));
  body.AddBytes("");
  body.AddFile(empty.descriptor(), 0);
  body.AddBytes("\r\n--middle\r\n");
  body.AddFile(second.descriptor(), second.size());
  EXPECT_EQ(6, body.AddBytes("\r\n--end--\r\n"));
  const std::string expected = "head\r\n" + big + "\r\n--middle\r\n" + small + "\r\n--end--\r\n";
  EXPECT_EQ(expected.size(), body.GetSize());

  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Text(200, "receipt", "text/plain"));
  QORHttpClient client;
  int failed = 99;
  ASSERT_HR(S_OK, Post(client, server.Url("/fcs/checkin"), body, failed));
  EXPECT_EQ(-1, failed);
  // The same body again, on the same connection.
  ASSERT_HR(S_OK, Post(client, server.Url("/fcs/checkin"), body, failed));
  ASSERT_TRUE(server.WaitForRequests(2));
  for (const QORRecordedRequest& got : server.Requests()) {
    EXPECT_EQ(std::to_string(expected.size()), got.Header("Content-Length"));
    EXPECT_FALSE(got.HasHeader("Transfer-Encoding"));
    EXPECT_TRUE(got.body == expected) << "the body arrived changed";
    EXPECT_EQ(1, got.connection);
  }
}

// A kept connection that the server closes without answering: libcurl sends
// the request again on a new one, the body again from its start.
TEST(QORHttpBody, ASecondTryOnANewConnectionSendsTheBodyAgainWhole) {
  QORTempDir dir;
  const std::string content = Pattern(1 << 20, 5);
  OpenedFile file(dir.Write("part.bin", content));
  QORHttpBody body;
  body.AddBytes("<");
  body.AddFile(file.descriptor(), file.size());
  body.AddBytes(">");
  QORLoopbackServer server;
  server.Push(QORScriptedAnswer::Text(200, "first"));
  QORScriptedAnswer closed;
  closed.mode = QORScriptedAnswer::kCloseAtOnce;
  server.Push(closed);
  server.SetDefault(QORScriptedAnswer::Text(200, "again"));
  QORHttpClient client;
  int failed = -1;
  ASSERT_HR(S_OK, Post(client, server.Url("/"), body, failed));
  ASSERT_HR(S_OK, Post(client, server.Url("/"), body, failed));
  uint32_t size = 0;
  char* block = nullptr;
  ASSERT_EQ(0, client.Download(size, &block));
  EXPECT_EQ("again", std::string(block, size));
  QORHttpClient::FreeBlock(block);
  ASSERT_TRUE(server.WaitForRequests(3));
  std::vector<QORRecordedRequest> got = server.Requests();
  EXPECT_EQ(2, got[2].connection);
  for (const QORRecordedRequest& r : got) EXPECT_TRUE(r.body == "<" + content + ">");
}

// A file that grows or shrinks by a byte once its first bytes have gone out:
// the send fails with that file's piece, and no whole body ever arrives.
TEST(QORHttpBody, AFileThatChangesSizeWhileSentFailsTheSendBeforeTheBodyIsWhole) {
  struct Case {
    const char* label;
    int delta;
  };
  const Case kCases[] = {{"grows", 1}, {"shrinks", -1}};
  QORLoopbackServer server;
  server.SetDefault(QORScriptedAnswer::Text(200, "receipt", "text/plain"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir dir;
    const std::string small = dir.Write("small.bin", "s");
    const std::string changing = dir.Write("changing.bin", Pattern(4 << 20, 1));
    OpenedFile first(small), second(changing);
    QORHttpBody body;
    body.AddBytes("head");
    body.AddFile(first.descriptor(), first.size());
    body.AddBytes("middle");
    int piece = body.AddFile(second.descriptor(), second.size());
    body.AddBytes("end");
    QORHttpClient client;
    int failed = -1;
    HRESULT hr;
    {
      QOROnFirstBytesSent change([&] {
        ASSERT_EQ(0, truncate(changing.c_str(), static_cast<off_t>((4 << 20) + c.delta)));
      });
      hr = Post(client, server.Url("/fcs/checkin"), body, failed);
      EXPECT_TRUE(change.Ran());
    }
    EXPECT_HR(QOR_E_FILE_CHANGED, hr);
    EXPECT_EQ(piece, failed);
    QORFailureReason reason;
    ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureFiles, reason));
    EXPECT_EQ(0u, reason.text.find(changing + " changed while it was read")) << reason.text;
    EXPECT_EQ(0, client.GetStatusCode());
    // The client goes on with the next request.
    EXPECT_HR(S_OK, client.OpenRequest("GET", server.Url("/next"), 0, nullptr));
    EXPECT_HR(S_OK, client.SendRequest(nullptr, 0));
  }
  ASSERT_TRUE(server.WaitForRequests(2));
  for (const QORRecordedRequest& r : server.Requests()) EXPECT_EQ("GET /next HTTP/1.1", r.requestLine);
}

}  // namespace

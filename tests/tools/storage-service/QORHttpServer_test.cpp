// The storage service's HTTP layer in this process: a stop that meets
// connections still being taken on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "QORHttpServer.h"
#include "QORTestCertificates.h"
#include "QORTestSupport.h"

namespace {

// Connects to loopback "port", waiting for the connection to be made when
// "wait" (never for the server to accept it).
int ConnectTo(int port, bool wait) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Waits until the server has had its say on "fd": an answer and its close,
// or a refusal. False when nothing came within 30 s.
bool HandledBy(int fd) {
  timeval limit = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
  }
  return n == 0 || errno == ECONNRESET;
}

// A server is stopped while a burst of connections is being accepted: the
// first has been answered, the rest are still being taken on. Each must be
// set up on its own strand, so that the stop's closing of it never runs at
// the same time (Asio's reactor then met a descriptor already gone: a null
// dereference, which UBSan reports), and one taken on after the stop must
// not begin its TLS handshake (it then waited for its head's deadline, so
// that the stop took that long). Run() returns and nothing breaks, plain and
// over TLS (where the plain request is refused in the handshake).
TEST(QORHttpServerTest, StopWhileConnectionsAreTakenOnEndsCleanly) {
  QORTempDir dir;
  QORTestAuthority authority("Kestrel Test Authority");
  QORTestCertificate certificate = authority.Issue("IP:127.0.0.1");
  const std::string cert = dir.Write("server.pem", certificate.certificatePem);
  const std::string key = dir.Write("server.key", certificate.keyPem);
  const int kRounds = 20, kBurst = 48;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    for (int round = 0; round < kRounds; ++round) {
      QORHttpServerSettings settings;
      // Only the stop may end a connection that waits for its head.
      settings.headTimeoutMs = 3600 * 1000;
      if (tls) {
        settings.tlsCert = cert;
        settings.tlsKey = key;
      }
      QORHttpServer server(
          settings, [](const QORHttpRequest&, QORHttpResponse&, QORRequestBody&) {},
          [](int status, QORHttpResponse& res) { res.status = status; },
          [](const QORHttpRequest&, const QORHttpResponse&, uint64_t, long long) {});
      std::string error;
      ASSERT_TRUE(server.Listen(error)) << error;
      std::thread runner([&server] { server.Run(); });

      std::vector<int> sockets;
      for (int i = 0; i < kBurst; ++i) sockets.push_back(ConnectTo(server.Port(), i == 0));
      ASSERT_EQ(static_cast<ssize_t>(request.size()),
                send(sockets[0], request.data(), request.size(), MSG_NOSIGNAL));
      EXPECT_TRUE(HandledBy(sockets[0]));
      server.Stop();
      runner.join();
      EXPECT_FALSE(server.IsRunning());
      for (int fd : sockets) close(fd);
    }
  }
}

}  // namespace

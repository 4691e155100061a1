// Cost of sending a large request body with the HTTP client, against the
// same bytes written to a plain socket. The peer is a sink on loopback that
// reads each request whole and answers "ok".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/QORHttpClient.h"

namespace {

// Reads requests (head, then Content-Length bytes) on any connection and
// answers each with a two-byte body.
class Sink {
 public:
  Sink() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(_fd, 8);
    socklen_t len = sizeof addr;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { Run(); });
  }
  ~Sink() {
    _stop = true;
    shutdown(_fd, SHUT_RDWR);
    _thread.join();
    close(_fd);
  }
  int port() const { return _port; }

 private:
  void Run() {
    std::vector<std::thread> workers;
    while (!_stop) {
      int c = accept(_fd, nullptr, nullptr);
      if (c < 0) break;
      workers.emplace_back([c] { Serve(c); });
    }
    for (std::thread& t : workers) t.join();
  }
  static void Serve(int c) {
    std::vector<char> buffer(1 << 20);
    std::string head;
    for (;;) {
      ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      head.append(buffer.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const char* length = strcasestr(head.c_str(), "Content-Length:");
      size_t want = length ? strtoull(length + 15, nullptr, 10) : 0;
      size_t have = head.size() - end - 4;
      while (have < want) {
        n = recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      head.clear();
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    }
    close(c);
  }

  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

void BM_HttpClientUpload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<char> body(size, 'x');
  Sink sink;
  QORUnicodeString url(("http://127.0.0.1:" + std::to_string(sink.port()) + "/checkin").c_str());
  QORHttpClient client;
  for (auto _ : state) {
    client.OpenRequest("POST", url, QORHttpClient::kKeepConnection, nullptr);
    client.AddRequestHeaders("Content-Type: multipart/form-data; boundary=B\r\n",
                             QORHttpClient::kHeaderCoalesce);
    if (FAILED(client.SendRequest(body.data(), body.size()))) state.SkipWithError("send failed");
    uint32_t got = 0;
    char* block = nullptr;
    if (client.Download(got, &block) != 0) state.SkipWithError("download failed");
    QORHttpClient::FreeBlock(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_HttpClientUpload)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The floor: the same bytes through one socket, with a request head so that
// the sink reads them the same way.
void BM_PlainSocketUpload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::vector<char> body(size, 'x');
  Sink sink;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(sink.port()));
  connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  char answer[64];
  for (auto _ : state) {
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(s, body.data() + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    size_t got = 0;
    while (got < 40) {  // "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
      ssize_t n = recv(s, answer, sizeof answer, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_PlainSocketUpload)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

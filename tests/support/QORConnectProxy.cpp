#include "QORConnectProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Connects to "authority" (HOST:PORT); -1 when it cannot.
int ConnectTo(const std::string& authority) {
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(authority.substr(0, colon).c_str(), authority.substr(colon + 1).c_str(), &hints,
                  &found) != 0)
    return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

QORConnectProxy::QORConnectProxy() {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      listen(_listener, 16) == 0 &&
      getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    _port = ntohs(address.sin_port);
  if (pipe2(_wake, O_CLOEXEC) != 0) _wake[0] = _wake[1] = -1;
  _acceptor = std::thread([this] { Accept(); });
}

QORConnectProxy::~QORConnectProxy() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    for (int fd : _sockets) shutdown(fd, SHUT_RDWR);
  }
  if (_wake[1] >= 0) (void)!write(_wake[1], "x", 1);
  _acceptor.join();
  for (std::thread& t : _connections) t.join();
  close(_listener);
  for (int fd : _wake)
    if (fd >= 0) close(fd);
}

std::string QORConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(_port); }

std::vector<std::string> QORConnectProxy::Heads() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _heads;
}

std::string QORConnectProxy::Tunnelled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _tunnelled;
}

void QORConnectProxy::Accept() {
  for (;;) {
    pollfd p[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
    int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping) {
      close(client);
      return;
    }
    _sockets.push_back(client);
    _connections.emplace_back([this, client] { Serve(client); });
  }
}

void QORConnectProxy::Serve(int client) {
  std::string head;
  char buffer[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  std::string rest = end == std::string::npos ? std::string() : head.substr(end + 4);
  head = head.substr(0, end == std::string::npos ? head.size() : end + 4);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _heads.push_back(head);
  }
  int server = -1;
  if (head.compare(0, 8, "CONNECT ") == 0) {
    size_t space = head.find(' ', 8);
    server = ConnectTo(head.substr(8, space == std::string::npos ? 0 : space - 8));
  }
  const char* answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                       : head.compare(0, 8, "CONNECT ") == 0
                           ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                           : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
  if (SendAll(client, answer, strlen(answer)) && server >= 0) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _sockets.push_back(server);
      _tunnelled += rest;
    }
    if (rest.empty() || SendAll(server, rest.data(), rest.size())) {
      // Relays both ways until either side ends.
      for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0) break;
        bool done = false;
        for (int side = 0; side < 2 && !done; ++side) {
          if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(p[side].fd, buffer, sizeof buffer, 0);
          if (n <= 0 || !SendAll(p[1 - side].fd, buffer, static_cast<size_t>(n))) {
            done = true;
          } else if (side == 0) {
            std::lock_guard<std::mutex> lock(_mutex);
            _tunnelled.append(buffer, static_cast<size_t>(n));
          }
        }
        if (done) break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  for (int fd : {client, server}) {
    if (fd < 0) continue;
    _sockets.erase(std::remove(_sockets.begin(), _sockets.end(), fd), _sockets.end());
    close(fd);
  }
}

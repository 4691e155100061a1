// Loopback TCP ports on which nothing listens: a connection to one is
// refused at once. Header-only, for the tests and the benchmarks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A port that the system gave a socket bound to port 0, which never listens:
// connections to it are refused for as long as the object lives, and no
// other program can take the port meanwhile.
class QORRefusingPort {
 public:
  QORRefusingPort() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      _port = ntohs(address.sin_port);
  }
  ~QORRefusingPort() {
    if (_fd >= 0) close(_fd);
  }
  QORRefusingPort(const QORRefusingPort&) = delete;
  QORRefusingPort& operator=(const QORRefusingPort&) = delete;

  int Port() const { return _port; }
  // "http://127.0.0.1:PORT" followed by "path".
  std::string Url(const std::string& path = std::string()) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }

 private:
  int _fd;
  int _port = 0;
};

// The port of a QORRefusingPort that lives as long as the process.
inline int QORClosedLoopbackPort() {
  static QORRefusingPort port;
  return port.Port();
}

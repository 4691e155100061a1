#include "QORLoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// "Name: value" -> lower-case name and value without leading blanks.
bool SplitHeader(const std::string& line, std::string& name, std::string& value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  name = Lower(line.substr(0, colon));
  size_t start = line.find_first_not_of(" \t", colon + 1);
  value = start == std::string::npos ? std::string() : line.substr(start);
  return true;
}

bool HasHeaderNamed(const std::vector<std::string>& lines, const char* lowerName) {
  std::string name, value;
  for (const std::string& line : lines) {
    if (SplitHeader(line, name, value) && name == lowerName) return true;
  }
  return false;
}

}  // namespace

// ---- Recorded requests and scripted answers ---------------------------------

std::string QORRecordedRequest::Header(const std::string& wanted) const {
  std::string lowerWanted = Lower(wanted), name, value;
  for (const std::string& line : headerLines) {
    if (SplitHeader(line, name, value) && name == lowerWanted) return value;
  }
  return std::string();
}

bool QORRecordedRequest::HasHeader(const std::string& wanted) const {
  return HasHeaderNamed(headerLines, Lower(wanted).c_str());
}

QORScriptedAnswer QORScriptedAnswer::Text(int status, const std::string& body,
                                          const std::string& contentType) {
  QORScriptedAnswer answer;
  answer.status = status;
  answer.reason = status < 400 ? "OK" : "Error";
  answer.headers.push_back("Content-Type: " + contentType);
  answer.body = body;
  return answer;
}

QORScriptedAnswer QORScriptedAnswer::Chunked(const std::string& body, size_t chunkSize) {
  QORScriptedAnswer answer = Text(200, body);
  answer.chunked = true;
  answer.chunkSize = chunkSize;
  return answer;
}

QORScriptedAnswer QORScriptedAnswer::Never() {
  QORScriptedAnswer answer;
  answer.mode = kNeverAnswer;
  return answer;
}

namespace {

// The answer's bytes; "headSize" gets the length of its head.
std::string BuildAnswer(const QORScriptedAnswer& a, size_t& headSize) {
  if (!a.raw.empty()) {
    size_t end = a.raw.find("\r\n\r\n");
    headSize = end == std::string::npos ? a.raw.size() : end + 4;
    return a.raw;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  for (const std::string& line : a.headers) out += line + "\r\n";
  if (a.chunked) {
    if (!HasHeaderNamed(a.headers, "transfer-encoding")) out += "Transfer-Encoding: chunked\r\n";
  } else if (!HasHeaderNamed(a.headers, "content-length")) {
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  if (a.close) out += "Connection: close\r\n";
  out += "\r\n";
  headSize = out.size();
  if (!a.chunked) return out + a.body;
  size_t step = a.chunkSize ? a.chunkSize : std::max<size_t>(a.body.size(), 1);
  char size[32];
  for (size_t at = 0; at < a.body.size(); at += step) {
    size_t n = std::min(step, a.body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(a.body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

// ---- The server --------------------------------------------------------------

QORLoopbackServer::QORLoopbackServer() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) abort();
  _wakeRead = pipeFds[0];
  _wakeWrite = pipeFds[1];

  _listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listenFd < 0) abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  if (listen(_listenFd, 64) != 0) abort();
  socklen_t len = sizeof addr;
  getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _acceptThread = std::thread(&QORLoopbackServer::AcceptLoop, this);
}

QORLoopbackServer::~QORLoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    for (int fd : _openFds) shutdown(fd, SHUT_RDWR);
  }
  // The byte is never read, so every poll on the pipe wakes from now on.
  char byte = 1;
  if (write(_wakeWrite, &byte, 1) < 0) abort();
  _changed.notify_all();
  _acceptThread.join();
  for (auto& entry : _threads) entry.second.join();
  close(_listenFd);
  close(_wakeRead);
  close(_wakeWrite);
}

std::string QORLoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void QORLoopbackServer::Push(const QORScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.push_back(answer);
}

void QORLoopbackServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(_mutex);
  _handler = std::move(handler);
}

void QORLoopbackServer::SetDefault(const QORScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(_mutex);
  _default = answer;
}

bool QORLoopbackServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

std::vector<QORRecordedRequest> QORLoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

QORRecordedRequest QORLoopbackServer::Request(size_t index) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (index >= _requests.size()) {
    ADD_FAILURE() << "no request number " << index << " (" << _requests.size() << " recorded)";
    return QORRecordedRequest();
  }
  return _requests[index];
}

void QORLoopbackServer::ForgetRequests() {
  std::lock_guard<std::mutex> lock(_mutex);
  _requests.clear();
}

int QORLoopbackServer::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _connections;
}

QORScriptedAnswer QORLoopbackServer::NextAnswer(const QORRecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_queue.empty()) {
      QORScriptedAnswer answer = _queue.front();
      _queue.pop_front();
      return answer;
    }
    if (!_handler) return _default;
    handler = _handler;
  }
  return handler(request);
}

bool QORLoopbackServer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {_wakeRead, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return false;
    return fds[0].revents != 0;
  }
}

bool QORLoopbackServer::SendAll(int fd, const char* data, size_t size) const {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {_wakeRead, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      continue;
    }
    return false;
  }
  return true;
}

void QORLoopbackServer::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(_listenFd)) return;
    int fd = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Answers go out in several writes; without this each later write waits
    // for the client's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping) {
      close(fd);
      return;
    }
    // The threads of connections that have ended go first, so that a server
    // that serves many connections in turn holds few threads.
    for (int ended : _ended) {
      _threads[ended].join();
      _threads.erase(ended);
    }
    _ended.clear();
    _openFds.push_back(fd);
    int connection = ++_connections;
    _threads.emplace(connection, std::thread(&QORLoopbackServer::Serve, this, fd, connection));
  }
}

namespace {

// Buffered reads from one connection; every read gives up when the server
// stops or the peer closes.
class Reader {
 public:
  Reader(int fd, std::function<bool(int)> waitReadable)
      : _fd(fd), _waitReadable(std::move(waitReadable)) {}

  // Reads up to and including "delimiter" into "out".
  bool ReadUntil(const std::string& delimiter, std::string& out) {
    size_t searchFrom = 0;
    for (;;) {
      size_t at = _buffer.find(delimiter, searchFrom);
      if (at != std::string::npos) {
        out = _buffer.substr(0, at + delimiter.size());
        _buffer.erase(0, at + delimiter.size());
        return true;
      }
      searchFrom = _buffer.size() >= delimiter.size() ? _buffer.size() - delimiter.size() + 1 : 0;
      if (!Fill()) return false;
    }
  }

  bool ReadExactly(size_t count, std::string& out) {
    while (_buffer.size() < count) {
      if (!Fill()) return false;
    }
    out.append(_buffer, 0, count);
    _buffer.erase(0, count);
    return true;
  }

 private:
  bool Fill() {
    if (!_waitReadable(_fd)) return false;
    char chunk[65536];
    ssize_t n;
    do {
      n = recv(_fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    _buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int _fd;
  std::function<bool(int)> _waitReadable;
  std::string _buffer;
};

bool ReadChunkedBody(Reader& reader, std::string& body) {
  for (;;) {
    std::string sizeLine;
    if (!reader.ReadUntil("\r\n", sizeLine)) return false;
    size_t size = strtoul(sizeLine.c_str(), nullptr, 16);
    if (size == 0) {
      std::string trailer;
      do {  // trailer lines up to the blank line
        if (!reader.ReadUntil("\r\n", trailer)) return false;
      } while (trailer != "\r\n");
      return true;
    }
    std::string crlf;
    if (!reader.ReadExactly(size, body) || !reader.ReadExactly(2, crlf)) return false;
  }
}

void ParseHead(QORRecordedRequest& request) {
  size_t lineEnd = request.head.find("\r\n");
  request.requestLine = request.head.substr(0, lineEnd);
  size_t at = lineEnd + 2;
  for (;;) {
    size_t end = request.head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    request.headerLines.push_back(request.head.substr(at, end - at));
    at = end + 2;
  }
  size_t space1 = request.requestLine.find(' ');
  size_t space2 = request.requestLine.find(' ', space1 + 1);
  request.method = request.requestLine.substr(0, space1);
  if (space1 != std::string::npos) {
    request.target = request.requestLine.substr(space1 + 1, space2 - space1 - 1);
  }
}

}  // namespace

void QORLoopbackServer::Serve(int fd, int connection) {
  Reader reader(fd, [this](int f) { return WaitReadable(f); });
  for (;;) {
    QORRecordedRequest request;
    request.connection = connection;
    if (!reader.ReadUntil("\r\n\r\n", request.head)) break;
    ParseHead(request);

    if (Lower(request.Header("Expect")) == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!SendAll(fd, kContinue, sizeof kContinue - 1)) break;
    }
    bool complete = true;
    if (Lower(request.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      complete = ReadChunkedBody(reader, request.body);
    } else if (request.HasHeader("Content-Length")) {
      complete = reader.ReadExactly(strtoull(request.Header("Content-Length").c_str(), nullptr, 10),
                                    request.body);
    }
    if (!complete) break;

    QORScriptedAnswer answer = NextAnswer(request);
    bool clientCloses = Lower(request.Header("Connection")) == "close";
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _requests.push_back(request);
    }
    _changed.notify_all();

    if (answer.mode == QORScriptedAnswer::kNeverAnswer) {
      std::string ignored;
      while (reader.ReadExactly(1, ignored)) {
      }  // until the server stops or the client goes away
      break;
    }
    if (answer.mode == QORScriptedAnswer::kCloseAtOnce) break;

    size_t headSize = 0;
    std::string bytes = BuildAnswer(answer, headSize);
    if (answer.mode == QORScriptedAnswer::kCloseMidAnswer) {
      SendAll(fd, bytes.data(), headSize + (bytes.size() - headSize) / 2);
      break;
    }
    if (!SendAll(fd, bytes.data(), bytes.size())) break;
    if (answer.close || clientCloses) break;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _openFds.erase(std::remove(_openFds.begin(), _openFds.end(), fd), _openFds.end());
  close(fd);
  _ended.push_back(connection);
}

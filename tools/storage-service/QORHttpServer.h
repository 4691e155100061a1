// The HTTP/1.1 server of the local web services, over plain TCP or TLS, on
// Boost.Beast and Boost.Asio (TLS by OpenSSL).
//
// Connections are served without a thread each: a few I/O threads read the
// heads and bodies of requests and write the answers; a request whose head
// has arrived runs its handler on a worker thread, and a handler that takes
// the body (QORRequestBody) is handed each piece on a worker once its bytes
// have arrived. No worker ever waits on a client's socket, so slow clients
// cost only their own connections. The requests of one connection are
// answered in the order they came, pipelined ones included.
//
// What one client can hold is bounded:
//   - the head of a request (request line and header lines) must arrive
//     whole within the head timeout, counted from the end of the previous
//     answer (an idle kept-alive connection is closed then too); no more than
//     maxHeaderLines lines and maxHeaderBytes bytes (else 431);
//   - a body must keep up a minimum rate: after bodyTimeoutMs, each further
//     second needs bodyMinRate more bytes received, else the connection is
//     closed;
//   - each piece of an answer must be taken within writeTimeoutMs; an answer
//     from a file (QORHttpFileBody) is read from it a piece at a time;
//   - at most maxConnections connections at once. One more is taken in by
//     closing, of the connections that wait on their clients (for a head, a
//     piece of a body, to take an answer), the one that moves the fewest
//     bytes a second, each counted as if it had moved 64 KiB in 50 ms more
//     (so one that has just come in counts as fast, and of those that move
//     next to nothing the one waiting longest goes first). Only when every
//     connection is being worked on is the new one closed;
//   - at most "threads" handlers and pieces of bodies at once (further ones
//     wait).
//
// Thread safety: Stop() may be called from any thread; the rest from one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// ASCII case-insensitive ordering of header names.
struct QORHttpCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using QORHttpHeaders = std::multimap<std::string, std::string, QORHttpCaseLess>;

// Whether "text" is "word", or begins with "prefix", ASCII letters in either
// case (header names, media types and other tokens of HTTP).
bool QORHttpEqualsNoCase(const std::string& text, const char* word);
bool QORHttpStartsWithNoCase(const std::string& text, const char* prefix);

// "text" with each %XX written as its byte; a "+" stays a "+" (the client
// puts import identifiers into queries unescaped, and the form-encoding
// reading of "+" as a blank would change them).
std::string QORPercentDecode(const std::string& text);

// The head of a request, as received.
struct QORHttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: the path and the query
  std::string path;    // the target up to "?", percent-decoded ("+" stays "+")
  QORHttpHeaders headers;

  bool HasHeader(const std::string& name) const;
  // The first value of header "name", "" when absent.
  std::string Header(const std::string& name) const;
  // The Content-Length, 0 when absent or not a number.
  uint64_t ContentLength() const;
  // Whether the body is multipart/form-data.
  bool IsMultipart() const;
};

// A body sent from an open regular file, a piece at a time, so that an
// answer holds no more of the file in memory than one piece, whatever its
// size. Thread safety: read from one thread at a time.
class QORHttpFileBody {
 public:
  // Takes "fd" (closed with the body), to send its first "size" bytes.
  QORHttpFileBody(int fd, uint64_t size) : _fd(fd), _size(size) {}
  ~QORHttpFileBody();
  QORHttpFileBody(const QORHttpFileBody&) = delete;
  QORHttpFileBody& operator=(const QORHttpFileBody&) = delete;

  int Fd() const { return _fd; }
  uint64_t Size() const { return _size; }

 private:
  int _fd;
  uint64_t _size;
};

// An answer. The server writes Content-Length (or Transfer-Encoding) and
// Connection itself.
struct QORHttpResponse {
  int status = 200;
  QORHttpHeaders headers;
  std::string body;
  // When set, the body is sent from this file instead of "body".
  std::shared_ptr<QORHttpFileBody> file;
  // Close the connection after this answer.
  bool close = false;
  // Above 0: send the body with "Transfer-Encoding: chunked" in chunks of
  // this many bytes.
  size_t chunkSize = 0;
  // A fault for the clients' tests: send the head (with the whole body's
  // length) and only this many bytes of the body, then close.
  size_t cutAfter = std::string::npos;

  // Replaces every value of header "name".
  void SetHeader(const std::string& name, const std::string& value);
  // Sets the body and its Content-Type.
  void SetContent(std::string content, const std::string& type);
  // Sets the body to be sent from "file", and its Content-Type.
  void SetFile(std::shared_ptr<QORHttpFileBody> file, const std::string& type);
  // The length of the body: the file's or the text's.
  uint64_t BodySize() const;
};

// The body of the request being handled, read by the server as it arrives.
// A handler that wants it calls Receive before it returns; the server then
// hands each piece to "piece", on a worker thread, once its bytes have
// arrived, one call at a time and never before the previous one has
// returned, and at last calls "end" once on a worker, which makes the answer
// (the request stays valid until then). A piece returning false stops the
// reading. A handler that does not call Receive is answered with what it set.
// A body left unread, or read only in part, closes the connection after the
// answer.
class QORRequestBody {
 public:
  using Piece = std::function<bool(const char* data, size_t size)>;
  // "complete": the body arrived whole and every piece returned true.
  using End = std::function<void(bool complete, QORHttpResponse& res)>;

  virtual ~QORRequestBody() = default;
  // REQUIRES: called at most once, by the handler, before it returns.
  virtual void Receive(Piece piece, End end) = 0;
};

struct QORHttpServerSettings {
  std::string bind = "127.0.0.1";
  int port = 0;         // 0: a free port
  std::string tlsCert;  // PEM certificate chain and key: both set, HTTPS
  std::string tlsKey;
  int threads = 64;  // handlers and pieces of bodies handled at once
  int maxConnections = 512;
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderLines = 100;
  int headTimeoutMs = 10000;
  int bodyTimeoutMs = 30000;
  uint64_t bodyMinRate = 16384;  // bytes per second
  int writeTimeoutMs = 30000;
  // Decides, once a request's head has arrived and before its handler runs,
  // whether the request is served: false with the refusal set in the
  // answer, which goes out at once (the body unread, the connection closed
  // after it). Called on the I/O threads; null serves every request.
  std::function<bool(const QORHttpRequest&, QORHttpResponse&)> admit;
  // For tests: sees each byte that a connection (numbered from 1) receives,
  // after TLS, and each answer it sends (an answer from a file a piece at a
  // time). Called on the I/O threads.
  std::function<void(uint64_t connection, bool received, const char* data, size_t size)> tap;
};

class QORHttpServer {
 public:
  using Handler = std::function<void(const QORHttpRequest&, QORHttpResponse&, QORRequestBody&)>;
  // Fills the answer to a request that the server itself refuses: 400 (not
  // HTTP) or 431 (head too large).
  using Refusal = std::function<void(int status, QORHttpResponse&)>;
  // Called as an answer starts to go out: the bytes of its body that are sent
  // and the milliseconds since the request's head arrived.
  using Logger = std::function<void(const QORHttpRequest&, const QORHttpResponse&,
                                    uint64_t bodyBytes, long long ms)>;

  QORHttpServer(QORHttpServerSettings settings, Handler handler, Refusal refusal, Logger logger);
  ~QORHttpServer();
  QORHttpServer(const QORHttpServer&) = delete;
  QORHttpServer& operator=(const QORHttpServer&) = delete;

  // Loads the TLS certificate and key when given, binds and listens (a port
  // in use is an error: no SO_REUSEPORT). False with a message in "error".
  bool Listen(std::string& error);
  // The port listened on, valid after Listen.
  int Port() const;
  bool IsTls() const;
  // Serves until Stop; returns once every connection and handler has ended.
  void Run();
  bool IsRunning() const;
  // Stops accepting, closes the connections that wait for a request, ends
  // the reading of bodies; answers being made are still written.
  void Stop();

  struct Impl;  // the server's state, in QORHttpServerState.h

 private:
  std::unique_ptr<Impl> _impl;
};

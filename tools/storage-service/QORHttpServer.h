// The HTTP/1.1 server of the local web services, over plain TCP or TLS, on
// Boost.Beast and Boost.Asio (TLS by OpenSSL).
//
// Connections are served without a thread each: a few I/O threads read the
// heads of requests and write the answers; a request whose head has arrived
// runs its handler on a worker thread, and the handler reads the body as it
// arrives (QORContentReader). The requests of one connection are answered in
// the order they came, pipelined ones included.
//
// What one client can hold is bounded:
//   - the head of a request (request line and header lines) must arrive
//     whole within the head timeout, counted from the end of the previous
//     answer (an idle kept-alive connection is closed then too); no more than
//     maxHeaderLines lines and maxHeaderBytes bytes (else 431);
//   - a body must keep up a minimum rate: after bodyTimeoutMs, each further
//     second needs bodyMinRate more bytes received, else the connection is
//     closed;
//   - at most maxConnections connections at once (others are closed as they
//     come) and at most "threads" handlers at once (further requests wait).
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

// An answer. The server writes Content-Length (or Transfer-Encoding) and
// Connection itself.
struct QORHttpResponse {
  int status = 200;
  QORHttpHeaders headers;
  std::string body;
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
};

// The head of one part of a multipart/form-data body. "filename" is the text
// between the quotes of the part's Content-Disposition exactly as sent.
struct QORMultipartPart {
  std::string name;
  std::string filename;
  std::string contentType;
};

// The body of the request being handled, read as it arrives. A handler that
// leaves the body unread (or reads it only in part) has its connection closed
// after the answer.
class QORContentReader {
 public:
  using Receiver = std::function<bool(const char* data, size_t size)>;
  using PartReceiver = std::function<bool(const QORMultipartPart& part)>;

  // Where the bytes come from: the server's connection, or a test's buffer.
  class Source {
   public:
    virtual ~Source() = default;
    // The next piece of the body, valid until the next call; "size" 0 at its
    // end. False when the body cannot be read (cut off, too slow, malformed).
    virtual bool Next(const char*& data, size_t& size) = 0;
  };

  QORContentReader(Source& source, const QORHttpRequest& request)
      : _source(source), _request(request) {}

  // Hands the body to "receiver" piece by piece. False when the body could
  // not be read whole or the receiver returned false.
  bool operator()(const Receiver& receiver) const;
  // Reads a multipart/form-data body: "part" receives the head of each part,
  // "data" its bytes. False when the body is not well-formed multipart (its
  // closing delimiter included), could not be read whole, or a receiver
  // returned false.
  bool operator()(const PartReceiver& part, const Receiver& data) const;

 private:
  Source& _source;
  const QORHttpRequest& _request;
};

struct QORHttpServerSettings {
  std::string bind = "127.0.0.1";
  int port = 0;         // 0: a free port
  std::string tlsCert;  // PEM certificate chain and key: both set, HTTPS
  std::string tlsKey;
  int threads = 64;  // handlers running at once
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
  // after TLS, and each answer it sends. Called on the I/O threads.
  std::function<void(uint64_t connection, bool received, const char* data, size_t size)> tap;
};

class QORHttpServer {
 public:
  using Handler =
      std::function<void(const QORHttpRequest&, QORHttpResponse&, const QORContentReader&)>;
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

  struct Impl;  // the server's state, in QORHttpServer.cpp

 private:
  std::unique_ptr<Impl> _impl;
};

// A scripted HTTP/1.1 server on 127.0.0.1 for tests, on raw sockets.
//
// It listens on a free port (port 0) from construction, serves every
// connection on a thread of its own (joined once the connection has ended),
// records each request exactly as it arrived and answers it from a script.
// The destructor stops everything: connections are shut down and every
// thread is joined, so nothing is left running after a test.
//
//   QORLoopbackServer server;
//   server.Push(QORScriptedAnswer::Text(200, "{\"csrf\":{\"value\":\"t\"}}"));
//   ... client sends GET server.Url("/resources/v1/application/CSRF/") ...
//   ASSERT_TRUE(server.WaitForRequests(1));
//   QORRecordedRequest r = server.Request(0);
//   EXPECT_EQ("GET /resources/v1/application/CSRF/ HTTP/1.1", r.requestLine);
//   EXPECT_EQ("Accept: application/json", r.headerLines[2]);
//
// A request is recorded before its answer goes out, so once a client has
// read an answer, Requests() already holds the request.
//
// Answers are taken in order: first the pushed answers (one per request, in
// the order pushed), then the handler if one is set, then the default answer
// (200 with an empty body unless SetDefault changed it).
//
// Keep-alive: a connection stays open for the next request unless the
// answer says close, or the client asked for "Connection: close". Each
// recorded request carries the number (from 1) of the connection it came on,
// and ConnectionsAccepted() counts the connections.
//
// Thread safety: every public call may be made from any thread while the
// server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One request as received.
struct QORRecordedRequest {
  std::string requestLine;               // "POST /path?q=1 HTTP/1.1", without CR LF
  std::string method;                    // "POST"
  std::string target;                    // "/path?q=1"
  std::vector<std::string> headerLines;  // each header line as sent, without CR LF
  std::string head;                      // the exact bytes from the request line to the blank line, both included
  std::string body;                      // the body bytes (a chunked body decoded)
  int connection = 0;                    // which accepted connection it came on, from 1

  // The value of the first header "name" (case-insensitive), leading blanks
  // removed; "" when absent.
  std::string Header(const std::string& name) const;
  // Whether a header "name" is present (case-insensitive).
  bool HasHeader(const std::string& name) const;
};

// How to answer one request.
struct QORScriptedAnswer {
  enum Mode {
    kAnswer,         // send the answer, then keep the connection (or close, see below)
    kNeverAnswer,    // record the request, send nothing, hold the connection open until the server stops
    kCloseMidAnswer, // send the head and the first half of the body, then close the connection
    kCloseAtOnce,    // record the request and close the connection without a byte
  };

  int status = 200;
  std::string reason = "OK";
  // Header lines without CR LF, sent in this order after the status line.
  // "Content-Length" is added when absent (for an unchunked answer), and
  // "Transfer-Encoding: chunked" for a chunked one when no line names a
  // transfer encoding (in any letter case).
  std::vector<std::string> headers;
  std::string body;
  // Send the body in chunks of chunkSize bytes (0: one chunk).
  bool chunked = false;
  size_t chunkSize = 0;
  // Add "Connection: close" and close after the answer.
  bool close = false;
  // When not empty, these bytes are sent instead of the built answer.
  std::string raw;
  Mode mode = kAnswer;

  // A 200 (or "status") answer with "body" and a Content-Type line.
  static QORScriptedAnswer Text(int status, const std::string& body,
                                const std::string& contentType = "application/json");
  static QORScriptedAnswer Chunked(const std::string& body, size_t chunkSize);
  static QORScriptedAnswer Never();
};

class QORLoopbackServer {
 public:
  typedef std::function<QORScriptedAnswer(const QORRecordedRequest&)> Handler;

  // Starts listening on 127.0.0.1, port 0. Aborts the test program when no
  // socket can be had.
  QORLoopbackServer();
  ~QORLoopbackServer();
  QORLoopbackServer(const QORLoopbackServer&) = delete;
  QORLoopbackServer& operator=(const QORLoopbackServer&) = delete;

  int Port() const { return _port; }
  // "http://127.0.0.1:PORT" followed by "path".
  std::string Url(const std::string& path = "") const;

  // Queues an answer for the next request that has none yet.
  void Push(const QORScriptedAnswer& answer);
  // Answers requests when the queue is empty.
  void SetHandler(Handler handler);
  // The answer used when the queue is empty and no handler is set.
  void SetDefault(const QORScriptedAnswer& answer);

  // Blocks until at least "count" requests have been recorded, or the
  // timeout passes. Returns whether they were.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  std::vector<QORRecordedRequest> Requests() const;
  // The request number "index" (from 0). REQUIRES: index < Requests().size().
  QORRecordedRequest Request(size_t index) const;
  int ConnectionsAccepted() const;
  // Drops the requests recorded so far (a fuzzer's long run keeps none).
  void ForgetRequests();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  QORScriptedAnswer NextAnswer(const QORRecordedRequest& request);
  bool WaitReadable(int fd) const;
  bool SendAll(int fd, const char* data, size_t size) const;

  int _listenFd = -1;
  int _port = 0;
  int _wakeRead = -1;
  int _wakeWrite = -1;

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _stopping = false;
  std::deque<QORScriptedAnswer> _queue;
  Handler _handler;
  QORScriptedAnswer _default;
  std::vector<QORRecordedRequest> _requests;
  int _connections = 0;
  std::vector<int> _openFds;
  std::thread _acceptThread;
  std::map<int, std::thread> _threads;  // by connection
  std::vector<int> _ended;              // connections whose thread has ended or is ending
};

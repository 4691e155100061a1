// One connection of the HTTP server: the requests that come on it, read and
// answered in the order they came, pipelined ones included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QORHttpAsio.h"
#include "QORHttpRequestParser.h"
#include "QORHttpServer.h"

namespace QORHttpDetail {

// The most bytes read at once, and of a body handed over at once while they
// come slowly.
const size_t kPieceSize = 64 * 1024;
// The time left to write an answer once the server stops.
const int kStopWriteMs = 1000;

// A connection's own operations run on its strand; the handler of its
// current request and each piece of the request's body run on a worker,
// posted by the strand once there is something to do, and post back to the
// strand what follows. So the connection is at any time either on its
// strand (reading or writing) or on one worker, never both.
//
// Its steps lie in three files: QORHttpSession.cpp (the start, the heads,
// the handler, the close and the stop), QORHttpRequestBody.cpp (the body,
// piece by piece) and QORHttpAnswer.cpp (the answers and refusals). Plain
// and TLS connections differ only in their stream (QORHttpSessionStreams.cpp).
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(QORHttpServer::Impl& server);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs where the accept completed, outside this connection's strand, where
  // a stop may already be closing it: the connection begins on its strand.
  void Start();
  // Called from any thread when the server stops.
  void PostShutdown();
  // Called from any thread: closes the connection if it still waits on its
  // client.
  void PostEvict();

  // Whether the connection waits on its client (for a head, for the next
  // piece of a body, to take an answer, to end after a refusal), rather than
  // the server working on its request or the connection being closed.
  std::atomic<bool> waiting{false};
  // Since when it waits for the head, the body or the answer at hand
  // (nanoseconds of the steady clock), and the bytes that have come or gone
  // since then.
  std::atomic<int64_t> since{0};
  std::atomic<uint64_t> progress{0};
  // Chosen to be closed to make room for a new connection.
  std::atomic<bool> evicting{false};

 protected:
  using Done = std::function<void(beast::error_code)>;
  using Moved = std::function<void(beast::error_code, size_t)>;

  // The stream under the connection's TLS, if any.
  virtual beast::tcp_stream& Lowest() = 0;
  // Makes the stream ready for the first request: the TLS handshake, or
  // nothing (then "done" is called at once).
  virtual void Handshake(Done done) = 0;
  // Reads some bytes into "buffer"; writes all of "buffer".
  virtual void ReadSomeInto(asio::mutable_buffer buffer, Moved done) = 0;
  virtual void WriteAll(asio::const_buffer buffer, Moved done) = 0;

 private:
  // What the handler of the request at hand is given to take the body.
  class Body : public QORRequestBody {
   public:
    explicit Body(Session& session) : _session(session) {}
    void Receive(Piece piece, End end) override;

   private:
    Session& _session;
  };

  enum class Phase { kHead, kHandler, kBody, kWriting, kClosing, kClosed };

  template <class F>
  void OnStrand(F f) {
    asio::post(Lowest().get_executor(), std::move(f));
  }
  // A wait on the client for a new head, body, answer or end begins; it
  // goes on after a piece of it; the server works on the request.
  void StartWait() {
    since = Nanoseconds(Clock::now());
    progress = 0;
    waiting = true;
  }
  void GoOnWaiting() { waiting = true; }
  void Work() { waiting = false; }

  // On the strand: the connection and the heads (QORHttpSession.cpp).
  void Begin();
  void ReadHead();
  void ParseHead();
  // Reads what comes into the buffer, shows it to the tap and calls "then".
  void ReadSome(std::function<void(beast::error_code)> then);
  void OnHead(beast::error_code ec);
  void CloseNow();
  void Shutdown();
  void Evict();
  // On the strand: the body (QORHttpRequestBody.cpp).
  void StartBody();
  void ReadPiece();
  void ParseBody();
  void EndPiece(beast::error_code ec);
  void EndBody(bool complete);
  Clock::time_point BodyDeadline() const;
  // On the strand: the answers (QORHttpAnswer.cpp).
  void Refuse(int status);
  void SendRefusal();
  void Write(std::string out, uint64_t bodyBytes);
  void WriteOut();
  void OnWritten(beast::error_code ec);
  bool ReadFilePiece();
  void Linger();

  // On a worker.
  void Handle();
  void Deliver(size_t size);
  void Finish(bool complete);
  // Runs "call"; when it throws, the answer becomes the server's 500 and the
  // body is no longer read. False then.
  bool Guarded(const std::function<void()>& call);
  // Makes the answer's bytes and hands them to the strand to write.
  void Answer();
  std::string Serialize(uint64_t& bodyBytes);

  QORHttpServer::Impl& _server;
  uint64_t _id;
  beast::flat_buffer _buffer;
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  std::unique_ptr<RequestParser> _parser;
  QORHttpRequest _request;
  QORHttpResponse _response;
  Phase _phase = Phase::kHead;
  bool _stopping = false;
  bool _reading = false;  // a read of the body is under way
  bool _expectContinue = false;
  Clock::time_point _headArrived;
  uint64_t _bodyReceived = 0;

  // The handler's wish to take the body, and its receivers.
  bool _bodyWanted = false;
  QORRequestBody::Piece _bodyPiece;
  QORRequestBody::End _bodyEnd;
  // A piece of the body, handed to the worker; the bytes that go out; what
  // of an answer's file is still to be sent.
  std::vector<char> _piece;
  size_t _pieceRoom = 0;  // of the piece being filled
  std::string _out;
  uint64_t _fileOffset = 0;
  uint64_t _fileLeft = 0;
  bool _fileChunked = false;
};

// A session on "socket": over TLS with the context "tls", over plain TCP
// when it is null. Not started.
std::shared_ptr<Session> MakeSession(QORHttpServer::Impl& server, tcp::socket socket,
                                     ssl::context* tls);

}  // namespace QORHttpDetail

#include "QORHttpServer.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kPieceSize = 64 * 1024;
// A body's pieces grow to this while they come full: a fast upload goes to
// the workers in fewer hand-overs, a slow one holds no more than kPieceSize.
const size_t kLargePieceSize = 256 * 1024;
const int kLingerMs = 2000;     // to let a client read a refusal before the close
const int kStopWriteMs = 1000;  // to write an answer while the server stops
const int kAcceptRetryMs = 50;  // after a failed accept (out of descriptors)
const int kIoThreads = 2;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header name or value as it may go out: CR and LF would start a line of
// their own.
std::string HeaderText(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Why the file at "path" cannot be read, in the file system's words, or ""
// when it can: OpenSSL says of a missing file only that it failed. Opened
// without waiting, so that a FIFO cannot hold the start.
std::string WhyUnreadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  bool regular = err == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (err != 0) return strerror(err);
  return regular ? std::string() : "not a regular file";
}

// The head of a request goes into a QORHttpRequest; its body into the piece
// that the reader of the body offers, as it arrives.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(QORHttpRequest& request, size_t maxLines)
      : _request(request), _maxLines(maxLines) {}

  int Version() const { return _version; }
  // Where the next bytes of the body go.
  void SetOutput(char* out, size_t room) {
    _out = out;
    _room = room;
    _got = 0;
  }
  size_t Got() const { return _got; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    _request.method.assign(method.data(), method.size());
    _request.target.assign(target.data(), target.size());
    _version = version;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Too many lines count as a head too large.
    if (_request.headers.size() >= _maxLines) {
      ec = http::error::header_limit;
      return;
    }
    _request.headers.emplace(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), _room);
    if (n > 0) memcpy(_out + _got, body.data(), n);
    _got += n;
    _room -= n;
    ec = n < body.size() ? beast::error_code(http::error::need_buffer) : beast::error_code();
    return n;
  }

  QORHttpRequest& _request;
  size_t _maxLines;
  int _version = 11;
  char* _out = nullptr;
  size_t _room = 0;
  size_t _got = 0;
};

// Threads for the handlers, started as they are needed, up to a maximum;
// jobs wait when all are busy.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : _max(static_cast<size_t>(max)) {}
  ~WorkerPool() { Join(); }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
    if (_jobs.size() > _idle && _threads.size() < _max) {
      _threads.emplace_back([this] { Loop(); });
    } else {
      _wake.notify_one();
    }
  }

  // Waits for the jobs posted so far and ends the threads.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
      threads.swap(_threads);
    }
    _wake.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      ++_idle;
      _wake.wait(lock, [this] { return !_jobs.empty() || _done; });
      --_idle;
      if (_jobs.empty()) return;
      std::function<void()> job = std::move(_jobs.front());
      _jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  size_t _max;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  size_t _idle = 0;
  bool _done = false;
};

// A connection, as the acceptor and the stop see it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Called from any thread when the server stops.
  virtual void PostShutdown() = 0;
  // Called from any thread: closes the connection if it still waits on its
  // client.
  virtual void PostEvict() = 0;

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

  // How fast the connection gets on with what it waits for, in bytes per
  // second, as if it had moved kHeadStartBytes in kHeadStartMs more: a new
  // connection counts as fast until it has had the time to show otherwise.
  double Pace(int64_t now) const;
};

const uint64_t kHeadStartBytes = 64 * 1024;
const int64_t kHeadStartMs = 50;

double SessionBase::Pace(int64_t now) const {
  double seconds = static_cast<double>(now - since + kHeadStartMs * 1000000) / 1e9;
  return static_cast<double>(progress + kHeadStartBytes) / seconds;
}

int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct QORHttpServer::Impl {
  Impl(QORHttpServerSettings s, Handler h, Refusal r, Logger l)
      : settings(std::move(s)),
        handler(std::move(h)),
        refusal(std::move(r)),
        logger(std::move(l)),
        accepting(asio::make_strand(ioc)),
        acceptor(accepting),
        retry(accepting),
        workers(settings.threads) {}

  void Accept();
  // Whether a new connection may be taken in: below the limit, or once the
  // slowest of the connections that wait on their clients is closed.
  bool MakeRoom();
  void Register(SessionBase* session, std::weak_ptr<SessionBase> weak) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions[session] = std::move(weak);
  }
  void Unregister(SessionBase* session) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.erase(session);
  }

  QORHttpServerSettings settings;
  Handler handler;
  Refusal refusal;
  Logger logger;
  asio::io_context ioc;
  // The acceptor's own strand: its handlers and the stop's close of it run
  // one at a time, whichever I/O thread takes them.
  asio::strand<asio::io_context::executor_type> accepting;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::unique_ptr<ssl::context> tls;
  WorkerPool workers;
  int port = 0;
  std::atomic<uint64_t> connections{0};  // made so far
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex sessionsMutex;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
};

namespace {

template <class Stream>
constexpr bool IsTlsStream() {
  return !std::is_same<Stream, beast::tcp_stream>::value;
}

// One connection. Its own operations run on its strand; the handler of its
// current request and each piece of the request's body run on a worker,
// posted by the strand once there is something to do, and post back to the
// strand what follows. So the connection is at any time either on its
// strand (reading or writing) or on one worker, never both.
template <class Stream>
class Session : public SessionBase {
 public:
  template <class... Args>
  Session(QORHttpServer::Impl& server, Args&&... args)
      : _server(server),
        _id(++server.connections),
        _stream(std::forward<Args>(args)...),
        _buffer(server.settings.maxHeaderBytes + kPieceSize),
        _work(server.ioc.get_executor()) {}
  ~Session() override { _server.Unregister(this); }

  // Runs where the accept completed, outside this connection's strand, where
  // a stop may already be closing it: the connection begins on its strand.
  void Start() override {
    _server.Register(this, shared_from_this());
    asio::dispatch(_stream.get_executor(), [self = Self()] { self->Begin(); });
  }

  void PostShutdown() override {
    asio::post(_stream.get_executor(), [self = Self()] { self->Shutdown(); });
  }

  void PostEvict() override {
    asio::post(_stream.get_executor(), [self = Self()] { self->Evict(); });
  }

 private:
  // What the handler of the request at hand is given to take the body.
  class Body : public QORRequestBody {
   public:
    explicit Body(Session& session) : _session(session) {}
    void Receive(Piece piece, End end) override {
      _session._bodyPiece = std::move(piece);
      _session._bodyEnd = std::move(end);
      _session._bodyWanted = true;
    }

   private:
    Session& _session;
  };

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(_stream); }
  template <class F>
  void OnStrand(F f) {
    asio::post(_stream.get_executor(), std::move(f));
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

  // A connection taken on after the stop began is closed at once (the stop
  // may not have seen it among the sessions).
  void Begin() {
    if (_stopping || _server.stopping) return CloseNow();
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (IsTlsStream<Stream>()) {
      StartWait();
      Lowest().expires_after(std::chrono::milliseconds(_server.settings.headTimeoutMs));
      _stream.async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code ec) {
        if (ec)
          self->CloseNow();
        else
          self->ReadHead();
      });
    } else {
      ReadHead();
    }
  }

  // On the strand.
  void ReadHead();
  void ParseHead();
  template <class Then>
  void ReadSome(Then then);
  void OnHead(beast::error_code ec);
  void Refuse(int status);
  void SendRefusal();
  void StartBody();
  void ReadPiece();
  void ParseBody();
  void EndPiece(beast::error_code ec);
  void EndBody(bool complete);
  void Write(std::string out, uint64_t bodyBytes);
  void WriteOut();
  void OnWritten(beast::error_code ec);
  bool ReadFilePiece();
  void Linger();
  void CloseNow();
  void Shutdown();
  void Evict();
  Clock::time_point BodyDeadline() const;

  // On a worker.
  void Handle();
  void Deliver(size_t size);
  void Finish(bool complete);
  // Runs "call"; when it throws, the answer becomes the server's 500 and the
  // body is no longer read. False then.
  template <class F>
  bool Guarded(F call);
  // Makes the answer's bytes and hands them to the strand to write.
  void Answer();
  std::string Serialize(uint64_t& bodyBytes);

  enum class Phase { kHead, kHandler, kBody, kWriting, kClosing, kClosed };

  QORHttpServer::Impl& _server;
  uint64_t _id;
  Stream _stream;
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

template <class Stream>
void Session<Stream>::ReadHead() {
  if (_stopping || _server.stopping) return CloseNow();
  _phase = Phase::kHead;
  _request = QORHttpRequest();
  _response = QORHttpResponse();
  _parser.reset(new RequestParser(_request, _server.settings.maxHeaderLines));
  _parser->header_limit(static_cast<std::uint32_t>(_server.settings.maxHeaderBytes));
  // The handlers bound the bodies they read (Beast 1.74 takes boost::none
  // for a limit of 0).
  _parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // One deadline for the whole head, however slowly its bytes come.
  StartWait();
  Lowest().expires_after(std::chrono::milliseconds(_server.settings.headTimeoutMs));
  ParseHead();
}

// Parses what the buffer holds, reading more until the head is whole.
template <class Stream>
void Session<Stream>::ParseHead() {
  while (_buffer.size() > 0) {
    beast::error_code ec;
    size_t used = _parser->put(_buffer.data(), ec);
    _buffer.consume(used);
    if (!ec && _parser->is_header_done()) return OnHead(ec);
    if (ec == http::error::need_more) break;
    if (ec) return OnHead(ec);
    if (used == 0) break;
  }
  ReadSome([self = Self()](beast::error_code ec) {
    if (!ec) return self->ParseHead();
    if (ec == asio::error::eof)
      ec = self->_parser->got_some() ? http::error::partial_message : http::error::end_of_stream;
    self->OnHead(ec);
  });
}

// Reads what comes into the buffer, shows it to the tap and calls "then".
template <class Stream>
template <class Then>
void Session<Stream>::ReadSome(Then then) {
  size_t room = std::min(kPieceSize, _buffer.max_size() - _buffer.size());
  if (room == 0) return then(beast::error_code(http::error::header_limit));
  _stream.async_read_some(
      _buffer.prepare(room), [self = Self(), then](beast::error_code ec, size_t n) mutable {
        self->_buffer.commit(n);
        self->progress += n;
        if (n > 0 && self->_server.settings.tap) {
          const char* end =
              static_cast<const char*>(self->_buffer.data().data()) + self->_buffer.size();
          self->_server.settings.tap(self->_id, true, end - n, n);
        }
        then(ec);
      });
}

template <class Stream>
void Session<Stream>::OnHead(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed && !_stopping) return Refuse(400);
    return CloseNow();
  }
  Work();
  _headArrived = Clock::now();
  _request.path = QORPercentDecode(_request.target.substr(0, _request.target.find('?')));
  // A body whose end only the sender knows (a transfer coding without
  // "chunked" last) cannot be told apart from the next request.
  if (_request.HasHeader("Transfer-Encoding") && !_parser->chunked()) return Refuse(400);
  if (_server.settings.admit && !_server.settings.admit(_request, _response)) return SendRefusal();
  _expectContinue =
      !_parser->is_done() && QORHttpStartsWithNoCase(_request.Header("Expect"), "100-continue");
  _bodyReceived = 0;
  _phase = Phase::kHandler;
  Lowest().expires_never();
  _server.workers.Post([self = Self()] { self->Handle(); });
}

template <class Stream>
template <class F>
bool Session<Stream>::Guarded(F call) {
  try {
    call();
    return true;
  } catch (...) {
    _bodyWanted = false;
    _response = QORHttpResponse();
    _server.refusal(500, _response);
    return false;
  }
}

template <class Stream>
void Session<Stream>::Handle() {
  _bodyWanted = false;
  Body body(*this);
  Guarded([&] { _server.handler(_request, _response, body); });
  if (!_bodyWanted) return Answer();
  OnStrand([self = Self()] { self->StartBody(); });
}

template <class Stream>
void Session<Stream>::Answer() {
  // What the receivers hold (files being received, say) goes before the
  // answer does.
  _bodyPiece = nullptr;
  _bodyEnd = nullptr;
  uint64_t bodyBytes = 0;
  std::string out = Serialize(bodyBytes);
  OnStrand([self = Self(), out = std::move(out), bodyBytes]() mutable {
    self->Write(std::move(out), bodyBytes);
  });
}

template <class Stream>
void Session<Stream>::Refuse(int status) {
  Work();
  _headArrived = Clock::now();
  _response = QORHttpResponse();
  _server.refusal(status, _response);
  SendRefusal();
}

template <class Stream>
void Session<Stream>::SendRefusal() {
  _response.close = true;
  uint64_t bodyBytes = 0;
  std::string out = Serialize(bodyBytes);
  Write(std::move(out), bodyBytes);
}

// The answer's head and, unless it comes from a file, its body. Decides
// whether the connection stays open: not after a body left unread, a client
// that asked to close, or a stop.
template <class Stream>
std::string Session<Stream>::Serialize(uint64_t& bodyBytes) {
  QORHttpResponse& res = _response;
  bool cut = res.cutAfter != std::string::npos;
  bool chunked = res.chunkSize > 0 && !cut;
  uint64_t size = res.BodySize();
  if (cut || !_parser || !_parser->is_done() || !_parser->keep_alive() || _server.stopping)
    res.close = true;
  int version = _parser ? _parser->Version() : 11;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  http::status known = http::int_to_status(static_cast<unsigned>(res.status));
  beast::string_view reason = http::obsolete_reason(known);
  if (known == http::status::unknown) reason = "Status";
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& header : res.headers) {
    if (QORHttpEqualsNoCase(header.first, "Content-Length") ||
        QORHttpEqualsNoCase(header.first, "Transfer-Encoding") ||
        QORHttpEqualsNoCase(header.first, "Connection"))
      continue;
    out += HeaderText(header.first) + ": " + HeaderText(header.second) + "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // A cut empty body announces one byte, so that the cut shows.
    out += "Content-Length: " + std::to_string(cut && size == 0 ? 1 : size) + "\r\n";
  }
  if (res.close) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  bodyBytes = 0;
  if (_request.method == "HEAD") return out;
  bodyBytes = cut ? std::min<uint64_t>(res.cutAfter, size) : size;
  if (res.file) {
    // Its pieces follow the head (WriteOut); an empty one in chunks ends here.
    if (chunked && size == 0) out += "0\r\n\r\n";
    return out;
  }
  if (cut) {
    out.append(res.body, 0, bodyBytes);
  } else if (chunked) {
    for (size_t at = 0; at < res.body.size(); at += res.chunkSize) {
      size_t n = std::min(res.chunkSize, res.body.size() - at);
      char line[32];
      snprintf(line, sizeof line, "%zx\r\n", n);
      out += line;
      out.append(res.body, at, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += res.body;
  }
  return out;
}

template <class Stream>
void Session<Stream>::StartBody() {
  _phase = Phase::kBody;
  if (_stopping) return EndBody(false);
  StartWait();
  if (!_expectContinue) return ReadPiece();
  _expectContinue = false;
  _reading = true;
  Lowest().expires_after(std::chrono::milliseconds(_server.settings.writeTimeoutMs));
  asio::async_write(_stream, asio::buffer(kContinue, sizeof kContinue - 1),
                    [self = Self()](beast::error_code ec, size_t) {
                      self->_reading = false;
                      if (ec) return self->EndBody(false);
                      self->ReadPiece();
                    });
}

template <class Stream>
Clock::time_point Session<Stream>::BodyDeadline() const {
  const QORHttpServerSettings& s = _server.settings;
  uint64_t earned = s.bodyMinRate > 0 ? _bodyReceived * 1000 / s.bodyMinRate : 0;
  return _headArrived + std::chrono::milliseconds(s.bodyTimeoutMs) +
         std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(earned, 1ull << 40)));
}

template <class Stream>
void Session<Stream>::ReadPiece() {
  if (_stopping) return EndBody(false);
  if (_parser->is_done()) return EndBody(true);
  _pieceRoom = _pieceRoom == _parser->Got() && _pieceRoom > 0 ? kLargePieceSize : kPieceSize;
  if (_piece.size() < _pieceRoom) _piece.resize(_pieceRoom);
  _parser->SetOutput(_piece.data(), _pieceRoom);
  _reading = true;
  GoOnWaiting();
  Lowest().expires_at(BodyDeadline());
  ParseBody();
}

// Parses what the buffer holds into the piece, and hands the piece over once
// it is full, the body has ended, or nothing more has come yet; else reads
// more.
template <class Stream>
void Session<Stream>::ParseBody() {
  while (_buffer.size() > 0) {
    beast::error_code ec;
    size_t used = _parser->put(_buffer.data(), ec);
    _buffer.consume(used);
    if (ec == http::error::need_buffer) return EndPiece({});  // the piece is full
    if (!ec && _parser->is_done()) return EndPiece(ec);
    if (ec == http::error::need_more) break;
    if (ec) return EndPiece(ec);
    if (used == 0) break;
  }
  beast::error_code ignored;
  if (_parser->Got() > 0 && Lowest().socket().available(ignored) == 0) return EndPiece({});
  ReadSome([self = Self()](beast::error_code ec) {
    if (!ec) return self->ParseBody();
    if (ec == asio::error::eof) {
      ec = {};
      self->_parser->put_eof(ec);
      if (!ec && !self->_parser->is_done()) ec = http::error::partial_message;
    }
    self->EndPiece(ec);
  });
}

template <class Stream>
void Session<Stream>::EndPiece(beast::error_code ec) {
  _reading = false;
  Work();
  size_t got = _parser->Got();
  _bodyReceived += got;
  if (ec) return EndBody(false);
  if (got == 0) return EndBody(true);  // the body has ended
  _server.workers.Post([self = Self(), got] { self->Deliver(got); });
}

template <class Stream>
void Session<Stream>::EndBody(bool complete) {
  _reading = false;
  Work();
  _server.workers.Post([self = Self(), complete] { self->Finish(complete); });
}

template <class Stream>
void Session<Stream>::Deliver(size_t size) {
  bool more = false;
  if (!Guarded([&] { more = _bodyPiece(_piece.data(), size); })) return Answer();
  if (!more) return Finish(false);
  OnStrand([self = Self()] { self->ReadPiece(); });
}

template <class Stream>
void Session<Stream>::Finish(bool complete) {
  Guarded([&] { _bodyEnd(complete, _response); });
  Answer();
}

template <class Stream>
void Session<Stream>::Write(std::string out, uint64_t bodyBytes) {
  _phase = Phase::kWriting;
  _out = std::move(out);
  // The line goes out before the answer, so that a client that has its
  // answer finds the request logged.
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _headArrived).count();
  if (_server.logger) _server.logger(_request, _response, bodyBytes, ms);
  _fileOffset = 0;
  _fileLeft = _response.file && _request.method != "HEAD" ? bodyBytes : 0;
  _fileChunked = _response.chunkSize > 0 && _response.cutAfter == std::string::npos;
  StartWait();
  WriteOut();
}

// Writes what _out holds, each piece within the write timeout.
template <class Stream>
void Session<Stream>::WriteOut() {
  if (_server.settings.tap) _server.settings.tap(_id, false, _out.data(), _out.size());
  int timeout = _stopping ? kStopWriteMs : _server.settings.writeTimeoutMs;
  GoOnWaiting();
  Lowest().expires_after(std::chrono::milliseconds(timeout));
  asio::async_write(_stream, asio::buffer(_out), [self = Self()](beast::error_code ec, size_t n) {
    self->progress += n;
    self->OnWritten(ec);
  });
}

template <class Stream>
void Session<Stream>::OnWritten(beast::error_code ec) {
  _out.clear();
  // A stop ends an answer from a file after the piece at hand.
  if (!ec && _fileLeft > 0 && !_stopping) {
    if (ReadFilePiece()) return WriteOut();
    ec = asio::error::broken_pipe;  // the answer cannot be made whole
  }
  _response.file.reset();
  Work();
  if (ec || _stopping || _fileLeft > 0) return CloseNow();
  if (_response.close) return Linger();
  ReadHead();
}

// The next piece of the answer's file into _out (as a chunk when chunked).
// False when the file gives fewer bytes than it had.
template <class Stream>
bool Session<Stream>::ReadFilePiece() {
  size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceSize, _fileLeft));
  _out.resize(n);
  ssize_t got;
  do {
    got = pread(_response.file->Fd(), &_out[0], n, static_cast<off_t>(_fileOffset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  _out.resize(static_cast<size_t>(got));
  _fileOffset += static_cast<uint64_t>(got);
  _fileLeft -= static_cast<uint64_t>(got);
  if (_fileChunked) {
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", static_cast<size_t>(got));
    _out.insert(0, line);
    _out += _fileLeft == 0 ? "\r\n0\r\n\r\n" : "\r\n";
  }
  return true;
}

// Closes after a refusal without losing it: closing with unread bytes would
// reset the connection, and the client might lose the answer. The sending
// side is shut, and what still comes is read and dropped for a while.
template <class Stream>
void Session<Stream>::Linger() {
  if (_phase != Phase::kClosing) {
    _phase = Phase::kClosing;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    StartWait();
    Lowest().expires_after(std::chrono::milliseconds(kLingerMs));
    if (_piece.empty()) _piece.resize(kPieceSize);
  }
  Lowest().socket().async_read_some(asio::buffer(_piece),
                                    [self = Self()](beast::error_code ec, size_t) {
                                      if (ec || self->_stopping) return self->CloseNow();
                                      self->Linger();
                                    });
}

template <class Stream>
void Session<Stream>::CloseNow() {
  _phase = Phase::kClosed;
  Work();
  beast::error_code ignored;
  Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  Lowest().close();
}

template <class Stream>
void Session<Stream>::Shutdown() {
  _stopping = true;
  switch (_phase) {
    case Phase::kHead:
    case Phase::kClosing:
      CloseNow();
      break;
    case Phase::kHandler:
      // The handler goes on (its answer is still written); the body is not
      // read.
      break;
    case Phase::kBody:
      // A read of the body ends now; a piece being handled ends the reading
      // after it.
      if (_reading) Lowest().cancel();
      break;
    case Phase::kWriting:
      Lowest().expires_after(std::chrono::milliseconds(kStopWriteMs));
      break;
    case Phase::kClosed:
      break;
  }
}

// Closes the connection chosen to make room, unless it has meanwhile gone
// back to work on a request. A body being read then ends unread, and its
// answer finds the connection closed.
template <class Stream>
void Session<Stream>::Evict() {
  evicting = false;
  if (waiting && _phase != Phase::kClosed) CloseNow();
}

}  // namespace

bool QORHttpServer::Impl::MakeRoom() {
  std::shared_ptr<SessionBase> victim;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    if (sessions.size() < static_cast<size_t>(settings.maxConnections)) return true;
    int64_t now = Nanoseconds(Clock::now());
    double slowest = 0;
    for (auto& entry : sessions) {
      SessionBase& session = *entry.first;
      if (!session.waiting || session.evicting) continue;
      double pace = session.Pace(now);
      if (victim && pace >= slowest) continue;
      if (std::shared_ptr<SessionBase> held = entry.second.lock()) {
        victim = std::move(held);
        slowest = pace;
      }
    }
    if (victim) victim->evicting = true;
  }
  if (!victim) return false;
  victim->PostEvict();
  return true;
}

void QORHttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly.
      retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      retry.async_wait([this](beast::error_code e) {
        if (!e && !stopping) Accept();
      });
      return;
    }
    if (!MakeRoom()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket),
                                                                      *tls)
          ->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

// ---- the public types ----------------------------------------------------------

std::string QORPercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool QORHttpStartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

bool QORHttpEqualsNoCase(const std::string& text, const char* word) {
  return text.size() == strlen(word) && QORHttpStartsWithNoCase(text, word);
}

bool QORHttpCaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool QORHttpRequest::HasHeader(const std::string& name) const { return headers.count(name) > 0; }

std::string QORHttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

uint64_t QORHttpRequest::ContentLength() const {
  std::string text = Header("Content-Length");
  if (text.empty() || text.size() > 19) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

bool QORHttpRequest::IsMultipart() const {
  return QORHttpStartsWithNoCase(Header("Content-Type"), "multipart/form-data");
}

void QORHttpResponse::SetHeader(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

void QORHttpResponse::SetContent(std::string content, const std::string& type) {
  body = std::move(content);
  file.reset();
  SetHeader("Content-Type", type);
}

QORHttpFileBody::~QORHttpFileBody() {
  if (_fd >= 0) close(_fd);
}

void QORHttpResponse::SetFile(std::shared_ptr<QORHttpFileBody> content, const std::string& type) {
  body.clear();
  file = std::move(content);
  SetHeader("Content-Type", type);
}

uint64_t QORHttpResponse::BodySize() const { return file ? file->Size() : body.size(); }

// ---- the server -----------------------------------------------------------------

QORHttpServer::QORHttpServer(QORHttpServerSettings settings, Handler handler, Refusal refusal,
                             Logger logger)
    : _impl(new Impl(std::move(settings), std::move(handler), std::move(refusal),
                     std::move(logger))) {}

QORHttpServer::~QORHttpServer() {
  Stop();
  _impl->workers.Join();
}

bool QORHttpServer::Listen(std::string& error) {
  Impl& s = *_impl;
  const QORHttpServerSettings& settings = s.settings;
  if (!settings.tlsCert.empty() || !settings.tlsKey.empty()) {
    if (settings.tlsCert.empty() || settings.tlsKey.empty()) {
      error = "TLS needs both a certificate and a key";
      return false;
    }
    for (const auto& file : {std::make_pair("certificate", &settings.tlsCert),
                             std::make_pair("key", &settings.tlsKey)}) {
      std::string why = WhyUnreadable(*file.second);
      if (!why.empty()) {
        error = std::string("cannot read the TLS ") + file.first + " " + *file.second + ": " + why;
        return false;
      }
    }
    s.tls.reset(new ssl::context(ssl::context::tls_server));
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    s.tls->use_certificate_chain_file(settings.tlsCert, ec);
    if (ec) {
      error = "cannot read the TLS certificate " + settings.tlsCert + ": " + ec.message();
      return false;
    }
    // Read on its own first, so that a key of another certificate is told
    // apart from a file that holds no key.
    EVP_PKEY* key = nullptr;
    if (FILE* file = fopen(settings.tlsKey.c_str(), "r")) {
      key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
      fclose(file);
    }
    if (!key) {
      error = "cannot read the TLS key " + settings.tlsKey + ": not a PEM private key";
      return false;
    }
    bool matches = SSL_CTX_use_PrivateKey(s.tls->native_handle(), key) == 1 &&
                   SSL_CTX_check_private_key(s.tls->native_handle()) == 1;
    EVP_PKEY_free(key);
    if (!matches) {
      error = "the TLS key " + settings.tlsKey + " does not belong to the certificate " +
              settings.tlsCert;
      return false;
    }
  }
  beast::error_code ec;
  std::string where = settings.bind + ":" + std::to_string(settings.port);
  asio::ip::address address =
      asio::ip::make_address(settings.bind == "[::]" ? std::string("::") : settings.bind, ec);
  if (ec) {
    error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(settings.port));
  // SO_REUSEADDR only: a port that another server listens on stays refused.
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  s.port = s.acceptor.local_endpoint().port();
  return true;
}

int QORHttpServer::Port() const { return _impl->port; }

bool QORHttpServer::IsTls() const { return _impl->tls != nullptr; }

void QORHttpServer::Run() {
  Impl& s = *_impl;
  if (s.stopping || !s.acceptor.is_open()) return;
  s.Accept();
  s.running = true;
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (std::thread& t : threads) t.join();
  s.workers.Join();
  s.running = false;
}

bool QORHttpServer::IsRunning() const { return _impl->running; }

void QORHttpServer::Stop() {
  Impl& s = *_impl;
  if (s.stopping.exchange(true)) return;
  asio::post(s.accepting, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard<std::mutex> lock(s.sessionsMutex);
    for (auto& entry : s.sessions)
      if (auto session = entry.second.lock()) sessions.push_back(session);
  }
  for (auto& session : sessions) session->PostShutdown();
}

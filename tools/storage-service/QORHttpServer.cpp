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

#include "QORHttpMultipart.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kPieceSize = 64 * 1024;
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

class SessionBase : public std::enable_shared_from_this<SessionBase>,
                    public QORContentReader::Source {
 public:
  virtual void Start() = 0;
  // Called from any thread when the server stops.
  virtual void PostShutdown() = 0;
};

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
  void Register(SessionBase* session, std::weak_ptr<SessionBase> weak) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions[session] = std::move(weak);
  }
  void Unregister(SessionBase* session) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.erase(session);
  }
  size_t Connections() {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return sessions.size();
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
// current request runs on a worker and reads the body through Next(), which
// hands each read to the strand and waits for it.
template <class Stream>
class Session : public SessionBase {
 public:
  template <class... Args>
  Session(QORHttpServer::Impl& server, Args&&... args)
      : _server(server),
        _id(++server.connections),
        _stream(std::forward<Args>(args)...),
        _buffer(server.settings.maxHeaderBytes + kPieceSize),
        _work(server.ioc.get_executor()),
        _piece(kPieceSize) {}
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

  bool Next(const char*& data, size_t& size) override;

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(_stream); }

  // A connection taken on after the stop began is closed at once (the stop
  // may not have seen it among the sessions).
  void Begin() {
    if (_stopping || _server.stopping) return CloseNow();
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (IsTlsStream<Stream>()) {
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

  void ReadHead();
  void ParseHead();
  template <class Then>
  void ReadSome(Then then);
  void OnHead(beast::error_code ec);
  void Handle();
  void Refuse(int status);
  void SendRefusal();
  void Write(std::string out, uint64_t bodyBytes);
  void OnWritten(beast::error_code ec);
  void ReadPiece();
  void ParseBody();
  void EndPiece(beast::error_code ec);
  void FinishPiece(bool ok, size_t size);
  void Linger();
  void CloseNow();
  void Shutdown();
  Clock::time_point BodyDeadline() const;
  std::string Serialize(uint64_t& bodyBytes);

  enum class Phase { kHead, kHandler, kWriting, kClosing, kClosed };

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
  std::string _out;

  // The hand-over of one piece of the body to the worker.
  std::mutex _mutex;
  std::condition_variable _pieceReady;
  bool _pieceDone = false;
  bool _pieceOk = false;
  size_t _pieceSize = 0;
  std::vector<char> _piece;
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
void Session<Stream>::Handle() {
  QORContentReader reader(*this, _request);
  try {
    _server.handler(_request, _response, reader);
  } catch (...) {
    _response = QORHttpResponse();
    _server.refusal(500, _response);
  }
  uint64_t bodyBytes = 0;
  std::string out = Serialize(bodyBytes);
  asio::post(_stream.get_executor(), [self = Self(), out = std::move(out), bodyBytes]() mutable {
    self->Write(std::move(out), bodyBytes);
  });
}

template <class Stream>
void Session<Stream>::Refuse(int status) {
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

// The answer's bytes. Decides whether the connection stays open: not after
// a body left unread, a client that asked to close, or a stop.
template <class Stream>
std::string Session<Stream>::Serialize(uint64_t& bodyBytes) {
  QORHttpResponse& res = _response;
  bool cut = res.cutAfter != std::string::npos;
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
  if (res.chunkSize > 0 && !cut) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // A cut empty body announces one byte, so that the cut shows.
    out +=
        "Content-Length: " + std::to_string(cut && res.body.empty() ? 1 : res.body.size()) + "\r\n";
  }
  if (res.close) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  bodyBytes = 0;
  if (_request.method == "HEAD") return out;
  if (cut) {
    bodyBytes = std::min(res.cutAfter, res.body.size());
    out.append(res.body, 0, bodyBytes);
  } else if (res.chunkSize > 0) {
    for (size_t at = 0; at < res.body.size(); at += res.chunkSize) {
      size_t n = std::min(res.chunkSize, res.body.size() - at);
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", n);
      out += size;
      out.append(res.body, at, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    bodyBytes = res.body.size();
  } else {
    out += res.body;
    bodyBytes = res.body.size();
  }
  return out;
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
  if (_server.settings.tap) _server.settings.tap(_id, false, _out.data(), _out.size());
  int timeout = _stopping ? kStopWriteMs : _server.settings.writeTimeoutMs;
  Lowest().expires_after(std::chrono::milliseconds(timeout));
  asio::async_write(_stream, asio::buffer(_out),
                    [self = Self()](beast::error_code ec, size_t) { self->OnWritten(ec); });
}

template <class Stream>
void Session<Stream>::OnWritten(beast::error_code ec) {
  _out.clear();
  if (ec || _stopping) return CloseNow();
  if (_response.close) return Linger();
  ReadHead();
}

template <class Stream>
bool Session<Stream>::Next(const char*& data, size_t& size) {
  for (;;) {
    if (_parser->is_done()) {
      size = 0;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pieceDone = false;
    }
    asio::post(_stream.get_executor(), [self = Self()] { self->ReadPiece(); });
    std::unique_lock<std::mutex> lock(_mutex);
    _pieceReady.wait(lock, [this] { return _pieceDone; });
    if (!_pieceOk) return false;
    if (_pieceSize > 0) {
      data = _piece.data();
      size = _pieceSize;
      return true;
    }
  }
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
  if (_stopping) return FinishPiece(false, 0);
  if (_expectContinue) {
    _expectContinue = false;
    _reading = true;
    Lowest().expires_after(std::chrono::milliseconds(_server.settings.writeTimeoutMs));
    asio::async_write(_stream, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = Self()](beast::error_code ec, size_t) {
                        self->_reading = false;
                        if (ec) return self->FinishPiece(false, 0);
                        self->ReadPiece();
                      });
    return;
  }
  _parser->SetOutput(_piece.data(), _piece.size());
  _reading = true;
  Lowest().expires_at(BodyDeadline());
  ParseBody();
}

// Parses what the buffer holds into the piece, reading more when it holds
// nothing of the body.
template <class Stream>
void Session<Stream>::ParseBody() {
  while (_buffer.size() > 0) {
    beast::error_code ec;
    size_t used = _parser->put(_buffer.data(), ec);
    _buffer.consume(used);
    if (ec == http::error::need_buffer) ec = {};  // the piece is full
    if (!ec && (_parser->Got() > 0 || _parser->is_done())) return EndPiece(ec);
    if (ec == http::error::need_more) break;
    if (ec) return EndPiece(ec);
    if (used == 0) break;
  }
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
  _bodyReceived += _parser->Got();
  FinishPiece(!ec, _parser->Got());
}

template <class Stream>
void Session<Stream>::FinishPiece(bool ok, size_t size) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _pieceDone = true;
    _pieceOk = ok;
    _pieceSize = ok ? size : 0;
  }
  _pieceReady.notify_one();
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
    Lowest().expires_after(std::chrono::milliseconds(kLingerMs));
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
      // The handler goes on (its answer is still written); a read of the
      // body ends now.
      if (_reading) Lowest().cancel();
      break;
    case Phase::kWriting:
      Lowest().expires_after(std::chrono::milliseconds(kStopWriteMs));
      break;
    case Phase::kClosed:
      break;
  }
}

}  // namespace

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
    if (Connections() >= static_cast<size_t>(settings.maxConnections)) {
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
  SetHeader("Content-Type", type);
}

bool QORContentReader::operator()(const Receiver& receiver) const {
  for (;;) {
    const char* data = nullptr;
    size_t size = 0;
    if (!_source.Next(data, size)) return false;
    if (size == 0) return true;
    if (!receiver(data, size)) return false;
  }
}

bool QORContentReader::operator()(const PartReceiver& part, const Receiver& data) const {
  std::string boundary = QORMultipartBoundary(_request.Header("Content-Type"));
  if (boundary.empty()) return false;
  QORMultipartParser parser(boundary, part, data);
  for (;;) {
    const char* bytes = nullptr;
    size_t size = 0;
    if (!_source.Next(bytes, size)) return false;
    if (size == 0) return parser.Done();
    if (!parser.Feed(bytes, size)) return false;
  }
}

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

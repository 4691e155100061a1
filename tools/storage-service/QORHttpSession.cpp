#include "QORHttpSession.h"

#include <algorithm>
#include <limits>

#include "QORHttpServerState.h"

namespace QORHttpDetail {

Session::Session(QORHttpServer::Impl& server)
    : _server(server),
      _id(++server.connections),
      _buffer(server.settings.maxHeaderBytes + kPieceSize),
      _work(server.ioc.get_executor()) {}

Session::~Session() { _server.sessions.Remove(this); }

void Session::Start() {
  _server.sessions.Add(this, shared_from_this());
  asio::dispatch(Lowest().get_executor(), [self = shared_from_this()] { self->Begin(); });
}

void Session::PostShutdown() {
  OnStrand([self = shared_from_this()] { self->Shutdown(); });
}

void Session::PostEvict() {
  OnStrand([self = shared_from_this()] { self->Evict(); });
}

// A connection taken on after the stop began is closed at once (the stop
// may not have seen it among the sessions). The handshake counts against the
// time of the first head.
void Session::Begin() {
  if (_stopping || _server.stopping) return CloseNow();
  beast::error_code ignored;
  Lowest().socket().set_option(tcp::no_delay(true), ignored);
  StartWait();
  Lowest().expires_after(std::chrono::milliseconds(_server.settings.headTimeoutMs));
  Handshake([self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->CloseNow();
    self->ReadHead();
  });
}

void Session::ReadHead() {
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

// Parses what the buffer holds, reading more until the head is whole. Bytes
// after the head (a body, or the next requests) stay in the buffer.
void Session::ParseHead() {
  while (_buffer.size() > 0) {
    beast::error_code ec;
    size_t used = _parser->put(_buffer.data(), ec);
    _buffer.consume(used);
    if (!ec && _parser->is_header_done()) return OnHead(ec);
    if (ec == http::error::need_more) break;
    if (ec) return OnHead(ec);
    if (used == 0) break;
  }
  ReadSome([self = shared_from_this()](beast::error_code ec) {
    if (!ec) return self->ParseHead();
    if (ec == asio::error::eof)
      ec = self->_parser->got_some() ? http::error::partial_message : http::error::end_of_stream;
    self->OnHead(ec);
  });
}

void Session::ReadSome(std::function<void(beast::error_code)> then) {
  size_t room = std::min(kPieceSize, _buffer.max_size() - _buffer.size());
  if (room == 0) return then(beast::error_code(http::error::header_limit));
  ReadSomeInto(_buffer.prepare(room),
               [self = shared_from_this(), then](beast::error_code ec, size_t n) {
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

// The head has come (or failed to): the server's own refusals, then the
// admit hook, then the handler on a worker.
void Session::OnHead(beast::error_code ec) {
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
  _server.workers.Post([self = shared_from_this()] { self->Handle(); });
}

bool Session::Guarded(const std::function<void()>& call) {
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

// The route dispatch: the server's handler makes the answer, or asks for the
// body first.
void Session::Handle() {
  _bodyWanted = false;
  Body body(*this);
  Guarded([&] { _server.handler(_request, _response, body); });
  if (!_bodyWanted) return Answer();
  OnStrand([self = shared_from_this()] { self->StartBody(); });
}

void Session::CloseNow() {
  _phase = Phase::kClosed;
  Work();
  beast::error_code ignored;
  Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  Lowest().close();
}

void Session::Shutdown() {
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
void Session::Evict() {
  evicting = false;
  if (waiting && _phase != Phase::kClosed) CloseNow();
}

}  // namespace QORHttpDetail

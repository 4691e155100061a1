// How a session reads the body of a request whose handler asked for it: on
// the connection's strand, a piece at a time, each piece handed to the
// handler's receiver on a worker once its bytes have arrived.
#include <algorithm>

#include "QORHttpServerState.h"
#include "QORHttpSession.h"

namespace QORHttpDetail {

namespace {

// A body's pieces grow to this while they come full: a fast upload goes to
// the workers in fewer hand-overs, a slow one holds no more than kPieceSize.
const size_t kLargePieceSize = 256 * 1024;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Session::Body::Receive(Piece piece, End end) {
  _session._bodyPiece = std::move(piece);
  _session._bodyEnd = std::move(end);
  _session._bodyWanted = true;
}

void Session::StartBody() {
  _phase = Phase::kBody;
  if (_stopping) return EndBody(false);
  StartWait();
  if (!_expectContinue) return ReadPiece();
  _expectContinue = false;
  _reading = true;
  Lowest().expires_after(std::chrono::milliseconds(_server.settings.writeTimeoutMs));
  WriteAll(asio::buffer(kContinue, sizeof kContinue - 1),
           [self = shared_from_this()](beast::error_code ec, size_t) {
             self->_reading = false;
             if (ec) return self->EndBody(false);
             self->ReadPiece();
           });
}

// After the grace of bodyTimeoutMs, each further second needs bodyMinRate
// more bytes received.
Clock::time_point Session::BodyDeadline() const {
  const QORHttpServerSettings& s = _server.settings;
  uint64_t earned = s.bodyMinRate > 0 ? _bodyReceived * 1000 / s.bodyMinRate : 0;
  return _headArrived + std::chrono::milliseconds(s.bodyTimeoutMs) +
         std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(earned, 1ull << 40)));
}

void Session::ReadPiece() {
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
void Session::ParseBody() {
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
  ReadSome([self = shared_from_this()](beast::error_code ec) {
    if (!ec) return self->ParseBody();
    if (ec == asio::error::eof) {
      ec = {};
      self->_parser->put_eof(ec);
      if (!ec && !self->_parser->is_done()) ec = http::error::partial_message;
    }
    self->EndPiece(ec);
  });
}

void Session::EndPiece(beast::error_code ec) {
  _reading = false;
  Work();
  size_t got = _parser->Got();
  _bodyReceived += got;
  if (ec) return EndBody(false);
  if (got == 0) return EndBody(true);  // the body has ended
  _server.workers.Post([self = shared_from_this(), got] { self->Deliver(got); });
}

void Session::EndBody(bool complete) {
  _reading = false;
  Work();
  _server.workers.Post([self = shared_from_this(), complete] { self->Finish(complete); });
}

void Session::Deliver(size_t size) {
  bool more = false;
  if (!Guarded([&] { more = _bodyPiece(_piece.data(), size); })) return Answer();
  if (!more) return Finish(false);
  OnStrand([self = shared_from_this()] { self->ReadPiece(); });
}

void Session::Finish(bool complete) {
  Guarded([&] { _bodyEnd(complete, _response); });
  Answer();
}

}  // namespace QORHttpDetail

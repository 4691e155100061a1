// How a session writes its answers: the head made from the QORHttpResponse,
// the body from its text or its file (in chunks, or cut short for the
// clients' tests), the server's own refusals, and the close after them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "QORHttpServerState.h"
#include "QORHttpSession.h"

namespace QORHttpDetail {

namespace {

const int kLingerMs = 2000;  // to let a client read a refusal before the close

// How an answer's body goes out.
struct Framing {
  bool cut;      // only cutAfter bytes of it, then the close
  bool chunked;  // in chunks of chunkSize
};

Framing FramingOf(const QORHttpResponse& res) {
  bool cut = res.cutAfter != std::string::npos;
  return {cut, res.chunkSize > 0 && !cut};
}

// A header name or value as it may go out: CR and LF would start a line of
// their own.
std::string HeaderText(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string StatusLine(int status) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  beast::string_view reason = http::obsolete_reason(known);
  if (known == http::status::unknown) reason = "Status";
  out.append(reason.data(), reason.size());
  return out + "\r\n";
}

// The status line and the header lines, the server's own (the body's length
// or coding, the connection's fate) in place of any the handler set.
std::string Head(const QORHttpResponse& res, Framing framing, int version) {
  std::string out = StatusLine(res.status);
  for (const auto& header : res.headers) {
    if (QORHttpEqualsNoCase(header.first, "Content-Length") ||
        QORHttpEqualsNoCase(header.first, "Transfer-Encoding") ||
        QORHttpEqualsNoCase(header.first, "Connection"))
      continue;
    out += HeaderText(header.first) + ": " + HeaderText(header.second) + "\r\n";
  }
  uint64_t size = res.BodySize();
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // A cut empty body announces one byte, so that the cut shows.
    out += "Content-Length: " + std::to_string(framing.cut && size == 0 ? 1 : size) + "\r\n";
  }
  if (res.close) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  return out + "\r\n";
}

void AppendChunkLine(size_t size, std::string& out) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", size);
  out += line;
}

// The text body as it goes out: whole, in chunks, or its first "bodyBytes".
void AppendBody(const QORHttpResponse& res, Framing framing, uint64_t bodyBytes, std::string& out) {
  if (framing.cut) {
    out.append(res.body, 0, bodyBytes);
  } else if (framing.chunked) {
    for (size_t at = 0; at < res.body.size(); at += res.chunkSize) {
      size_t n = std::min(res.chunkSize, res.body.size() - at);
      AppendChunkLine(n, out);
      out.append(res.body, at, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += res.body;
  }
}

}  // namespace

void Session::Answer() {
  // What the receivers hold (files being received, say) goes before the
  // answer does.
  _bodyPiece = nullptr;
  _bodyEnd = nullptr;
  uint64_t bodyBytes = 0;
  std::string out = Serialize(bodyBytes);
  OnStrand([self = shared_from_this(), out = std::move(out), bodyBytes]() mutable {
    self->Write(std::move(out), bodyBytes);
  });
}

void Session::Refuse(int status) {
  Work();
  _headArrived = Clock::now();
  _response = QORHttpResponse();
  _server.refusal(status, _response);
  SendRefusal();
}

void Session::SendRefusal() {
  _response.close = true;
  uint64_t bodyBytes = 0;
  std::string out = Serialize(bodyBytes);
  Write(std::move(out), bodyBytes);
}

// The answer's head and, unless it comes from a file, its body. Decides
// whether the connection stays open: not after a body left unread, a client
// that asked to close, or a stop.
std::string Session::Serialize(uint64_t& bodyBytes) {
  QORHttpResponse& res = _response;
  Framing framing = FramingOf(res);
  if (framing.cut || !_parser || !_parser->is_done() || !_parser->keep_alive() || _server.stopping)
    res.close = true;
  std::string out = Head(res, framing, _parser ? _parser->Version() : 11);
  bodyBytes = 0;
  if (_request.method == "HEAD") return out;
  uint64_t size = res.BodySize();
  bodyBytes = framing.cut ? std::min<uint64_t>(res.cutAfter, size) : size;
  if (!res.file) {
    AppendBody(res, framing, bodyBytes, out);
  } else if (framing.chunked && size == 0) {
    // The pieces of a file follow the head (WriteOut); an empty one in
    // chunks ends here.
    out += "0\r\n\r\n";
  }
  return out;
}

void Session::Write(std::string out, uint64_t bodyBytes) {
  _phase = Phase::kWriting;
  _out = std::move(out);
  // The line goes out before the answer, so that a client that has its
  // answer finds the request logged.
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _headArrived).count();
  if (_server.logger) _server.logger(_request, _response, bodyBytes, ms);
  _fileOffset = 0;
  _fileLeft = _response.file && _request.method != "HEAD" ? bodyBytes : 0;
  _fileChunked = FramingOf(_response).chunked;
  StartWait();
  WriteOut();
}

// Writes what _out holds, each piece within the write timeout.
void Session::WriteOut() {
  if (_server.settings.tap) _server.settings.tap(_id, false, _out.data(), _out.size());
  int timeout = _stopping ? kStopWriteMs : _server.settings.writeTimeoutMs;
  GoOnWaiting();
  Lowest().expires_after(std::chrono::milliseconds(timeout));
  WriteAll(asio::buffer(_out), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->progress += n;
    self->OnWritten(ec);
  });
}

// After a piece of the answer: the next piece of its file, or the next
// request on this connection (pipelined ones wait in the buffer), or the
// close.
void Session::OnWritten(beast::error_code ec) {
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
bool Session::ReadFilePiece() {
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
    std::string line;
    AppendChunkLine(static_cast<size_t>(got), line);
    _out.insert(0, line);
    _out += _fileLeft == 0 ? "\r\n0\r\n\r\n" : "\r\n";
  }
  return true;
}

// Closes after a refusal without losing it: closing with unread bytes would
// reset the connection, and the client might lose the answer. The sending
// side is shut, and what still comes is read and dropped for a while.
void Session::Linger() {
  if (_phase != Phase::kClosing) {
    _phase = Phase::kClosing;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    StartWait();
    Lowest().expires_after(std::chrono::milliseconds(kLingerMs));
    if (_piece.empty()) _piece.resize(kPieceSize);
  }
  Lowest().socket().async_read_some(asio::buffer(_piece),
                                    [self = shared_from_this()](beast::error_code ec, size_t) {
                                      if (ec || self->_stopping) return self->CloseNow();
                                      self->Linger();
                                    });
}

}  // namespace QORHttpDetail

// The two kinds of session: over plain TCP, and over TLS on TCP. They give
// the session its stream; everything else they share.
#include <type_traits>

#include "QORHttpSession.h"

namespace QORHttpDetail {

namespace {

// Owns its stream by value; the completions passed in hold a shared_ptr to the session, which
// keeps the stream alive while an operation is pending.
template <class Stream>
class StreamSession final : public Session {
 public:
  template <class... Args>
  explicit StreamSession(QORHttpServer::Impl& server, Args&&... args)
      : Session(server), _stream(std::forward<Args>(args)...) {}

 private:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  // Deadlines set on this layer also bound the TLS handshake, reads and writes above it.
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(_stream); }
  void Handshake(Done done) override {
    // Chosen at compile time, as tcp_stream has no async_handshake; without TLS the first head is
    // read before this call returns.
    if constexpr (kTls)
      _stream.async_handshake(ssl::stream_base::server, std::move(done));
    else
      done({});
  }
  void ReadSomeInto(asio::mutable_buffer buffer, Moved done) override {
    _stream.async_read_some(buffer, std::move(done));
  }
  // Completes once the whole buffer is written or on an error, so its bytes must stay in place
  // until then.
  void WriteAll(asio::const_buffer buffer, Moved done) override {
    asio::async_write(_stream, buffer, std::move(done));
  }

  Stream _stream;
};

using PlainSession = StreamSession<beast::tcp_stream>;
using TlsSession = StreamSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

std::shared_ptr<Session> MakeSession(QORHttpServer::Impl& server, tcp::socket socket,
                                     ssl::context* tls) {
  if (tls) return std::make_shared<TlsSession>(server, std::move(socket), *tls);
  return std::make_shared<PlainSession>(server, std::move(socket));
}

}  // namespace QORHttpDetail

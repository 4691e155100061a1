/*
 * Runs the server's accept loop as a chain of callbacks on one strand: an accept that succeeds
 * passes its socket on and starts the next accept, and one that fails starts it again after a
 * short wait. Open has to succeed before the first Accept. The handlers hold a bare "this", so the
 * listener must outlive those still pending.
 */
#include "QORHttpListener.h"

#include "QORHttpServerState.h"
#include "QORHttpSession.h"

namespace QORHttpDetail {

namespace {

const int kAcceptRetryMs = 50;

}  // namespace

Listener::Listener(QORHttpServer::Impl& server)
    : _server(server),
      _strand(asio::make_strand(server.ioc)),
      _acceptor(_strand),
      _retry(_strand) {}

bool Listener::Open(const std::string& bind, int port, std::string& error) {
  beast::error_code ec;
  std::string where = bind + ":" + std::to_string(port);
  // The address parser takes no brackets, hence the special case for "[::]". Nothing is resolved
  // here, so a host name is refused.
  asio::ip::address address = asio::ip::make_address(bind == "[::]" ? std::string("::") : bind, ec);
  if (ec) {
    error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // SO_REUSEADDR only: a port that another server listens on stays refused.
  _acceptor.open(endpoint.protocol(), ec);
  if (!ec) _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) _acceptor.bind(endpoint, ec);
  if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  // Asked of the socket because with port 0 the system picks the number.
  _port = _acceptor.local_endpoint().port();
  return true;
}

void Listener::Accept() {
  _acceptor.async_accept(
      asio::make_strand(_server.ioc),
      [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Listener::PostClose() {
  asio::post(_strand, [this] {
    beast::error_code ignored;
    _acceptor.close(ignored);
    _retry.cancel();
  });
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  // Closing the acceptor completes the pending accept with an error; returning first keeps that
  // error from starting a retry.
  if (_server.stopping || !_acceptor.is_open()) return;
  if (ec) return RetryLater();
  TakeIn(std::move(socket));
  Accept();
}

void Listener::RetryLater() {
  _retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  _retry.async_wait([this](beast::error_code e) {
    if (!e && !_server.stopping) Accept();
  });
}

void Listener::TakeIn(tcp::socket socket) {
  if (!_server.sessions.MakeRoom(static_cast<size_t>(_server.settings.maxConnections))) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  MakeSession(_server, std::move(socket), _server.tls.get())->Start();
}

}  // namespace QORHttpDetail

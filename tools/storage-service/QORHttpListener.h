// The listening socket of the HTTP server: it takes in new connections and
// starts a session on each.
#pragma once

#include <string>

#include "QORHttpAsio.h"
#include "QORHttpServer.h"

namespace QORHttpDetail {

// Thread safety: PostClose may be called from any thread; the rest from the
// thread that sets the server up, and Accept before the I/O threads run.
class Listener {
 public:
  explicit Listener(QORHttpServer::Impl& server);

  // Binds "bind":"port" and listens (a port in use is an error: no
  // SO_REUSEPORT). False with a message in "error".
  bool Open(const std::string& bind, int port, std::string& error);
  bool IsOpen() const { return _acceptor.is_open(); }
  // The port listened on, valid after Open.
  int Port() const { return _port; }
  // Takes in connections until the server stops, each on a strand of its own.
  void Accept();
  // Closes the socket on the listener's strand: no more connections come in.
  void PostClose();

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // After a failed accept (out of descriptors, most likely).
  void RetryLater();
  // Starts a session on "socket", or closes it when no room can be made.
  void TakeIn(tcp::socket socket);

  QORHttpServer::Impl& _server;
  // The acceptor's own strand: its handlers and the stop's close of it run
  // one at a time, whichever I/O thread takes them.
  asio::strand<asio::io_context::executor_type> _strand;
  tcp::acceptor _acceptor;
  asio::steady_timer _retry;
  int _port = 0;
};

}  // namespace QORHttpDetail

// A small HTTP proxy on 127.0.0.1 for tests that serves CONNECT only, as a
// company proxy does for https: it opens a tunnel to the host and port asked
// for and relays the bytes both ways, keeping what it saw.
//
//   QORConnectProxy proxy;
//   QORScopedEnv use("QOR_HTTP_PROXY", proxy.Url().c_str());
//   ... an https exchange ...
//   EXPECT_EQ("CONNECT 127.0.0.1:PORT HTTP/1.1", proxy.Heads()[0].substr(0, ...));
//
// Another method is answered 405 and kept among the heads too. The
// destructor shuts every connection and joins every thread.
//
// Thread safety: every public call may be made from any thread.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QORConnectProxy {
 public:
  QORConnectProxy();
  ~QORConnectProxy();
  QORConnectProxy(const QORConnectProxy&) = delete;
  QORConnectProxy& operator=(const QORConnectProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string Url() const;
  // The head of each request received (request line to blank line), in order.
  std::vector<std::string> Heads() const;
  // Every byte relayed from the clients through the tunnels, after the heads.
  std::string Tunnelled() const;

 private:
  void Accept();
  void Serve(int client);

  int _listener = -1;
  int _port = 0;
  int _wake[2] = {-1, -1};
  std::thread _acceptor;
  mutable std::mutex _mutex;
  std::vector<std::thread> _connections;
  std::vector<int> _sockets;  // open ones, shut at destruction
  std::vector<std::string> _heads;
  std::string _tunnelled;
  bool _stopping = false;
};

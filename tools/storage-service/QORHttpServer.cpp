#include "QORHttpServer.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "QORHttpServerState.h"
#include "QORHttpSession.h"
#include "QORHttpTls.h"

namespace {

// The threads that read and write the connections: two, and up to four on a
// machine with the cores for them. They share one io_context, whose lock
// they then contend for: more than four spend more on it than they serve.
int IoThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cores / 2), 2, 4);
}

}  // namespace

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
    s.tls = QORHttpDetail::LoadTlsContext(settings.tlsCert, settings.tlsKey, error);
    if (!s.tls) return false;
  }
  return s.listener.Open(settings.bind, settings.port, error);
}

int QORHttpServer::Port() const { return _impl->listener.Port(); }

bool QORHttpServer::IsTls() const { return _impl->tls != nullptr; }

void QORHttpServer::Run() {
  Impl& s = *_impl;
  if (s.stopping || !s.listener.IsOpen()) return;
  s.listener.Accept();
  s.running = true;
  std::vector<std::thread> threads;
  for (int i = 1, n = IoThreads(); i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (std::thread& t : threads) t.join();
  s.workers.Join();
  s.running = false;
}

bool QORHttpServer::IsRunning() const { return _impl->running; }

void QORHttpServer::Stop() {
  Impl& s = *_impl;
  if (s.stopping.exchange(true)) return;
  s.listener.PostClose();
  for (auto& session : s.sessions.All()) session->PostShutdown();
}

#include "QORHttpServer.h"

#include <thread>
#include <vector>

#include "QORHttpServerState.h"
#include "QORHttpSession.h"
#include "QORHttpTls.h"

namespace {

const int kIoThreads = 2;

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
  s.listener.PostClose();
  for (auto& session : s.sessions.All()) session->PostShutdown();
}

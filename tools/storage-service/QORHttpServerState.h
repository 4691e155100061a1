// What a QORHttpServer holds, shared by its listener and its sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QORHttpAsio.h"
#include "QORHttpListener.h"
#include "QORHttpOpenSessions.h"
#include "QORHttpServer.h"
#include "QORHttpWorkerPool.h"

struct QORHttpServer::Impl {
  // Members are built in the order declared below, so settings is filled before workers reads its
  // thread count; "s" is moved from by then.
  Impl(QORHttpServerSettings s, Handler h, Refusal r, Logger l)
      : settings(std::move(s)),
        handler(std::move(h)),
        refusal(std::move(r)),
        logger(std::move(l)),
        listener(*this),
        workers(settings.threads) {}

  QORHttpServerSettings settings;
  Handler handler;
  Refusal refusal;
  Logger logger;
  QORHttpDetail::asio::io_context ioc;
  QORHttpDetail::Listener listener;
  std::unique_ptr<QORHttpDetail::ssl::context> tls;  // null: plain TCP
  QORHttpDetail::WorkerPool workers;
  // Raised before it is read as a session's number, so the first is 1.
  std::atomic<uint64_t> connections{0};  // made so far
  std::atomic<bool> running{false};
  // Set by exchange in Stop, so a second call does nothing.
  std::atomic<bool> stopping{false};
  QORHttpDetail::OpenSessions sessions;
};

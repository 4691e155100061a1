#include "QORHttpOpenSessions.h"

#include "QORHttpSession.h"

namespace QORHttpDetail {

namespace {

const uint64_t kHeadStartBytes = 64 * 1024;
const int64_t kHeadStartMs = 50;

// How fast "session" gets on with what it waits for, in bytes per second, as
// if it had moved kHeadStartBytes in kHeadStartMs more: a new connection
// counts as fast until it has had the time to show otherwise.
double Pace(const Session& session, int64_t now) {
  double seconds = static_cast<double>(now - session.since + kHeadStartMs * 1000000) / 1e9;
  return static_cast<double>(session.progress + kHeadStartBytes) / seconds;
}

}  // namespace

void OpenSessions::Add(Session* session, std::weak_ptr<Session> weak) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sessions[session] = std::move(weak);
}

void OpenSessions::Remove(Session* session) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sessions.erase(session);
}

std::vector<std::shared_ptr<Session>> OpenSessions::All() {
  std::vector<std::shared_ptr<Session>> alive;
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& entry : _sessions)
    if (auto session = entry.second.lock()) alive.push_back(session);
  return alive;
}

bool OpenSessions::MakeRoom(size_t limit) {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_sessions.size() < limit) return true;
    victim = Slowest();
    if (victim) victim->evicting = true;
  }
  if (!victim) return false;
  victim->PostEvict();
  return true;
}

std::shared_ptr<Session> OpenSessions::Slowest() {
  std::shared_ptr<Session> victim;
  int64_t now = Nanoseconds(Clock::now());
  double slowest = 0;
  for (auto& entry : _sessions) {
    Session& session = *entry.first;
    if (!session.waiting || session.evicting) continue;
    double pace = Pace(session, now);
    if (victim && pace >= slowest) continue;
    if (std::shared_ptr<Session> held = entry.second.lock()) {
      victim = std::move(held);
      slowest = pace;
    }
  }
  return victim;
}

}  // namespace QORHttpDetail

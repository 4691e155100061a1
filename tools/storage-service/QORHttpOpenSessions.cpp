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
    const std::weak_ptr<Session>* slowest = Slowest();
    if (!slowest) return false;
    victim = slowest->lock();
    // One that ended since it was chosen leaves room as it goes: its removal
    // waits for this lock.
    if (!victim) return true;
    victim->evicting = true;
  }
  victim->PostEvict();
  return true;
}

const std::weak_ptr<Session>* OpenSessions::Slowest() {
  // No reference is taken while looking: the last one dropped here would
  // end its session, whose removal takes _mutex, held by the caller.
  const std::weak_ptr<Session>* victim = nullptr;
  int64_t now = Nanoseconds(Clock::now());
  double slowest = 0;
  for (auto& entry : _sessions) {
    Session& session = *entry.first;
    if (!session.waiting || session.evicting || entry.second.expired()) continue;
    double pace = Pace(session, now);
    if (victim && pace >= slowest) continue;
    victim = &entry.second;
    slowest = pace;
  }
  return victim;
}

}  // namespace QORHttpDetail

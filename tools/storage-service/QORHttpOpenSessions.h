// The connections that a server has open, and the choice of the one closed
// to make room for one more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace QORHttpDetail {

class Session;

// Thread safety: every method may be called from any thread.
class OpenSessions {
 public:
  void Add(Session* session, std::weak_ptr<Session> weak);
  void Remove(Session* session);
  // Those still alive.
  std::vector<std::shared_ptr<Session>> All();
  // Whether a new connection may be taken in with at most "limit" at once:
  // below the limit, or once the slowest of the connections that wait on
  // their clients is closed (asked to: it closes on its own strand).
  bool MakeRoom(size_t limit);

 private:
  // The slowest of those that wait on their clients and are not already
  // being closed; null when every connection is being worked on.
  // REQUIRES: _mutex held.
  const std::weak_ptr<Session>* Slowest();

  std::mutex _mutex;
  std::map<Session*, std::weak_ptr<Session>> _sessions;
};

}  // namespace QORHttpDetail

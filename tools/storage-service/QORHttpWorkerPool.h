// The HTTP server's worker threads, on which the handlers and the pieces of
// request bodies run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QORHttpDetail {

// Threads started as they are needed, up to a maximum; jobs wait when all
// are busy. A job wakes the thread that went idle last (its stack and caches
// are the warmest), and only that one, after the pool's lock is let go, so
// that the woken thread does not wait for the lock at once.
// Thread safety: Post and Join may be called from any thread.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : _max(static_cast<size_t>(max)) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);
  // Waits for the jobs posted so far and ends the threads.
  void Join();

 private:
  // What an idle thread waits on. Owned by the pool, not by the thread, so
  // that a wake given after the lock is let go never finds it gone.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };

  void Loop(Waiter& me);

  size_t _max;
  std::mutex _mutex;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  std::vector<std::unique_ptr<Waiter>> _waiters;  // one per thread started
  std::vector<Waiter*> _idle;                     // the last to go idle at the back
  bool _done = false;
};

}  // namespace QORHttpDetail

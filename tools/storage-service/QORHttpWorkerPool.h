// The HTTP server's worker threads, on which the handlers and the pieces of
// request bodies run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QORHttpDetail {

// Threads started as they are needed, up to a maximum; jobs wait when all
// are busy.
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
  void Loop();

  size_t _max;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  size_t _idle = 0;
  bool _done = false;
};

}  // namespace QORHttpDetail

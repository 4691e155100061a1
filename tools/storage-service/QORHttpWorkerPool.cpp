#include "QORHttpWorkerPool.h"

namespace QORHttpDetail {

void WorkerPool::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(_mutex);
  _jobs.push_back(std::move(job));
  if (_jobs.size() > _idle && _threads.size() < _max) {
    _threads.emplace_back([this] { Loop(); });
  } else {
    _wake.notify_one();
  }
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
    threads.swap(_threads);
  }
  _wake.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    ++_idle;
    _wake.wait(lock, [this] { return !_jobs.empty() || _done; });
    --_idle;
    if (_jobs.empty()) return;
    std::function<void()> job = std::move(_jobs.front());
    _jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace QORHttpDetail

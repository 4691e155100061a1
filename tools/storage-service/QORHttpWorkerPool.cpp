/*
 * Runs posted jobs first in, first out on threads that Post starts or wakes. Jobs, threads and the
 * idle list change only under the pool's mutex, which Loop lets go while a job runs.
 */
#include "QORHttpWorkerPool.h"

namespace QORHttpDetail {

void WorkerPool::Post(std::function<void()> job) {
  Waiter* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
    if (!_idle.empty()) {
      wake = _idle.back();
      _idle.pop_back();
      wake->woken = true;
    } else if (_threads.size() < _max) {
      _waiters.emplace_back(new Waiter);
      Waiter& me = *_waiters.back();
      _threads.emplace_back([this, &me] { Loop(me); });
    }
  }
  if (wake) wake->wake.notify_one();
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  std::vector<Waiter*> idle;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
    threads.swap(_threads);
    idle.swap(_idle);
    for (Waiter* w : idle) w->woken = true;
  }
  for (Waiter* w : idle) w->wake.notify_one();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Loop(Waiter& me) {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    if (_jobs.empty()) {
      // The flag is read only once the queue is empty, so jobs posted before Join still run.
      if (_done) return;
      me.woken = false;
      _idle.push_back(&me);
      me.wake.wait(lock, [&me] { return me.woken; });
      continue;  // another thread may have taken the job meanwhile
    }
    std::function<void()> job = std::move(_jobs.front());
    _jobs.pop_front();
    lock.unlock();
    job();
    // What the job captured is destroyed before the lock is retaken, so a destructor that calls
    // Post cannot deadlock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace QORHttpDetail

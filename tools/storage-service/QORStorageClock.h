// The storage service's clock: the lifetimes of its tokens, tickets and
// receipts and the times of its sweeps are read from it, so that a test can
// move time instead of waiting for it to pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Seconds since the epoch, and waits on them. Real() is the system's clock;
// a test gives the service a QORStorageTestClock and moves that.
// Thread safety: every member may be called from any thread.
class QORStorageClock {
 public:
  virtual ~QORStorageClock() = default;

  // Seconds since the epoch.
  virtual int64_t Now() = 0;
  // Waits until Now() has reached "second" or "stop" holds; gives whether
  // "stop" holds. "stop" is read when the wait begins and after each Wake().
  bool SleepUntil(int64_t second, const std::function<bool()>& stop);
  // Makes every SleepUntil read its "stop" again. Call it after whatever
  // "stop" reads has changed.
  void Wake();

  // The system's clock; never destroyed.
  static QORStorageClock& Real();

 protected:
  // Waits on _changed (with _mutex held through "lock") until "done" holds
  // or, for a clock that moves by itself, until its "second" has come.
  virtual void Wait(std::unique_lock<std::mutex>& lock, int64_t second,
                    const std::function<bool()>& done) = 0;

  std::mutex _mutex;
  std::condition_variable _changed;
};

// A clock that stands still until the test moves it. It starts at the
// system's time, so that what the service dates with it reads as today.
class QORStorageTestClock : public QORStorageClock {
 public:
  QORStorageTestClock();
  int64_t Now() override { return _now; }
  // Moves the clock "seconds" ahead and wakes whoever sleeps until then.
  void Advance(int64_t seconds);

 protected:
  void Wait(std::unique_lock<std::mutex>& lock, int64_t second,
            const std::function<bool()>& done) override;

 private:
  std::atomic<int64_t> _now;  // changed with _mutex held
};

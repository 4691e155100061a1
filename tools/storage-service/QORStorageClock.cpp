#include "QORStorageClock.h"

#include <chrono>
#include <ctime>

namespace {

class RealClock : public QORStorageClock {
 public:
  int64_t Now() override { return static_cast<int64_t>(time(nullptr)); }

 protected:
  void Wait(std::unique_lock<std::mutex>& lock, int64_t second,
            const std::function<bool()>& done) override {
    _changed.wait_until(lock, std::chrono::system_clock::from_time_t(static_cast<time_t>(second)),
                        done);
  }
};

}  // namespace

bool QORStorageClock::SleepUntil(int64_t second, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto done = [&] { return stop() || Now() >= second; };
  // time() may reach a second a tick after the wait on it has ended.
  while (!done()) Wait(lock, second, done);
  return stop();
}

void QORStorageClock::Wake() {
  std::lock_guard<std::mutex> lock(_mutex);
  _changed.notify_all();
}

QORStorageClock& QORStorageClock::Real() {
  static auto* clock = new RealClock;
  return *clock;
}

QORStorageTestClock::QORStorageTestClock() : _now(QORStorageClock::Real().Now()) {}

void QORStorageTestClock::Advance(int64_t seconds) {
  std::lock_guard<std::mutex> lock(_mutex);
  _now += seconds;
  _changed.notify_all();
}

void QORStorageTestClock::Wait(std::unique_lock<std::mutex>& lock, int64_t,
                               const std::function<bool()>& done) {
  _changed.wait(lock, done);
}

/*
 * Supplies real time from the standard clocks and a manual time that moves only through calls on
 * the object. Both answer the same wait contract, and sleeping is built on that wait, so it
 * follows whichever clock it is called on. The manual clock keeps wall and monotonic time as
 * separate values under one mutex.
 */
#include "core/clock.h"

#include <thread>

namespace tavolet::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  MonoTime now() const override { return MonoClock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override {
    // The stop_token overload wakes on a stop request by itself, so the canceller need not notify
    // cv.
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

bool Clock::sleep_until(MonoTime deadline, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Nobody else can reach this cv and the predicate is never true, so only the deadline or a stop
  // ends the wait.
  wait_until(lock, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<Clock> system_clock_ptr() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock& system_clock() { return *system_clock_ptr(); }

// Monotonic time starts at one hour, so points up to an hour earlier are still not negative.
FakeClock::FakeClock(std::int64_t unix_ms) : unix_ms_(unix_ms), mono_(std::chrono::hours(1)) {}

std::int64_t FakeClock::now_unix_ms() const {
  std::lock_guard guard(mutex_);
  return unix_ms_;
}

MonoTime FakeClock::now() const {
  std::lock_guard guard(mutex_);
  return MonoTime(mono_);
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                           std::stop_token stop, const std::function<bool()>& pred) const {
  // Fake time moves from another thread without knowing our condition variable, so the wait looks again
  // every millisecond of real time; notifications still wake it at once.
  while (!pred()) {
    // now() locks mutex_ while the caller's lock is held, so pred must not be run under mutex_.
    if (stop.stop_requested() || now() >= deadline) return pred();
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
  }
  return true;
}

void FakeClock::advance(MonoClock::duration by) {
  std::lock_guard guard(mutex_);
  mono_ += by;
  // Wall time drops the fraction on each call: advancing twice by 1.5 ms moves mono_ by 3 ms but
  // unix_ms_ by 2.
  unix_ms_ += std::chrono::duration_cast<Millis>(by).count();
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard guard(mutex_);
  unix_ms_ = unix_ms;
}

}  // namespace tavolet::core

// Every wait, timer, deadline and "now" goes through a Clock, so that rules of 30 s or 900 s can be tested
// in milliseconds with a FakeClock that the test advances.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tavolet::core {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time: milliseconds since the Unix epoch, truncated.
  virtual std::int64_t now_unix_ms() const = 0;
  // Monotonic time; never goes back.
  virtual MonoTime now() const = 0;

  // Waits on cv (lock held by the caller) until pred() holds, the deadline passes or stop is requested.
  // Answers pred() as it stands at the end.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                          std::stop_token stop, const std::function<bool()>& pred) const = 0;

  // Sleeps until the deadline; false when stop was requested first.
  bool sleep_until(MonoTime deadline, std::stop_token stop = {}) const;
  bool sleep_for(MonoClock::duration duration, std::stop_token stop = {}) const {
    return sleep_until(now() + duration, std::move(stop));
  }
};

// The process's real clock.
Clock& system_clock();
std::shared_ptr<Clock> system_clock_ptr();

// Wall milliseconds on the real clock.
inline std::int64_t now_unix_ms() { return system_clock().now_unix_ms(); }

// A clock that moves only when the test says so. Waiters wake up when it is advanced past their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_ms = 1'760'000'000'000);

  std::int64_t now_unix_ms() const override;
  MonoTime now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override;

  void advance(MonoClock::duration by);
  void set_unix_ms(std::int64_t unix_ms);  // moves wall time only, as a user changing the clock would

 private:
  mutable std::mutex mutex_;
  std::int64_t unix_ms_;
  MonoClock::duration mono_;
};

}  // namespace tavolet::core

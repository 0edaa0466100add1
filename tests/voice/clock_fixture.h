// A clock for steps that sleep: every wait that would block moves time to its deadline at once and is
// written down, so a test sees exactly which waits a sequence made.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace tavolet::voice::testing {

class InstantClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override {
    std::lock_guard guard(mutex_);
    return 1'760'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(mono_).count();
  }
  core::MonoTime now() const override {
    std::lock_guard guard(mutex_);
    return core::MonoTime(mono_);
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, core::MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override {
    if (pred() || stop.stop_requested()) return pred();
    std::lock_guard guard(mutex_);
    const auto ahead = deadline.time_since_epoch() - mono_;
    if (ahead > core::MonoClock::duration::zero()) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(ahead));
      mono_ = deadline.time_since_epoch();
    }
    return false;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard guard(mutex_);
    return waits_;
  }
  void clear_waits() {
    std::lock_guard guard(mutex_);
    waits_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable core::MonoClock::duration mono_ = std::chrono::hours(1);
  mutable std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace tavolet::voice::testing

// Test doubles for the answer stream's waits: a fake clock that lets the test see which waits are in
// progress (so it advances time only once the gateway is waiting), and a transport whose body the test
// feeds piece by piece.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/http.h"

namespace tavolet::ai::testing {

class WatchedClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return fake_.now_unix_ms(); }
  core::MonoTime now() const override { return fake_.now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  core::MonoTime deadline, std::stop_token stop,
                  const std::function<bool()>& pred) const override {
    {
      std::lock_guard guard(mutex_);
      deadlines_.insert(deadline);
      changed_.notify_all();
    }
    const bool result = fake_.wait_until(lock, cv, deadline, std::move(stop), pred);
    std::lock_guard guard(mutex_);
    deadlines_.erase(deadlines_.find(deadline));
    return result;
  }

  // Blocks until a wait is in progress whose deadline lies `from_now` ahead (false after a generous bound).
  bool await_wait(core::MonoClock::duration from_now) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return deadlines_.count(fake_.now() + from_now) > 0; });
  }
  void advance(core::MonoClock::duration by) { fake_.advance(by); }

 private:
  core::FakeClock fake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::multiset<core::MonoTime> deadlines_;
};

// Answers the head at once; the body is what the test feeds until it finishes the stream.
class GatedTransport final : public core::HttpTransport {
 public:
  explicit GatedTransport(int status = 200) : status_(status) {}

  void feed(std::string chunk) {
    std::lock_guard guard(mutex_);
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard guard(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Whether a transfer was stopped by its caller before the body ended.
  bool abandoned() const {
    std::lock_guard guard(mutex_);
    return abandoned_;
  }
  std::vector<core::HttpRequest> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

  core::HttpResult<core::HttpResponseHead> stream(const core::HttpRequest& request,
                                                  const core::HttpStreamHandler& handler,
                                                  std::stop_token stop) override {
    core::HttpResponseHead head;
    head.status = status_;
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }
    if (!handler.on_head(head)) return head;
    while (true) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [&] { return !chunks_.empty() || finished_; });
      if (stop.stop_requested()) {
        abandoned_ = true;
        return std::unexpected(core::HttpError{core::HttpErrorKind::cancelled, "stopped"});
      }
      if (chunks_.empty()) return head;
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      lock.unlock();
      if (!handler.on_chunk(chunk)) return head;
    }
  }

 private:
  int status_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> chunks_;
  bool finished_ = false;
  bool abandoned_ = false;
  std::vector<core::HttpRequest> requests_;
};

}  // namespace tavolet::ai::testing

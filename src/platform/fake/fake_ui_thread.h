// A UI thread that the test drives: posted work waits in a queue until run_pending(), which runs it on the
// calling thread as the UI thread. With run_posts_at_once the work runs at the post, still marked as UI work.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fake/fake_failures.h"
#include "platform/ui_thread.h"

namespace tavolet::platform::fake {

class FakeUiThread final : public UiThread {
 public:
  bool is_ui_thread() const override {
    std::lock_guard lock(mutex_);
    return ui_thread_ == std::this_thread::get_id();
  }

  core::Status post(std::function<void()> fn) override {
    TRY(failures_.call("post"));
    if (run_posts_at_once) {
      run_as_ui(fn);
      return core::ok();
    }
    std::lock_guard lock(mutex_);
    if (exit_code_) return core::fail("ui_loop_ended");
    queue_.push_back(std::move(fn));
    return core::ok();
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  // Runs everything posted so far (and what that posts), on this thread as the UI thread; answers the count.
  int run_pending() {
    int count = 0;
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return count;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      run_as_ui(fn);
      ++count;
    }
  }
  // Drops the queued work unrun, as a loop that ended would.
  void drop_pending() {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Makes the calling thread the UI thread from now on (a test that plays the event loop itself).
  void become_ui_thread() {
    std::lock_guard lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  FakeFailures& failures() { return failures_; }

  bool run_posts_at_once = false;

 private:
  void run_as_ui(const std::function<void()>& fn) {
    std::thread::id previous;
    {
      std::lock_guard lock(mutex_);
      previous = ui_thread_;
      ui_thread_ = std::this_thread::get_id();
    }
    fn();
    std::lock_guard lock(mutex_);
    ui_thread_ = previous;
  }

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::thread::id ui_thread_;
  std::optional<int> exit_code_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake

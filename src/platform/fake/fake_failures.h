// Shared by the fakes: every operation can be told to fail with a code, once or until cleared.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::platform::fake {

class FakeFailures {
 public:
  // Every later call of the operation fails with the code.
  void fail(std::string operation, std::string code) {
    std::lock_guard lock(mutex_);
    always_[std::move(operation)] = std::move(code);
  }
  // Only the next call fails.
  void fail_once(std::string operation, std::string code) {
    std::lock_guard lock(mutex_);
    once_[std::move(operation)] = std::move(code);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    always_.clear();
    once_.clear();
  }
  // Records the call ("operation" or "operation detail") and answers the planned failure, if any.
  core::Status call(std::string_view operation, std::string_view detail = {}) {
    std::function<void(std::string_view, std::string_view)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(operation, detail);
    std::lock_guard lock(mutex_);
    calls_.push_back(detail.empty() ? std::string(operation)
                                    : std::string(operation) + " " + std::string(detail));
    if (auto it = once_.find(std::string(operation)); it != once_.end()) {
      auto code = std::move(it->second);
      once_.erase(it);
      return core::fail(std::move(code));
    }
    if (auto it = always_.find(std::string(operation)); it != always_.end()) return core::fail(it->second);
    return core::ok();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs at every call, before its answer, outside the fake's locks: a test looks at other state from there.
  void observe(std::function<void(std::string_view operation, std::string_view detail)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> always_;
  std::map<std::string, std::string, std::less<>> once_;
  std::vector<std::string> calls_;
  std::function<void(std::string_view, std::string_view)> observer_;
};

}  // namespace tavolet::platform::fake

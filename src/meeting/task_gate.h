// The gate a spawned meeting job waits behind until its attach to the transcription runtime is decided:
// only a successful attach opens it, so a task whose attach is refused never touches a job or emits an
// event, however soon the blocking pool starts it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/blocking_scope.h"

namespace tavolet::meeting {

class TaskGate {
 public:
  void decide(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    decided_.notify_all();
  }
  // True once opened, false once shut.
  bool wait() {
    core::BlockingScope waiting;
    std::unique_lock lock(mutex_);
    decided_.wait(lock, [this] { return open_.has_value(); });
    return *open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable decided_;
  std::optional<bool> open_;
};

}  // namespace tavolet::meeting

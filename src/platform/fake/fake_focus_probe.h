// The focus as the test lays it out: no active window until the test sets one, or a failure code.
#pragma once

#include <mutex>

#include "platform/focus_probe.h"

namespace tavolet::platform::fake {

class FakeFocusProbe final : public FocusProbe {
 public:
  core::Result<FocusedControl> focused_control() const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return focused_;
  }
  void set(core::Result<FocusedControl> focused) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(focused);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable int calls_ = 0;
  core::Result<FocusedControl> focused_ = core::fail("voice_target_not_available");
};

}  // namespace tavolet::platform::fake

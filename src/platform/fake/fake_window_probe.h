// Window reports that the test sets per handle; unknown handles report zeros, as a destroyed window does.
#pragma once

#include <map>
#include <mutex>

#include "platform/window_probe.h"

namespace tavolet::platform::fake {

class FakeWindowProbe final : public WindowProbe {
 public:
  WindowProbeReport probe(NativeWindow window) const override {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(window);
    return it == reports_.end() ? WindowProbeReport{} : it->second;
  }
  void set(NativeWindow window, WindowProbeReport report) {
    std::lock_guard lock(mutex_);
    reports_[window] = report;
  }

 private:
  mutable std::mutex mutex_;
  std::map<NativeWindow, WindowProbeReport> reports_;
};

}  // namespace tavolet::platform::fake

// A diagnostic watchdog of the UI thread's event loop: every 5 s it posts a small probe to the UI thread;
// when a probe has waited through three checks it writes what it can see of the windows into the log, and
// notes in the log when the loop runs again. It changes nothing in the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/geometry.h"

namespace tavolet::platform {
class UiThread;
class WindowProbe;
}  // namespace tavolet::platform

namespace tavolet::shell {

class AppContext;

inline constexpr std::chrono::seconds kLivenessPeriod{5};
inline constexpr std::uint32_t kLivenessReportAfter = 3;

struct LivenessWindow {
  std::string label;
  platform::NativeWindow handle = 0;
};

class RuntimeLiveness {
 public:
  RuntimeLiveness(std::shared_ptr<platform::UiThread> ui, std::shared_ptr<platform::WindowProbe> probe,
                  std::vector<LivenessWindow> snapshot, std::shared_ptr<core::Clock> clock);
  ~RuntimeLiveness();
  RuntimeLiveness(const RuntimeLiveness&) = delete;
  RuntimeLiveness& operator=(const RuntimeLiveness&) = delete;

  // Starts the thread "runtime-liveness"; false when it cannot be started.
  bool start();
  // One check, as the thread makes it after each sleep; false when the probe cannot be posted (the loop has
  // ended) and the watchdog ends.
  bool check();
  std::uint32_t missed_checks() const { return missed_; }

 private:
  void report_stall() const;

  std::shared_ptr<platform::UiThread> ui_;
  std::shared_ptr<platform::WindowProbe> probe_;
  std::vector<LivenessWindow> snapshot_;
  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> probe_pending_ = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t missed_ = 0;  // the watchdog thread's own
  std::jthread thread_;
};

// Takes the snapshot of the web-view windows that exist now and starts the watchdog, which the context then
// keeps. A thread that cannot be started is logged and start-up goes on.
void start_runtime_liveness(AppContext& app);

}  // namespace tavolet::shell

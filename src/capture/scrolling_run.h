// The run behind a scrolling capture: it finds the other program's window under the region, turns its wheel
// step by step, grabs the region after each step once the content stands still, measures how far it moved
// and stitches what it kept. Blocking throughout; it sleeps on the application's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_state.h"
#include "capture/scrolling_capture.h"
#include "capture/scrolling_stitch.h"
#include "core/error.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

inline constexpr std::chrono::milliseconds kScrollFirstDelay{100};
inline constexpr std::chrono::milliseconds kScrollFocusDelay{80};
inline constexpr std::chrono::milliseconds kScrollSettleInterval{140};
inline constexpr int kScrollSettleGrabs = 12;
inline constexpr std::chrono::milliseconds kScrollUnmovedDelay{350};
inline constexpr std::chrono::seconds kScrollTimeLimit{90};
inline constexpr std::uint32_t kMaxScrollSteps = 255;

struct ScrollRunInput {
  CaptureMonitor monitor;
  PhysicalRect region;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string session_id;
  std::optional<std::string> control;  // the control window, when it lies over the region
};

core::Result<ScrollRunOutput> run_scrolling_capture(shell::AppContext& app, const ScrollRunInput& input);

// The region of the monitor with this id; "monitor_enumeration_failed", "invalid_capture_session".
core::Result<ScrollFrame> grab_monitor_region(shell::AppContext& app, const std::string& monitor_id,
                                              const PhysicalRect& region);
// The same with the control window out of the picture: hidden for the grab and shown again, unless the run
// was stopped meanwhile.
core::Result<ScrollFrame> grab_scroll_frame(shell::AppContext& app, const std::string& monitor_id,
                                            const PhysicalRect& region,
                                            const std::optional<std::string>& control,
                                            const std::atomic<bool>& cancel);

}  // namespace tavolet::capture

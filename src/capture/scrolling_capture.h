// The scrolling (long) capture around its run: one operation at a time in ScrollingCaptureState, the
// command the editor calls to turn its region into a tall image, the small control window beside the region
// with the segment count and a stop button (and Escape as a global stop while a run is active), the progress
// it is sent, and the editor window hidden during the run and sized for the long image afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture_state.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

inline constexpr std::string_view kScrollingModule = "scrolling_capture";
inline constexpr std::string_view kScrollProgressEvent = "scroll-capture-progress";
inline constexpr std::string_view kScrollCancelAccelerator = "Escape";
inline constexpr std::uint64_t kMaximumScrollSegments = 256;

struct ScrollOperation {
  std::string session_id;
  std::string operation_id;  // a random UUID the control window quotes to stop exactly this run
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);  // never cleared
  std::uint64_t segment_count = 1;
};

struct ScrollingCaptureState {
  core::Guarded<std::optional<ScrollOperation>> operation{"scroll_state_lock_failed"};
};

struct ScrollCaptureProgress {
  std::string operation_id;
  std::uint64_t segment_count = 0;
  bool stopping = false;
};
// {"operationId","segmentCount","maximumSegments","stopping"}, or null.
nlohmann::json scroll_progress_json(const std::optional<ScrollCaptureProgress>& progress);

enum class ScrollCompletion { bottom, stopped, limit_or_overlap };
std::string_view scroll_completion_name(ScrollCompletion completion);

// What the run hands back: the stitched PNG and how it ended.
struct ScrollRunOutput {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ScrollCompletion completion = ScrollCompletion::bottom;
  std::uint64_t segment_count = 0;
  bool truncated = false;
  bool stopped = false;
};

// The state's operations.
core::Result<std::optional<ScrollCaptureProgress>> snapshot_scroll_progress(ScrollingCaptureState& state);
core::Result<bool> request_scroll_capture_cancel(ScrollingCaptureState& state);
core::Status clear_scroll_operation(ScrollingCaptureState& state, const std::string& session_id);
// The app's: each does nothing when the state is not managed.
void set_scroll_segment_count(shell::AppContext& app, const std::string& session_id, std::uint64_t count);
void emit_scroll_capture_progress(shell::AppContext& app);
void hide_scroll_control_window(shell::AppContext& app);

// The control window's rectangle beside the region, in physical pixels: above it when there is room, else
// below it, else at the top of the monitor; never closer than 8 pixels to the monitor's sides.
struct ControlPlacement {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ControlPlacement&) const = default;
};
ControlPlacement place_scroll_control(const CaptureMonitor& monitor, const PhysicalRect& crop);

// The editor window's logical size and position for a stitched image of width x height.
struct ScrollPreviewLayout {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
};
ScrollPreviewLayout scroll_preview_layout(const CaptureMonitor& monitor, std::uint32_t width,
                                          std::uint32_t height);

// The control window when its screen rectangle meets the region (a window whose rectangle cannot be read
// is kept), else nothing: the run hides it around each grab only when it would be in the picture.
std::optional<std::string> control_over_region(shell::AppContext& app, std::optional<std::string> control,
                                               std::int32_t monitor_x, std::int32_t monitor_y,
                                               const PhysicalRect& crop);

// The three commands.
core::Result<nlohmann::json> capture_scrolling_region(shell::AppContext& app, std::string_view label,
                                                      const std::string& session_id,
                                                      const PhysicalRect& crop);
core::Result<bool> cancel_scrolling_capture(shell::AppContext& app,
                                            const std::optional<std::string>& operation_id);
core::Result<nlohmann::json> get_scrolling_capture_progress(shell::AppContext& app);

}  // namespace tavolet::capture

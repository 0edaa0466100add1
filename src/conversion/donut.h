// The drag-to-convert donut: the tracker that opens it under a Ctrl+drag, the published view with its
// event, the segment geometry, the window's shape per phase, the drop layer's handler, the recognition of
// the dropped files' formats, the drop that starts a conversion and the card that follows it, and the two
// commands of the donut window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_state.h"
#include "conversion/gesture_setting.h"
#include "core/error.h"
#include "platform/drag_to_convert.h"
#include "platform/geometry.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::conversion {

inline constexpr std::string_view kDonutEvent = "conversion://donut";
inline constexpr std::string_view kConversionChangedEvent = "conversion://changed";
inline constexpr double kDonutSide = 360;
inline constexpr double kBandInner = 64;
inline constexpr double kBandOuter = 154;
inline constexpr std::size_t kMaxDonutFormats = 7;

// The donut's desktop: the tracker's readings and the drop layer (managed at start-up).
struct DonutDesktop {
  std::shared_ptr<platform::GestureInput> input;
  std::shared_ptr<platform::DropLayer> layer;
};

// The tracker thread, stopped and joined when the state goes.
struct DonutTracker {
  std::jthread thread;
};

nlohmann::json donut_view_json(const DonutSession& session);

// The segment under a point given in physical pixels from the donut's top-left corner; none on the centre
// disc, outside the band or without formats.
std::optional<std::size_t> donut_segment_at(double dx, double dy, double scale, std::size_t formats);

// The window's shape in its own physical pixels: the rounded result card, a row per corner step, and the
// wheel (a row per pixel of the circle) with the message line under it.
std::vector<platform::PhysicalRect> rounded_rect_rows(double left, double top, double right, double bottom,
                                                      double corner);
std::vector<platform::PhysicalRect> donut_card_region(double scale);
std::vector<platform::PhysicalRect> donut_wheel_region(double scale);

std::string conversion_error_message(std::string_view code);

// The donut's formats for the dropped files (recognition steps 3 to 5): `inspect` runs the worker's
// inspection and is asked only when the core component is installed.
core::Result<std::vector<DonutFormat>> gather_donut_formats(
    const Paths& files, bool core_installed, const std::function<core::Result<nlohmann::json>()>& inspect);

void publish_conversion_donut(shell::AppContext& app);
core::Result<nlohmann::json> get_conversion_donut(shell::AppContext& app);
core::Status conversion_donut_action(shell::AppContext& app, std::uint64_t session, std::string_view action);

void hide_conversion_donut(shell::AppContext& app, std::uint64_t session);
void set_donut_result(shell::AppContext& app, std::uint64_t session, std::string_view phase,
                      std::string_view message);
// The window's shape and the layer for the current phase, on the UI thread.
void apply_donut_input_region(shell::AppContext& app);
void schedule_donut_input_region(shell::AppContext& app);

void update_donut_hover(shell::AppContext& app, platform::PhysicalPoint offset);
bool drop_effect_at(shell::AppContext& app, platform::PhysicalPoint screen);

// The drop layer's handler; its calls come from the layer's thread.
platform::DropHandler donut_drop_handler(shell::AppContext& app);
void recognize_dropped_formats(shell::AppContext& app, const Paths& files, std::uint64_t session,
                               const CancelFlag& cancel);
void on_donut_progress(shell::AppContext& app, std::uint64_t session, const nlohmann::json& message);
shell::ProgressChannel new_donut_progress_channel(shell::AppContext& app, std::uint64_t session);
core::Status open_conversion_page(shell::AppContext& app);

// The tracker: one pass reads the desktop and answers how long to sleep before the next.
struct TrackerMemory {
  bool was_down = false;
  bool handled = false;
  platform::PhysicalPoint anchor;
};
enum class TrackerNext { kShort, kLong, kUntilPress, kEnd };
TrackerNext conversion_gesture_pass(shell::AppContext& app, platform::GestureInput& input, TrackerMemory& memory);
// Session start (on the UI thread): places, shows and shapes the donut under the cursor.
void open_donut_session(shell::AppContext& app, platform::PhysicalPoint cursor);
void run_conversion_gesture_tracker(shell::AppContext& app, platform::GestureInput& input, std::stop_token stop);

}  // namespace tavolet::conversion

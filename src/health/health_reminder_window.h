// The reminder window beside the pet: its layout, its three commands' bodies and its close by the system.
// Every window call goes to the UI thread; callers may be on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/geometry.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::health {

struct HealthReminderState;

inline constexpr std::uint32_t kReminderLogicalWidth = 420;
inline constexpr std::uint32_t kReminderLogicalHeight = 360;
inline constexpr std::int64_t kReminderGapPx = 16;
inline constexpr std::int64_t kReminderDropPx = 80;

// The window's rectangle in physical pixels of the pet's monitor: left of the pet, its bottom 80 px below the
// pet's top, inside the work area.
platform::PhysicalRect layout_health_reminder(double scale, const platform::PhysicalRect& work_area,
                                              const platform::PhysicalRect& pet);

// The card's rectangle beside a visible workbench: where the plain layout would lie over the workbench, the
// card moves to the workbench's free side (left first, then right); nothing when neither side has room, and
// the card then waits until the workbench goes.
std::optional<platform::PhysicalRect> keep_clear_of_workbench(const platform::PhysicalRect& card,
                                                              const platform::PhysicalRect& work_area,
                                                              const platform::PhysicalRect& workbench);

// Window facts (asked of the window host from the calling thread) and steps (run on the UI thread).
bool window_exists(shell::AppContext& app, std::string_view label);
core::Result<bool> window_visibility(shell::AppContext& app, std::string_view label);
core::Status hide_reminder_window(shell::AppContext& app);

core::Result<nlohmann::json> get_health_reminder(HealthReminderState& state);
core::Result<nlohmann::json> health_reminder_ready(shell::AppContext& app, HealthReminderState& state,
                                                   std::uint64_t revision);
core::Result<nlohmann::json> dismiss_health_reminder(shell::AppContext& app, HealthReminderState& state,
                                                     std::uint64_t revision);
// The system's close of the window: hidden, and its messages cleared only when the hide worked.
void hide_health_reminder_on_close(shell::AppContext& app);

}  // namespace tavolet::health

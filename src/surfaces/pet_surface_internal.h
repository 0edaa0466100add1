// What the pet surface's files share among themselves and nobody else uses: saturating arithmetic on
// rectangles, the pet window's reads through the window host, and the hand-over of window work to the UI
// thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "surfaces/pet_surface.h"

namespace tavolet::surfaces::pet_internal {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;

inline constexpr std::string_view kLogModule = "pet_surface";
inline constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

inline std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max));
}
inline std::uint32_t sat_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}
inline std::int64_t right_of(const PetRect& r) {
  return static_cast<std::int64_t>(r.x) + r.width;
}
inline std::int64_t bottom_of(const PetRect& r) {
  return static_cast<std::int64_t>(r.y) + r.height;
}

inline PetRect from_physical(const platform::PhysicalRect& r) {
  return {r.x, r.y, r.width, r.height};
}

// The smallest rectangle holding both.
inline PetRect union_of(const PetRect& a, const PetRect& b) {
  const std::int64_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const std::int64_t right = std::max(right_of(a), right_of(b)),
                     bottom = std::max(bottom_of(a), bottom_of(b));
  return {sat_i32(left), sat_i32(top), sat_u32(right - left), sat_u32(bottom - top)};
}

inline PetRect grown(const PetRect& r, std::uint32_t m) {
  return {sat_i32(static_cast<std::int64_t>(r.x) - m), sat_i32(static_cast<std::int64_t>(r.y) - m),
          sat_u32(static_cast<std::int64_t>(r.width) + 2 * static_cast<std::int64_t>(m)),
          sat_u32(static_cast<std::int64_t>(r.height) + 2 * static_cast<std::int64_t>(m))};
}

inline platform::WindowHost* windows_of(shell::AppContext& app) {
  return app.platform().windows.get();
}

inline bool pet_window_exists(shell::AppContext& app) {
  return windows_of(app)->has_window(kPetLabel);
}

inline Result<double> pet_scale(shell::AppContext& app) {
  auto* windows = windows_of(app);
  return TRY_OR(windows->scale_factor(kPetLabel), "pet_scale_read_failed");
}

// The monitor that holds the pet window.
inline Result<platform::Monitor> pet_monitor(shell::AppContext& app) {
  auto* windows = windows_of(app);
  auto monitor = windows->current_monitor(kPetLabel);
  if (!monitor)
    return fail(monitor.error().code() == "monitor_not_found" ? "pet_monitor_missing"
                                                              : "pet_monitor_read_failed");
  return *monitor;
}

// The pet window's monitor, else the primary one; both are always queried.
inline Result<platform::Monitor> pet_or_primary_monitor(shell::AppContext& app) {
  auto* windows = windows_of(app);
  auto current = windows->current_monitor(kPetLabel);
  auto primary = windows->primary_monitor();
  const bool current_missing = !current && current.error().code() == "monitor_not_found";
  const bool primary_missing = !primary && primary.error().code() == "monitor_not_found";
  if ((!current && !current_missing) || (!primary && !primary_missing))
    return fail("pet_monitor_read_failed");
  if (current) return *current;
  if (primary) return *primary;
  return fail("pet_monitor_missing");
}

inline Result<PetSurfaceFields> copy_fields(PetSurfaceState& state) {
  auto guard = TRY(state.fields.lock());
  return *guard;
}

inline bool is_busy(shell::AppContext& app) {
  auto neighbours = app.find<PetSurfaceNeighbours>();
  return neighbours && neighbours->busy();
}

inline bool left_button_down(shell::AppContext& app) {
  // The desktop's pointer answers on the UI thread, whichever thread asks (the drag watch runs elsewhere).
  auto state = app.platform().pointer->state();
  return state && state->left_down;
}

inline Status post_to_ui(shell::AppContext& app, std::function<void()> fn) {
  return app.platform().ui->post(std::move(fn));
}

inline std::stop_token runtime_stop(shell::AppContext& app) {
  auto* runtime = app.runtime();
  return runtime ? runtime->stop_token() : std::stop_token{};
}

// Window work belongs to the UI thread; a caller elsewhere (a capture task) has the whole operation run
// there and waits for its answer.
template <class F>
inline Result<json> on_ui_thread(shell::AppContext& app, F&& fn) {
  return platform::run_on_ui<json>(*app.platform().ui, std::function<Result<json>()>(std::forward<F>(fn)),
                                   "pet_surface_dispatch_failed", "pet_surface_dispatch_timeout",
                                   platform::kUiReplyBound, app.clock());
}

inline json length(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

inline Result<PetRect> handle_screen_rect(shell::AppContext& app, const PetPoint& handle) {
  const double s = TRY(pet_scale(app));
  const PetRect window = TRY(read_pet_window_rect(app));
  return PetRect{sat_i32(static_cast<std::int64_t>(window.x) + handle.x),
                 sat_i32(static_cast<std::int64_t>(window.y) + handle.y), round_to_u32(32 * s),
                 round_to_u32(56 * s)};
}

inline Status apply_pet_frameless_style(shell::AppContext& app) {
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  // The window is created undecorated and nothing of ours decorates it later; what can drift is its place
  // as a tool window without a taskbar entry.
  if (!windows->set_skip_taskbar(kPetLabel, true)) return fail("pet_window_style_failed");
  return core::ok();
}

}  // namespace tavolet::surfaces::pet_internal

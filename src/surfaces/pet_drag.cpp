// The pet dragged by the window manager: the watch for the button's release and the dock at the nearest
// edge afterwards.
#include "surfaces/pet_surface.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface_internal.h"

namespace tavolet::surfaces {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using namespace pet_internal;

namespace {

// Each accepted move raises the revision and starts a watch of its own. An older watch finds a
// different revision at its next check and ends, so the pet docks only once the last move is
// followed by a released button.
void watch_pet_drag_release(shell::AppContext& app, std::uint64_t revision) {
  const auto start = app.clock().now();
  // It sleeps between checks for up to half a minute, so it waits on the blocking pool: a fixed worker held
  // here is one the timers lack.
  app.spawn_blocking([&app, start, revision] {
    for (int check = 1; check <= kDragWatchChecks; ++check) {
      // Every deadline counts from the start, so time spent in one check does not push the later
      // ones back.
      if (!app.clock().sleep_until(start + check * kDragWatchInterval, runtime_stop(app))) return;
      auto state = app.find<PetSurfaceState>();
      if (!state) return;
      {
        auto guard = state->fields.lock();
        if (!guard || (*guard)->revision != revision) return;
      }
      // A button still held only leads to the next check. After the last one the loop ends without
      // docking.
      if (left_button_down(app)) continue;
      core::ignore_error(post_to_ui(app, [&app, revision] { dock_pet_after_drag(app, revision); }),
                         "no event loop left: nothing to dock");
      return;
    }
  });
}

void log_dock_failure(const core::Error& error) {
  core::log::error(kLogModule).kv("target", "pet_surface").kv("action", "dock").kv("code", error);
}

}  // namespace

// Decides whether a move of the window is a drag. A position equal to the recorded one is ignored,
// which is why start_pet_motion records its new place before it moves the window.
void on_pet_window_moved(shell::AppContext& app) {
  auto state = app.find<PetSurfaceState>();
  if (!state) return;
  std::optional<PetPoint> position;
  if (auto* windows = windows_of(app); windows->has_window(kPetLabel))
    if (auto bounds = windows->outer_bounds(kPetLabel)) position = PetPoint{bounds->x, bounds->y};
  std::uint64_t revision = 0;
  {
    auto guard = state->fields.lock();
    if (!guard) return;
    auto& fields = **guard;
    if (fields.last_native_position == position) return;
    fields.last_native_position = position;
    // A saved restore_rect means a dock has begun or the pet is docked. The position is still
    // recorded, but the revision must stay, or the running motion would no longer match it.
    if (fields.restore_rect) return;
    fields.revision += 1;
    revision = fields.revision;
  }
  watch_pet_drag_release(app, revision);
}

// Needs the figure within four logical pixels of the work area's left or right edge. On a 1920
// wide area at scale 1, a right edge at 1916 docks and one at 1915 does not. The left edge is
// tested first, so it wins when both are near.
void dock_pet_after_drag(shell::AppContext& app, std::uint64_t revision) {
  if (!pet_window_exists(app)) return log_dock_failure(core::Error("pet_window_not_found"));
  auto state = app.find<PetSurfaceState>();
  if (!state) return;
  auto visible = windows_of(app)->is_visible(kPetLabel);
  if (!visible || !*visible || is_busy(app)) return;
  auto bounds = read_pet_bounds(app);
  if (!bounds) return log_dock_failure(bounds.error());
  auto monitor = pet_monitor(app);
  if (!monitor) return log_dock_failure(monitor.error());
  const PetRect b = *bounds;
  const auto& a = monitor->work_area;
  const double s = monitor->scale_factor;
  const std::int64_t d = round_to_i32(4 * s);
  PetSide side;
  if (b.x <= a.x + d)
    side = PetSide::left;
  else if (right_of(b) >= static_cast<std::int64_t>(a.x) + a.width - d)
    side = PetSide::right;
  else
    return;
  const std::uint32_t hw = round_to_u32(32 * s), hh = round_to_u32(56 * s);
  const std::int64_t hx =
      side == PetSide::left ? a.x : a.x + std::max<std::int64_t>(std::int64_t{a.width} - hw, 0);
  // The handle is centred on the figure's height: y 300, height 200 and a handle of 56 give 300 +
  // 100 - 28 = 372. The inner maximum keeps the clamp's bounds in order when the area is shorter
  // than the handle.
  const std::int64_t hy =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(b.y) + b.height / 2 - hh / 2, a.y,
                               a.y + std::max<std::int64_t>(std::int64_t{a.height} - hh, 0));
  const PetRect handle{sat_i32(hx), sat_i32(hy), hw, hh};
  {
    auto guard = state->fields.lock();
    if (!guard) return log_dock_failure(guard.error());
    auto& fields = **guard;
    // The window and monitor were read without the lock, so another move or dock may have come in
    // between. The check and the writes below share one lock.
    if (fields.revision != revision || fields.restore_rect) return;
    const std::int64_t m = fields.geometry ? fields.geometry->canvas_margin : 0;
    fields.restore_rect = b;
    fields.mode = PetSurfaceMode::normal;
    fields.side = side;
    // Stored relative to the canvas, which begins one margin left of and above the figure. With
    // margin 120, a figure at x 2 and a handle at 0 give 118.
    fields.handle_position = PetPoint{sat_i32(hx - b.x + m), sat_i32(hy - b.y + m)};
  }
  PetMotionRequest request;
  request.kind = PetMotionKind::dock;
  request.start = b;
  request.canvas = union_of(b, handle);
  request.target = handle;
  request.pet = b;
  request.handle = handle;
  request.duration_ms = kDockDurationMs;
  if (auto started = start_pet_motion(app, *state, request); !started)
    return log_dock_failure(started.error());
  core::log::info(kLogModule)
      .kv("target", "pet_surface")
      .kv("action", "dock")
      .kv("side", pet_side_name(side));
}

}  // namespace tavolet::surfaces

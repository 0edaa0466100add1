/*
 * Moves, sizes and shapes the native pet window and keeps PetSurfaceState in step with it. Once a
 * geometry is recorded, the window is the figure grown by the canvas margin; until then window and
 * figure count as the same rectangle. Operations copy the fields under the lock, work on the
 * window without holding it, then write the fields back and publish, which shapes the window and
 * sends the page a snapshot. Reveal and the hover menu hand their animation to start_pet_motion,
 * while relayout_pet_surface drops whatever is running and returns to normal mode.
 */
#include "surfaces/pet_surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface_internal.h"

namespace tavolet::surfaces {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using namespace pet_internal;

Result<PetRect> read_pet_window_rect(shell::AppContext& app) {
  auto* windows = windows_of(app);
  return from_physical(TRY_OR(windows->outer_bounds(kPetLabel), "pet_position_read_failed"));
}

// Answers the figure's rectangle. Its place follows the window, but its size comes from the
// recorded geometry: with a margin of 120, a window at (80, 180) means a figure at (200, 300). If
// the state or the geometry is absent, or the lock fails, the whole window is the answer.
Result<PetRect> read_pet_bounds(shell::AppContext& app) {
  const PetRect window = TRY(read_pet_window_rect(app));
  if (auto state = app.find<PetSurfaceState>()) {
    if (auto guard = state->fields.lock(); guard && (*guard)->geometry) {
      const auto geometry = *(*guard)->geometry;
      return PetRect{sat_i32(static_cast<std::int64_t>(window.x) + geometry.canvas_margin),
                     sat_i32(static_cast<std::int64_t>(window.y) + geometry.canvas_margin),
                     geometry.pet_width, geometry.pet_height};
    }
  }
  return window;
}

// Answers what the user sees at rest: the dock handle while docked, otherwise the figure. During a
// motion the handle is passed over even in docked mode.
Result<PetRect> read_pet_geometry(shell::AppContext& app) {
  std::optional<PetPoint> handle;
  if (auto state = app.find<PetSurfaceState>()) {
    if (auto guard = state->fields.lock(); guard) {
      const auto& fields = **guard;
      if (fields.mode == PetSurfaceMode::docked && !fields.motion && fields.handle_position)
        handle = fields.handle_position;
    }
  }
  if (handle) return handle_screen_rect(app, *handle);
  return read_pet_bounds(app);
}

Status show_pet_surface_window(shell::AppContext& app) {
  auto* windows = windows_of(app);
  return windows->show(kPetLabel);
}

// Takes the window's rectangle, margin included, and sets the position before the size. A failure
// can leave the window moved but not resized, so callers that need the old place must restore it
// themselves.
Status set_pet_window_bounds(shell::AppContext& app, const PetRect& r) {
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  if (!windows->set_outer_position(kPetLabel, {r.x, r.y}) ||
      !windows->set_inner_size(kPetLabel, {r.width, r.height}))
    return fail("pet_surface_resize_failed");
  return core::ok();
}

// Takes the figure's rectangle and derives the window from it. At scale 1, a figure of 150 x 150
// at (200, 300) gives a window of 390 x 390 at (80, 180).
Status apply_pet_surface_bounds(shell::AppContext& app, std::uint32_t width, std::uint32_t height,
                                std::int32_t x, std::int32_t y) {
  auto state = app.find<PetSurfaceState>();
  if (!state) {
    // Before the surface exists (the start-up size step) the window is the figure alone.
    auto* windows = windows_of(app);
    if (!windows->set_inner_size(kPetLabel, {width, height}) ||
        !windows->set_outer_position(kPetLabel, {x, y}))
      return fail("pet_geometry_failed");
    return core::ok();
  }
  const double s = TRY(pet_scale(app));
  const std::uint32_t margin = canvas_margin_for_scale(s);
  const PetSurfaceFields backup = TRY(copy_fields(*state));
  const PetRect window = grown({x, y, width, height}, margin);
  {
    // The fields are written before the window moves, so the Moved event that follows finds its
    // position already recorded and is not taken for a drag.
    auto guard = TRY(state->fields.lock());
    guard->geometry = PetGeometry{width, height, margin};
    guard->last_native_position = PetPoint{window.x, window.y};
  }
  if (auto moved = set_pet_window_bounds(app, window); !moved) {
    // Only the fields are rolled back here; the window stays wherever the failed call left it.
    auto guard = TRY_OR(state->fields.lock(), "pet_surface_lock_failed");
    *guard = backup;
    return moved;
  }
  TRY(publish_pet_surface(app, *state));
  return core::ok();
}

Status apply_pet_window_region(shell::AppContext& app, PetSurfaceState& state) {
  const PetSurfaceFields fields = TRY(copy_fields(state));
  // Without a geometry there is nothing to cut the shape from, so the window keeps the one it has.
  if (!fields.geometry) return core::ok();
  TRY(ensure_pet_frame_guard(app));
  const auto region = pet_window_region(fields);
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  if (!windows->set_shape(kPetLabel, region)) return fail("pet_region_failed");
  return core::ok();
}

Result<json> build_pet_surface_snapshot(shell::AppContext& app, PetSurfaceState& state) {
  const PetSurfaceFields fields = TRY(copy_fields(state));
  PetRect bounds{};
  // A held restore rectangle already stands for the figure, so the window is read only when there
  // is none.
  if (!fields.restore_rect) bounds = TRY(read_pet_bounds(app));
  const double s = TRY(pet_scale(app));
  return pet_surface_snapshot(fields, s, bounds);
}

// The shape is applied before the snapshot is built, so if it fails the page is not told of a
// state the window has not taken. The answer is the same snapshot the page receives.
Result<json> publish_pet_surface(shell::AppContext& app, PetSurfaceState& state) {
  TRY(apply_pet_window_region(app, state));
  json snapshot = TRY(build_pet_surface_snapshot(app, state));
  if (!app.events().emit_checked(kPetSurfaceChanged, snapshot)) return fail("pet_surface_emit_failed");
  return snapshot;
}

// A missing window counts as success here, unlike in install_pet_frame_guard, because this runs on
// each publish that has a geometry.
Status ensure_pet_frame_guard(shell::AppContext& app) {
  if (!pet_window_exists(app)) return core::ok();
  return apply_pet_frameless_style(app);
}

// Expects a window still the size of the figure, on the UI thread. The margin is added to whatever
// size is found: a window of 390 that already holds a margin would be recorded as a figure of 390.
Status install_pet_frame_guard(shell::AppContext& app) {
  if (!pet_window_exists(app)) return fail("pet_window_not_found");
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  if (!app.platform().ui->is_ui_thread()) return fail("pet_frame_ui_thread_required");
  TRY(apply_pet_frameless_style(app));
  // The window as created is the figure; the margin grows around it so that the figure stays put.
  const PetRect window = TRY(read_pet_window_rect(app));
  return apply_pet_surface_bounds(app, window.width, window.height, window.x, window.y);
}

// Moves the window for a motion only while no geometry is recorded. If the move fails, the
// previous rectangle is tried again, and the caller still gets the first failure.
Status apply_motion_window_rect(shell::AppContext& app, const PetRect& r, const PetRect& previous) {
  auto state = app.find<PetSurfaceState>();
  if (state) {
    auto guard = TRY(state->fields.lock());
    // The canvas margin already holds every animation.
    if (guard->geometry) return core::ok();
  }
  auto moved = set_pet_window_bounds(app, r);
  if (!moved) core::ignore_error(set_pet_window_bounds(app, previous), "the failed move is the answer");
  return moved;
}

Result<json> relayout_pet_surface(shell::AppContext& app) {
  return on_ui_thread(app, [&app]() -> Result<json> {
    if (!pet_window_exists(app)) return fail("pet_window_not_found");
    auto state = app.find<PetSurfaceState>();
    if (!state) return fail(shell::state_not_managed_message("pet_surface", "relayout_pet_surface"));
    const PetSurfaceFields fields = TRY(copy_fields(*state));
    // No restore rectangle means the figure has nowhere to go back to, so the current state is
    // published again with its revision unchanged.
    if (!fields.restore_rect) return publish_pet_surface(app, *state);
    PetRect r = *fields.restore_rect;
    const PetRect previous = TRY(read_pet_bounds(app));
    // A docked figure, or one on its way to or from the edge, must be brought back into the work
    // area. One with a menu open goes back to exactly its stored place.
    const bool revealed = fields.mode == PetSurfaceMode::docked ||
                          (fields.motion && (fields.motion->kind == PetMotionKind::dock ||
                                             fields.motion->kind == PetMotionKind::reveal));
    if (revealed) {
      const auto monitor = TRY(pet_monitor(app));
      const auto p =
          revealed_pet_position(r, monitor.work_area, fields.side, round_to_u32(monitor.scale_factor * 64));
      r.x = p.x;
      r.y = p.y;
    }
    const auto geometry = TRY(copy_fields(*state)).geometry;
    if (geometry && revealed) {
      // The window is moved directly because apply_motion_window_rect does nothing once a geometry
      // exists, and leaving the dock needs a real move.
      const PetRect window = grown(r, geometry->canvas_margin);
      {
        // Our own move, not the user's drag.
        auto guard = TRY(state->fields.lock());
        guard->last_native_position = PetPoint{window.x, window.y};
      }
      TRY(set_pet_window_bounds(app, window));
    } else {
      // With a geometry this leaves the window still, which suits the menu: it opens inside the
      // margin and the figure has not moved.
      TRY(apply_motion_window_rect(app, r, previous));
    }
    {
      // The restore rectangle is cleared only after the window work has succeeded. An earlier
      // failure returns with it still held, so a later call can try again.
      auto guard = TRY(state->fields.lock());
      guard->revision += 1;
      guard->mode = PetSurfaceMode::normal;
      guard->restore_rect.reset();
      guard->motion.reset();
      guard->motion_recorded_at.reset();
    }
    return publish_pet_surface(app, *state);
  });
}

Status place_pet_on_visible_monitor(shell::AppContext& app) {
  // Docking, menu and motion are ended first, so that the bounds read below are those of the
  // figure at rest.
  TRY(relayout_pet_surface(app));
  auto* windows = windows_of(app);
  const auto monitors = TRY_OR(windows->monitors(), "pet_monitor_read_failed");
  auto primary = windows->primary_monitor();
  // Index 0, the first monitor, stands in when the primary cannot be read or matches no entry in
  // the list.
  std::size_t primary_index = 0;
  if (primary)
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (monitors[i].bounds == primary->bounds) primary_index = i;
  const PetRect figure = TRY(read_pet_bounds(app));
  const auto placed = pet_rect_on_visible_monitor(figure, monitors, primary_index);
  if (!placed) return fail("pet_monitor_missing");
  // Only the position is compared, since the figure keeps its own size; if it is already well
  // placed, the window is not touched.
  if (placed->x == figure.x && placed->y == figure.y) return core::ok();
  return apply_pet_surface_bounds(app, figure.width, figure.height, placed->x, placed->y);
}

Result<json> reveal_pet(shell::AppContext& app, PetSurfaceState& state) {
  if (is_busy(app)) return fail("pet_surface_busy");
  const PetSurfaceFields fields = TRY(copy_fields(state));
  // Anything but a docked pet at rest gets the current snapshot back, so repeated calls do not
  // restart the motion.
  if (fields.motion || fields.mode != PetSurfaceMode::docked || !fields.restore_rect)
    return build_pet_surface_snapshot(app, state);
  const PetRect handle = fields.handle_position && fields.geometry
                             ? TRY(handle_screen_rect(app, *fields.handle_position))
                             : TRY(read_pet_bounds(app));
  const auto monitor = TRY(pet_monitor(app));
  const PetRect restore = *fields.restore_rect;
  // The inset is 64 logical pixels, so 96 physical ones at a scale of 1.5.
  const auto p =
      revealed_pet_position(restore, monitor.work_area, fields.side, round_to_u32(64 * monitor.scale_factor));
  const PetRect r{p.x, p.y, restore.width, restore.height};
  PetMotionRequest request;
  request.kind = PetMotionKind::reveal;
  request.start = handle;
  // The canvas spans both handle and figure, so neither is cut off while one turns into the other.
  request.canvas = union_of(handle, r);
  request.target = r;
  request.pet = r;
  request.handle = handle;
  request.duration_ms = kRevealDurationMs;
  return start_pet_motion(app, state, request);
}

// Opens or closes the hover menu. A request that does not fit the present state is answered with
// the current snapshot rather than an error.
Result<json> set_pet_hover_menu(shell::AppContext& app, PetSurfaceState& state, bool open, bool animate) {
  if (is_busy(app)) return fail("pet_surface_busy");
  const PetSurfaceFields fields = TRY(copy_fields(state));
  if (!open) {
    if (fields.mode != PetSurfaceMode::menu) return build_pet_surface_snapshot(app, state);
    if (!animate) return relayout_pet_surface(app);
    if (fields.motion && fields.motion->kind == PetMotionKind::menu_close)
      return build_pet_surface_snapshot(app, state);
    // The opening is still being prepared and no animation has begun, so the menu is dropped at
    // once instead of being animated shut.
    if (fields.motion && fields.motion->phase == PetMotionPhase::prepare) return relayout_pet_surface(app);
    const PetRect b = TRY(read_pet_bounds(app));
    if (!fields.restore_rect) return fail("pet_geometry_missing");
    PetMotionRequest request;
    request.kind = PetMotionKind::menu_close;
    request.start = request.canvas = b;
    request.target = request.pet = request.handle = *fields.restore_rect;
    request.duration_ms = kMenuCloseDurationMs;
    return start_pet_motion(app, state, request);
  }
  // Reopening during a close only drops the closing motion. Mode and restore rectangle are left as
  // they are, and no new opening motion is started.
  if (fields.motion && fields.motion->kind == PetMotionKind::menu_close) {
    {
      auto guard = TRY(state.fields.lock());
      guard->revision += 1;
      guard->motion.reset();
      guard->motion_recorded_at.reset();
    }
    return publish_pet_surface(app, state);
  }
  // A held restore rectangle means the pet is docked or its menu is already open; overwriting it
  // would lose the place to return to.
  if (fields.restore_rect) return build_pet_surface_snapshot(app, state);
  const PetRect b = TRY(read_pet_bounds(app));
  const auto monitor = TRY(pet_monitor(app));
  const auto& a = monitor.work_area;
  const std::int64_t k = round_to_u32(120 * monitor.scale_factor);
  if (left_button_down(app)) return build_pet_surface_snapshot(app, state);
  // The menu prefers the left and the space above. With a work area starting at 0 and a scale of
  // 1, a figure at x = 100 has less than 120 pixels on its left, so the menu goes right.
  const bool right = b.x - k < a.x;
  const bool below = b.y - k < a.y;
  // Sums are made in 64 bits, because adding an unsigned size to a negative origin, as on a
  // monitor left of the primary, would wrap in 32.
  const std::int64_t ax = a.x, ay = a.y, aw = a.width, ah = a.height, bw = b.width, bh = b.height;
  // The figure must lie wholly in the work area, and the chosen sides must have room for the menu;
  // otherwise it does not open.
  const bool no_room = b.y < ay || b.x < ax || aw < k + bw || ah < k + bh || ax + aw < b.x + bw ||
                       ay + ah < b.y + bh || (right && ax + aw < b.x + k + bw) ||
                       (below && ay + ah < b.y + k + bh);
  if (no_room) return build_pet_surface_snapshot(app, state);
  // The area keeps the figure in one corner: a figure of 150 at (500, 500) with k = 120 gives 270
  // x 270 at (380, 380). After the room check the clamp changes nothing.
  const std::int64_t x =
      std::clamp<std::int64_t>(b.x - (right ? 0 : k), ax, ax + std::max<std::int64_t>(aw - (k + bw), 0));
  const std::int64_t y =
      std::clamp<std::int64_t>(b.y - (below ? 0 : k), ay, ay + std::max<std::int64_t>(ah - (k + bh), 0));
  const PetRect area{sat_i32(x), sat_i32(y), sat_u32(k + bw), sat_u32(k + bh)};
  {
    auto guard = TRY(state.fields.lock());
    guard->below = below;
    // This is the rectangle that closing and relayout_pet_surface later return to, so it must be
    // stored before the motion starts.
    guard->restore_rect = b;
    guard->mode = PetSurfaceMode::menu;
    guard->side = right ? PetSide::right : PetSide::left;
    guard->revision += 1;
  }
  PetMotionRequest request;
  request.kind = PetMotionKind::menu_open;
  request.start = b;
  request.canvas = request.target = area;
  request.pet = request.handle = b;
  request.duration_ms = kMenuOpenDurationMs;
  return start_pet_motion(app, state, request);
}

// An unknown preset name gets the middle size, 150. Halves round up: "large" at a scale of 1.25 is
// 237.5, so 238.
std::uint32_t pet_preset_side(std::string_view preset, double scale) {
  const double logical = preset == "small" ? 120 : preset == "large" ? 190 : 150;
  return round_to_u32(logical * scale);
}

Result<PetRect> apply_startup_pet_size(shell::AppContext& app, std::string_view preset) {
  const PetRect old = TRY(read_pet_geometry(app));
  const auto monitor = TRY(pet_or_primary_monitor(app));
  const std::uint32_t side = pet_preset_side(preset, monitor.scale_factor);
  const auto& mb = monitor.bounds;
  // Keeps the figure on the monitor's full bounds, not just its work area: on a width of 1920 with
  // side 190, a position of 1800 becomes 1730. The inner maximum keeps the clamp's range valid
  // when the figure is larger than the monitor, which then puts it at the origin.
  auto axis = [side](std::int64_t pos, std::int64_t origin, std::int64_t extent) {
    return sat_i32(std::clamp<std::int64_t>(pos, origin, origin + std::max<std::int64_t>(extent - side, 0)));
  };
  if (apply_pet_surface_bounds(app, side, side, axis(old.x, mb.x, mb.width), axis(old.y, mb.y, mb.height)))
    return old;
  // The old bounds are put back as far as possible; a failure to do so is only logged, and the
  // caller gets the same error either way.
  if (!apply_pet_surface_bounds(app, old.width, old.height, old.x, old.y))
    core::log::error(core::log::Target())
        .kv("target", "pet_size")
        .kv("action", "rollback")
        .kv("status", "error")
        .kv("code", "window_restore_failed");
  return fail("pet_position_failed");
}

// Puts the window in the bottom right corner of the primary work area, 16 logical pixels from the
// edges. It measures the whole window, including any margin it already has.
Status apply_startup_pet_position(shell::AppContext& app) {
  auto* windows = windows_of(app);
  auto primary = windows->primary_monitor();
  if (!primary)
    return fail(primary.error().code() == "monitor_not_found" ? "pet_monitor_missing"
                                                              : "pet_monitor_read_failed");
  const auto window = TRY_OR(windows->outer_bounds(kPetLabel), "pet_size_read_failed");
  const auto margin = static_cast<std::int64_t>(round_to_u32(16 * primary->scale_factor));
  const auto& a = primary->work_area;
  auto axis = [margin](std::int64_t origin, std::int64_t extent, std::int64_t size) {
    // For a work area 1920 wide starting at 0, a window of 150 and a scale of 1, the room is 1770
    // and x becomes 1754. A window too large for the area starts at its origin.
    const std::int64_t room = std::max<std::int64_t>(extent - size, 0);
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(origin + std::max<std::int64_t>(room - margin, 0), kI32Max));
  };
  const std::int32_t x = axis(a.x, a.width, window.width), y = axis(a.y, a.height, window.height);
  if (!windows->set_outer_position(kPetLabel, {x, y})) return fail("pet_startup_position_failed");
  core::log::info(core::log::Target())
      .kv("target", "pet_window")
      .kv("action", "startup_position")
      .kv("status", "success")
      .kv("x", x)
      .kv("y", y);
  return core::ok();
}

}  // namespace tavolet::surfaces

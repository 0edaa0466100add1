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

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;

constexpr std::string_view kLogModule = "pet_surface";
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max));
}
std::uint32_t sat_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}
std::int64_t right_of(const PetRect& r) {
  return static_cast<std::int64_t>(r.x) + r.width;
}
std::int64_t bottom_of(const PetRect& r) {
  return static_cast<std::int64_t>(r.y) + r.height;
}

PetRect from_physical(const platform::PhysicalRect& r) {
  return {r.x, r.y, r.width, r.height};
}

// The smallest rectangle holding both.
PetRect union_of(const PetRect& a, const PetRect& b) {
  const std::int64_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const std::int64_t right = std::max(right_of(a), right_of(b)),
                     bottom = std::max(bottom_of(a), bottom_of(b));
  return {sat_i32(left), sat_i32(top), sat_u32(right - left), sat_u32(bottom - top)};
}

PetRect grown(const PetRect& r, std::uint32_t m) {
  return {sat_i32(static_cast<std::int64_t>(r.x) - m), sat_i32(static_cast<std::int64_t>(r.y) - m),
          sat_u32(static_cast<std::int64_t>(r.width) + 2 * static_cast<std::int64_t>(m)),
          sat_u32(static_cast<std::int64_t>(r.height) + 2 * static_cast<std::int64_t>(m))};
}

platform::WindowHost* windows_of(shell::AppContext& app) {
  return app.platform().windows.get();
}

bool pet_window_exists(shell::AppContext& app) {
  return windows_of(app)->has_window(kPetLabel);
}

Result<double> pet_scale(shell::AppContext& app) {
  auto* windows = windows_of(app);
  return TRY_OR(windows->scale_factor(kPetLabel), "pet_scale_read_failed");
}

// The monitor that holds the pet window.
Result<platform::Monitor> pet_monitor(shell::AppContext& app) {
  auto* windows = windows_of(app);
  auto monitor = windows->current_monitor(kPetLabel);
  if (!monitor)
    return fail(monitor.error().code() == "monitor_not_found" ? "pet_monitor_missing"
                                                              : "pet_monitor_read_failed");
  return *monitor;
}

// The pet window's monitor, else the primary one; both are always queried.
Result<platform::Monitor> pet_or_primary_monitor(shell::AppContext& app) {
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

Result<PetSurfaceFields> copy_fields(PetSurfaceState& state) {
  auto guard = TRY(state.fields.lock());
  return *guard;
}

bool is_busy(shell::AppContext& app) {
  auto neighbours = app.find<PetSurfaceNeighbours>();
  return neighbours && neighbours->busy();
}

bool left_button_down(shell::AppContext& app) {
  // The desktop's pointer answers on the UI thread, whichever thread asks (the drag watch runs elsewhere).
  auto state = app.platform().pointer->state();
  return state && state->left_down;
}

Status post_to_ui(shell::AppContext& app, std::function<void()> fn) {
  return app.platform().ui->post(std::move(fn));
}

std::stop_token runtime_stop(shell::AppContext& app) {
  auto* runtime = app.runtime();
  return runtime ? runtime->stop_token() : std::stop_token{};
}

// Window work belongs to the UI thread; a caller elsewhere (a capture task) has the whole operation run
// there and waits for its answer.
template <class F>
Result<json> on_ui_thread(shell::AppContext& app, F&& fn) {
  return platform::run_on_ui<json>(*app.platform().ui, std::function<Result<json>()>(std::forward<F>(fn)),
                                   "pet_surface_dispatch_failed", "pet_surface_dispatch_timeout",
                                   platform::kUiReplyBound, app.clock());
}

json length(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

Result<PetRect> handle_screen_rect(shell::AppContext& app, const PetPoint& handle) {
  const double s = TRY(pet_scale(app));
  const PetRect window = TRY(read_pet_window_rect(app));
  return PetRect{sat_i32(static_cast<std::int64_t>(window.x) + handle.x),
                 sat_i32(static_cast<std::int64_t>(window.y) + handle.y), round_to_u32(32 * s),
                 round_to_u32(56 * s)};
}

Status apply_pet_frameless_style(shell::AppContext& app) {
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  // The window is created undecorated and nothing of ours decorates it later; what can drift is its place
  // as a tool window without a taskbar entry.
  if (!windows->set_skip_taskbar(kPetLabel, true)) return fail("pet_window_style_failed");
  return core::ok();
}

}  // namespace

std::string_view pet_surface_mode_name(PetSurfaceMode mode) {
  switch (mode) {
    case PetSurfaceMode::normal:
      return "normal";
    case PetSurfaceMode::docked:
      return "docked";
    case PetSurfaceMode::menu:
      return "menu";
  }
  return "normal";
}

std::string_view pet_side_name(PetSide side) {
  return side == PetSide::right ? "right" : "left";
}

std::string_view pet_motion_kind_name(PetMotionKind kind) {
  switch (kind) {
    case PetMotionKind::dock:
      return "dock";
    case PetMotionKind::reveal:
      return "reveal";
    case PetMotionKind::menu_open:
      return "menu-open";
    case PetMotionKind::menu_close:
      return "menu-close";
  }
  return "dock";
}

std::string_view pet_motion_phase_name(PetMotionPhase phase) {
  return phase == PetMotionPhase::animate ? "animate" : "prepare";
}

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(kI32Min)) return static_cast<std::int32_t>(kI32Min);
  if (rounded >= static_cast<double>(kI32Max)) return static_cast<std::int32_t>(kI32Max);
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t canvas_margin_for_scale(double scale) {
  return round_to_u32(scale * kCanvasMarginLogical);
}

std::vector<platform::PhysicalRect> pet_window_region(const PetSurfaceFields& fields) {
  if (!fields.geometry) return {};
  const std::int64_t m = fields.geometry->canvas_margin;
  const std::int64_t w = fields.geometry->pet_width, h = fields.geometry->pet_height;
  auto rect = [](std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
    return platform::PhysicalRect{sat_i32(left), sat_i32(top), sat_u32(right - left), sat_u32(bottom - top)};
  };
  const auto figure = rect(m, m, m + w, m + h);
  const std::int64_t hw = std::max<std::int32_t>(round_to_i32(static_cast<double>(m) / 120.0 * 32), 0);
  const std::int64_t hh = std::max<std::int32_t>(round_to_i32(static_cast<double>(m) / 120.0 * 56), 0);
  const std::int64_t hx = fields.handle_position ? fields.handle_position->x : m;
  const std::int64_t hy = fields.handle_position ? fields.handle_position->y : m;
  const auto handle = rect(hx, hy, hx + hw, hy + hh);
  const auto& motion = fields.motion;
  if (motion && motion->kind == PetMotionKind::reveal)
    return motion->phase == PetMotionPhase::prepare ? std::vector<platform::PhysicalRect>{}
                                                    : std::vector<platform::PhysicalRect>{figure};
  if (fields.mode == PetSurfaceMode::menu) {
    const std::int64_t gx = fields.side == PetSide::right ? m : 0, gy = fields.below ? m : 0;
    return {rect(gx, gy, gx + w + m, gy + h + m)};
  }
  if (fields.mode == PetSurfaceMode::docked && !motion) return {handle};
  if (motion && fields.handle_position) return {figure, handle};
  return {figure};
}

PetPoint revealed_pet_position(const PetRect& r, const platform::PhysicalRect& a, PetSide side,
                               std::uint32_t inset) {
  const std::int64_t spare = std::max<std::int64_t>(static_cast<std::int64_t>(a.width) - r.width, 0);
  const std::int64_t candidate = side == PetSide::left ? sat_i32(static_cast<std::int64_t>(a.x) + inset)
                                                       : a.x + std::max<std::int64_t>(spare - inset, 0);
  const std::int64_t x = std::clamp<std::int64_t>(candidate, a.x, a.x + spare);
  const std::int64_t y_room = std::max<std::int64_t>(static_cast<std::int64_t>(a.height) - r.height, 0);
  const std::int64_t y = std::clamp<std::int64_t>(r.y, a.y, a.y + y_room);
  return {sat_i32(x), sat_i32(y)};
}

PetRect clamp_pet_rect_to_work_area(const PetRect& r, const platform::PhysicalRect& a, std::uint32_t inset) {
  auto axis = [inset](std::int64_t pos, std::int64_t size, std::int64_t origin, std::int64_t extent) {
    const std::int64_t i = std::min<std::int64_t>(std::max<std::int64_t>(extent - size, 0) / 2, inset);
    const std::int64_t low = std::min<std::int64_t>(origin + i, kI32Max);
    const std::int64_t high =
        low + std::max<std::int64_t>(std::max<std::int64_t>(extent - 2 * i, 0) - size, 0);
    return sat_i32(pos < low ? low : std::min(pos, high));
  };
  return {axis(r.x, r.width, a.x, a.width), axis(r.y, r.height, a.y, a.height), r.width, r.height};
}

json pet_surface_snapshot(const PetSurfaceFields& fields, double s, const PetRect& bounds) {
  const PetRect size = fields.restore_rect.value_or(bounds);
  json out = json::object();
  out["revision"] = fields.revision;
  out["mode"] = pet_surface_mode_name(fields.mode);
  out["side"] = pet_side_name(fields.side);
  out["petWidth"] = length(size.width / s);
  out["petHeight"] = length(size.height / s);
  out["below"] = fields.below;
  if (const auto& m = fields.motion) {
    auto offset = [s](std::int32_t a, std::int32_t b) {
      return length((static_cast<double>(a) - static_cast<double>(b)) / s);
    };
    json motion = json::object();
    motion["kind"] = pet_motion_kind_name(m->kind);
    motion["phase"] = pet_motion_phase_name(m->phase);
    motion["durationMs"] = m->duration_ms;
    motion["fromWidth"] = length(m->start.width / s);
    motion["fromHeight"] = length(m->start.height / s);
    motion["canvasWidth"] = length(m->canvas.width / s);
    motion["canvasHeight"] = length(m->canvas.height / s);
    motion["targetWidth"] = length(m->target.width / s);
    motion["targetHeight"] = length(m->target.height / s);
    motion["petStartX"] = offset(m->pet.x, m->start.x);
    motion["petStartY"] = offset(m->pet.y, m->start.y);
    motion["petCanvasX"] = offset(m->pet.x, m->canvas.x);
    motion["petCanvasY"] = offset(m->pet.y, m->canvas.y);
    motion["petTargetX"] = offset(m->pet.x, m->target.x);
    motion["petTargetY"] = offset(m->pet.y, m->target.y);
    motion["handleStartX"] = offset(m->handle.x, m->start.x);
    motion["handleStartY"] = offset(m->handle.y, m->start.y);
    motion["handleCanvasX"] = offset(m->handle.x, m->canvas.x);
    motion["handleCanvasY"] = offset(m->handle.y, m->canvas.y);
    motion["handleTargetX"] = offset(m->handle.x, m->target.x);
    motion["handleTargetY"] = offset(m->handle.y, m->target.y);
    auto slide = [s](double handle_size, double pet_size, double handle_pos, double pet_pos) {
      return length(((handle_size - pet_size) * 0.5 + (handle_pos - pet_pos)) / s);
    };
    motion["slideX"] = slide(m->handle.width, m->pet.width, m->handle.x, m->pet.x);
    motion["slideY"] = slide(m->handle.height, m->pet.height, m->handle.y, m->pet.y);
    out["motion"] = std::move(motion);
  } else {
    out["motion"] = nullptr;
  }
  if (fields.geometry) {
    const double margin = fields.geometry->canvas_margin / s;
    json layout = json::object();
    layout["petX"] = length(margin);
    layout["petY"] = length(margin);
    layout["handleX"] = length(fields.handle_position ? fields.handle_position->x / s : margin);
    layout["handleY"] = length(fields.handle_position ? fields.handle_position->y / s : margin);
    layout["menuX"] = length(fields.side == PetSide::right ? margin : margin - 120);
    layout["menuY"] = length(fields.below ? margin : margin - 120);
    out["layout"] = std::move(layout);
  } else {
    out["layout"] = nullptr;
  }
  return out;
}

Result<PetRect> read_pet_window_rect(shell::AppContext& app) {
  auto* windows = windows_of(app);
  return from_physical(TRY_OR(windows->outer_bounds(kPetLabel), "pet_position_read_failed"));
}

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

Status set_pet_window_bounds(shell::AppContext& app, const PetRect& r) {
  auto* windows = windows_of(app);
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  if (!windows->set_outer_position(kPetLabel, {r.x, r.y}) ||
      !windows->set_inner_size(kPetLabel, {r.width, r.height}))
    return fail("pet_surface_resize_failed");
  return core::ok();
}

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
    auto guard = TRY(state->fields.lock());
    guard->geometry = PetGeometry{width, height, margin};
    guard->last_native_position = PetPoint{window.x, window.y};
  }
  if (auto moved = set_pet_window_bounds(app, window); !moved) {
    auto guard = TRY_OR(state->fields.lock(), "pet_surface_lock_failed");
    *guard = backup;
    return moved;
  }
  TRY(publish_pet_surface(app, *state));
  return core::ok();
}

Status apply_pet_window_region(shell::AppContext& app, PetSurfaceState& state) {
  const PetSurfaceFields fields = TRY(copy_fields(state));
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
  if (!fields.restore_rect) bounds = TRY(read_pet_bounds(app));
  const double s = TRY(pet_scale(app));
  return pet_surface_snapshot(fields, s, bounds);
}

Result<json> publish_pet_surface(shell::AppContext& app, PetSurfaceState& state) {
  TRY(apply_pet_window_region(app, state));
  json snapshot = TRY(build_pet_surface_snapshot(app, state));
  if (!app.events().emit_checked(kPetSurfaceChanged, snapshot)) return fail("pet_surface_emit_failed");
  return snapshot;
}

Status ensure_pet_frame_guard(shell::AppContext& app) {
  if (!pet_window_exists(app)) return core::ok();
  return apply_pet_frameless_style(app);
}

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
    if (!fields.restore_rect) return publish_pet_surface(app, *state);
    PetRect r = *fields.restore_rect;
    const PetRect previous = TRY(read_pet_bounds(app));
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
      const PetRect window = grown(r, geometry->canvas_margin);
      {
        // Our own move, not the user's drag.
        auto guard = TRY(state->fields.lock());
        guard->last_native_position = PetPoint{window.x, window.y};
      }
      TRY(set_pet_window_bounds(app, window));
    } else {
      TRY(apply_motion_window_rect(app, r, previous));
    }
    {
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

Result<json> start_pet_motion(shell::AppContext& app, PetSurfaceState& state,
                              const PetMotionRequest& request) {
  const PetSurfaceFields backup = TRY(copy_fields(state));
  const auto geometry = TRY(copy_fields(state)).geometry;
  PetMotion motion = request;
  motion.phase = PetMotionPhase::prepare;
  if (geometry) {
    // The window keeps its size: one rectangle for start, canvas and target.
    const PetRect one = request.kind == PetMotionKind::reveal ? grown(request.pet, geometry->canvas_margin)
                                                              : TRY(read_pet_window_rect(app));
    motion.start = motion.canvas = motion.target = one;
  }
  std::uint64_t revision = 0;
  {
    auto guard = TRY(state.fields.lock());
    guard->revision += 1;
    guard->motion = motion;
    guard->motion_recorded_at = app.clock().now();
    revision = guard->revision;
  }
  if (request.kind == PetMotionKind::reveal && backup.geometry) {
    // Hidden behind an empty region, the window jumps once to its place around the revealed figure.
    Status moved = apply_pet_window_region(app, state);
    if (moved) {
      auto guard = state.fields.lock();
      if (guard)
        (*guard)->last_native_position = PetPoint{motion.canvas.x, motion.canvas.y};
      else
        moved = std::unexpected(guard.error());
    }
    if (moved) moved = set_pet_window_bounds(app, motion.canvas);
    if (!moved) {
      auto guard = TRY_OR(state.fields.lock(), "pet_surface_lock_failed");
      *guard = backup;
      guard.unlock();
      core::ignore_error(publish_pet_surface(app, state), "the failed move is the answer");
      return std::unexpected(moved.error());
    }
  }
  auto snapshot = publish_pet_surface(app, state);
  if (!snapshot) {
    core::ignore_error(relayout_pet_surface(app), "the failed publication is the answer");
    return snapshot;
  }
  spawn_pet_motion_watchdog(app, revision, PetMotionPhase::prepare);
  core::log::debug(kLogModule)
      .kv("target", "pet_surface")
      .kv("action", "motion_prepare")
      .kv("kind", pet_motion_kind_name(motion.kind))
      .kv("revision", revision);
  return snapshot;
}

Result<json> advance_pet_surface_transition(shell::AppContext& app, PetSurfaceState& state,
                                            std::uint64_t revision, std::string_view phase_name) {
  PetMotionPhase phase;
  if (phase_name == "prepare")
    phase = PetMotionPhase::prepare;
  else if (phase_name == "animate")
    phase = PetMotionPhase::animate;
  else
    return fail("pet_motion_phase_invalid");
  PetMotion motion;
  {
    auto guard = TRY(state.fields.lock());
    if (guard->revision != revision || !guard->motion || guard->motion->phase != phase) {
      guard.unlock();
      return build_pet_surface_snapshot(app, state);
    }
    motion = *guard->motion;
  }
  if (is_busy(app)) return relayout_pet_surface(app);
  if (phase == PetMotionPhase::animate) return finish_pet_motion(app, state, revision);
  const PetRect previous = TRY(read_pet_bounds(app));
  TRY(apply_motion_window_rect(app, motion.canvas, previous));
  {
    auto guard = TRY(state.fields.lock());
    if (guard->revision == revision) {
      motion.phase = PetMotionPhase::animate;
      guard->motion = motion;
    }
  }
  json snapshot = TRY(publish_pet_surface(app, state));
  spawn_pet_motion_watchdog(app, revision, PetMotionPhase::animate);
  return snapshot;
}

Result<json> finish_pet_motion(shell::AppContext& app, PetSurfaceState& state, std::uint64_t revision) {
  return on_ui_thread(app, [&app, &state, revision]() -> Result<json> {
    PetMotion motion;
    std::optional<core::MonoTime> recorded;
    {
      auto guard = TRY(state.fields.lock());
      if (guard->revision != revision || !guard->motion) {
        guard.unlock();
        return publish_pet_surface(app, state);
      }
      motion = *guard->motion;
      recorded = guard->motion_recorded_at;
    }
    const PetRect previous = TRY(read_pet_bounds(app));
    TRY(apply_motion_window_rect(app, motion.target, previous));
    {
      auto guard = TRY(state.fields.lock());
      if (guard->revision == revision) {
        guard->motion.reset();
        guard->motion_recorded_at.reset();
        switch (motion.kind) {
          case PetMotionKind::dock:
            guard->mode = PetSurfaceMode::docked;
            break;
          case PetMotionKind::reveal:
          case PetMotionKind::menu_close:
            guard->mode = PetSurfaceMode::normal;
            guard->restore_rect.reset();
            break;
          case PetMotionKind::menu_open:
            break;
        }
      }
    }
    const auto elapsed =
        recorded
            ? std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - *recorded).count()
            : 0;
    core::log::info(kLogModule)
        .kv("target", "pet_surface")
        .kv("action", "motion_complete")
        .kv("kind", pet_motion_kind_name(motion.kind))
        .kv("revision", revision)
        .kv("duration_ms", motion.duration_ms)
        .kv("elapsed_ms", static_cast<std::int64_t>(std::max<std::int64_t>(elapsed, 0)));
    return publish_pet_surface(app, state);
  });
}

void spawn_pet_motion_watchdog(shell::AppContext& app, std::uint64_t revision, PetMotionPhase phase) {
  // The deadline counts from the publication, not from whenever the task gets to run.
  const auto deadline = app.clock().now() + kMotionWatchdogDelay;
  app.spawn([&app, deadline, revision, phase] {
    if (!app.clock().sleep_until(deadline, runtime_stop(app))) return;
    core::ignore_error(post_to_ui(app, [&app, revision, phase] { expire_pet_motion(app, revision, phase); }),
                       "no event loop left: nothing to expire");
  });
}

void expire_pet_motion(shell::AppContext& app, std::uint64_t revision, PetMotionPhase phase) {
  auto state = app.find<PetSurfaceState>();
  if (!state) return;
  {
    auto guard = state->fields.lock();
    if (!guard) return;
    const auto& fields = **guard;
    if (fields.revision != revision || !fields.motion || fields.motion->phase != phase) return;
  }
  if (!pet_window_exists(app)) return;
  core::log::warn(kLogModule)
      .kv("target", "pet_surface")
      .kv("action", "motion_timeout")
      .kv("phase", pet_motion_phase_name(phase))
      .kv("revision", revision);
  if (auto finished = finish_pet_motion(app, *state, revision); !finished) {
    core::log::error(kLogModule)
        .kv("target", "pet_surface")
        .kv("action", "motion_recovery")
        .kv("code", finished.error());
    core::ignore_error(relayout_pet_surface(app), "the failed recovery is logged above");
  }
}

namespace {

void watch_pet_drag_release(shell::AppContext& app, std::uint64_t revision) {
  const auto start = app.clock().now();
  app.spawn([&app, start, revision] {
    for (int check = 1; check <= kDragWatchChecks; ++check) {
      if (!app.clock().sleep_until(start + check * kDragWatchInterval, runtime_stop(app))) return;
      auto state = app.find<PetSurfaceState>();
      if (!state) return;
      {
        auto guard = state->fields.lock();
        if (!guard || (*guard)->revision != revision) return;
      }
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
    if (fields.restore_rect) return;
    fields.revision += 1;
    revision = fields.revision;
  }
  watch_pet_drag_release(app, revision);
}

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
  const std::int64_t hy =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(b.y) + b.height / 2 - hh / 2, a.y,
                               a.y + std::max<std::int64_t>(std::int64_t{a.height} - hh, 0));
  const PetRect handle{sat_i32(hx), sat_i32(hy), hw, hh};
  {
    auto guard = state->fields.lock();
    if (!guard) return log_dock_failure(guard.error());
    auto& fields = **guard;
    if (fields.revision != revision || fields.restore_rect) return;
    const std::int64_t m = fields.geometry ? fields.geometry->canvas_margin : 0;
    fields.restore_rect = b;
    fields.mode = PetSurfaceMode::normal;
    fields.side = side;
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

Result<json> reveal_pet(shell::AppContext& app, PetSurfaceState& state) {
  if (is_busy(app)) return fail("pet_surface_busy");
  const PetSurfaceFields fields = TRY(copy_fields(state));
  if (fields.motion || fields.mode != PetSurfaceMode::docked || !fields.restore_rect)
    return build_pet_surface_snapshot(app, state);
  const PetRect handle = fields.handle_position && fields.geometry
                             ? TRY(handle_screen_rect(app, *fields.handle_position))
                             : TRY(read_pet_bounds(app));
  const auto monitor = TRY(pet_monitor(app));
  const PetRect restore = *fields.restore_rect;
  const auto p =
      revealed_pet_position(restore, monitor.work_area, fields.side, round_to_u32(64 * monitor.scale_factor));
  const PetRect r{p.x, p.y, restore.width, restore.height};
  PetMotionRequest request;
  request.kind = PetMotionKind::reveal;
  request.start = handle;
  request.canvas = union_of(handle, r);
  request.target = r;
  request.pet = r;
  request.handle = handle;
  request.duration_ms = kRevealDurationMs;
  return start_pet_motion(app, state, request);
}

Result<json> set_pet_hover_menu(shell::AppContext& app, PetSurfaceState& state, bool open, bool animate) {
  if (is_busy(app)) return fail("pet_surface_busy");
  const PetSurfaceFields fields = TRY(copy_fields(state));
  if (!open) {
    if (fields.mode != PetSurfaceMode::menu) return build_pet_surface_snapshot(app, state);
    if (!animate) return relayout_pet_surface(app);
    if (fields.motion && fields.motion->kind == PetMotionKind::menu_close)
      return build_pet_surface_snapshot(app, state);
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
  if (fields.motion && fields.motion->kind == PetMotionKind::menu_close) {
    {
      auto guard = TRY(state.fields.lock());
      guard->revision += 1;
      guard->motion.reset();
      guard->motion_recorded_at.reset();
    }
    return publish_pet_surface(app, state);
  }
  if (fields.restore_rect) return build_pet_surface_snapshot(app, state);
  const PetRect b = TRY(read_pet_bounds(app));
  const auto monitor = TRY(pet_monitor(app));
  const auto& a = monitor.work_area;
  const std::int64_t k = round_to_u32(120 * monitor.scale_factor);
  if (left_button_down(app)) return build_pet_surface_snapshot(app, state);
  const bool right = b.x - k < a.x;
  const bool below = b.y - k < a.y;
  const std::int64_t ax = a.x, ay = a.y, aw = a.width, ah = a.height, bw = b.width, bh = b.height;
  const bool no_room = b.y < ay || b.x < ax || aw < k + bw || ah < k + bh || ax + aw < b.x + bw ||
                       ay + ah < b.y + bh || (right && ax + aw < b.x + k + bw) ||
                       (below && ay + ah < b.y + k + bh);
  if (no_room) return build_pet_surface_snapshot(app, state);
  const std::int64_t x =
      std::clamp<std::int64_t>(b.x - (right ? 0 : k), ax, ax + std::max<std::int64_t>(aw - (k + bw), 0));
  const std::int64_t y =
      std::clamp<std::int64_t>(b.y - (below ? 0 : k), ay, ay + std::max<std::int64_t>(ah - (k + bh), 0));
  const PetRect area{sat_i32(x), sat_i32(y), sat_u32(k + bw), sat_u32(k + bh)};
  {
    auto guard = TRY(state.fields.lock());
    guard->below = below;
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

std::uint32_t pet_preset_side(std::string_view preset, double scale) {
  const double logical = preset == "small" ? 120 : preset == "large" ? 190 : 150;
  return round_to_u32(logical * scale);
}

Result<PetRect> apply_startup_pet_size(shell::AppContext& app, std::string_view preset) {
  const PetRect old = TRY(read_pet_geometry(app));
  const auto monitor = TRY(pet_or_primary_monitor(app));
  const std::uint32_t side = pet_preset_side(preset, monitor.scale_factor);
  const auto& mb = monitor.bounds;
  auto axis = [side](std::int64_t pos, std::int64_t origin, std::int64_t extent) {
    return sat_i32(std::clamp<std::int64_t>(pos, origin, origin + std::max<std::int64_t>(extent - side, 0)));
  };
  if (apply_pet_surface_bounds(app, side, side, axis(old.x, mb.x, mb.width), axis(old.y, mb.y, mb.height)))
    return old;
  if (!apply_pet_surface_bounds(app, old.width, old.height, old.x, old.y))
    core::log::error(core::log::Target())
        .kv("target", "pet_size")
        .kv("action", "rollback")
        .kv("status", "error")
        .kv("code", "window_restore_failed");
  return fail("pet_position_failed");
}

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

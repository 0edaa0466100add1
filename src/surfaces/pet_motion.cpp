// Animated transitions of the pet surface: starting, advancing and finishing a motion, and the watchdog
// that ends one the page never finishes.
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

// Records the motion in its prepare phase under a new revision and publishes it. The page then
// answers through advance_pet_surface_transition, once for prepare and once for animate, with that
// same revision.
Result<json> start_pet_motion(shell::AppContext& app, PetSurfaceState& state,
                              const PetMotionRequest& request) {
  // Kept whole, so that a reveal whose window move fails can put back every field.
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
    // Revision, motion and start time change under one lock, so no reader sees a new revision with
    // the old motion.
    auto guard = TRY(state.fields.lock());
    guard->revision += 1;
    guard->motion = motion;
    guard->motion_recorded_at = app.clock().now();
    revision = guard->revision;
  }
  // The order matters: the region is emptied first so the jump is not seen, then the new position
  // is recorded so that on_pet_window_moved does not take the jump for a drag, and only then does
  // the window move.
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
      // The backup brings back the old revision too. Nothing has been published under the new one
      // at this point.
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

// Takes the page's report that it is done with a phase. After prepare the window gets its canvas
// rectangle and the motion goes on to animate; after animate the motion is finished.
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
    // A late or repeated report is no error: it changes nothing and is answered with the present
    // state.
    if (guard->revision != revision || !guard->motion || guard->motion->phase != phase) {
      guard.unlock();
      return build_pet_surface_snapshot(app, state);
    }
    motion = *guard->motion;
  }
  if (is_busy(app)) return relayout_pet_surface(app);
  if (phase == PetMotionPhase::animate) return finish_pet_motion(app, state, revision);
  const PetRect previous = TRY(read_pet_bounds(app));
  // The window has its canvas before the animate phase is published, so the page does not start to
  // animate in the old rectangle.
  TRY(apply_motion_window_rect(app, motion.canvas, previous));
  {
    auto guard = TRY(state.fields.lock());
    // The lock was free while the window changed. A newer revision must not be overwritten with
    // this motion.
    if (guard->revision == revision) {
      motion.phase = PetMotionPhase::animate;
      guard->motion = motion;
    }
  }
  json snapshot = TRY(publish_pet_surface(app, state));
  // The revision is the same in both phases, so this watchdog differs from the first by its phase
  // alone.
  spawn_pet_motion_watchdog(app, revision, PetMotionPhase::animate);
  return snapshot;
}

// Called for the page's last report and by expire_pet_motion, so either may come second. The one
// that finds the motion gone or replaced only publishes the current state.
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
    // The window takes its target rectangle while the motion is still recorded. If that fails, the
    // fields stay as they were and the caller gets the error.
    TRY(apply_motion_window_rect(app, motion.target, previous));
    {
      auto guard = TRY(state.fields.lock());
      if (guard->revision == revision) {
        guard->motion.reset();
        guard->motion_recorded_at.reset();
        // A dock keeps restore_rect, which still describes the full figure. Reveal and menu close
        // drop it, and from then on moves count as drags again. Opening the menu leaves the mode
        // as it is.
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
    // A missing start time counts as 0 elapsed milliseconds.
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

// No watchdog is cancelled: each wakes at its deadline and leaves it to expire_pet_motion to see
// whether its revision and phase still hold. The state is looked up again then, not held through
// the sleep.
void spawn_pet_motion_watchdog(shell::AppContext& app, std::uint64_t revision, PetMotionPhase phase) {
  // The deadline counts from the publication, not from whenever the task gets to run.
  const auto deadline = app.clock().now() + kMotionWatchdogDelay;
  // It sleeps, so it waits on the blocking pool: a fixed worker held here is one the timers lack.
  app.spawn_blocking([&app, deadline, revision, phase] {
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
    // A prepare watchdog that wakes after the page has gone on to animate stops here, as does one
    // whose motion has finished or been replaced.
    if (fields.revision != revision || !fields.motion || fields.motion->phase != phase) return;
  }
  if (!pet_window_exists(app)) return;
  core::log::warn(kLogModule)
      .kv("target", "pet_surface")
      .kv("action", "motion_timeout")
      .kv("phase", pet_motion_phase_name(phase))
      .kv("revision", revision);
  // Goes straight to the target rectangle and the final mode, even when the motion was still in
  // prepare.
  if (auto finished = finish_pet_motion(app, *state, revision); !finished) {
    core::log::error(kLogModule)
        .kv("target", "pet_surface")
        .kv("action", "motion_recovery")
        .kv("code", finished.error());
    core::ignore_error(relayout_pet_surface(app), "the failed recovery is logged above");
  }
}

}  // namespace tavolet::surfaces

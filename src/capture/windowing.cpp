/*
 * Takes a capture session from its start to its teardown: hide the program's own windows if the
 * settings say so, freeze the monitors, lay an overlay over each, and turn the chosen overlay into
 * the editor. The session sits in CaptureState behind a lock, while slow window work runs outside
 * it, so steps carry the session's id and check that it is still current. The pages report back
 * through capture_overlay_ready, and the last report shows the overlays. Whoever moves the session
 * out of the state owns it and hands it to end_taken, which happens once per session.
 */
#include "capture/windowing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/capture_pool.h"
#include "capture/editor_session.h"
#include "capture/step_log.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "core/task_runtime.h"
#include "core/uuid.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/settings.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/window_ops.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using platform::kPetLabel;
using platform::kWorkbenchLabel;

namespace {

constexpr std::string_view kInvalidSession = "invalid_capture_session";
constexpr std::string_view kPinPrefix = "pin-";

std::int64_t elapsed_ms(const core::Clock& clock, core::MonoTime since) {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count(), 0);
}

std::stop_token runtime_stop(shell::AppContext& app) {
  auto* runtime = app.runtime();
  return runtime ? runtime->stop_token() : std::stop_token{};
}

platform::WindowHost& windows(shell::AppContext& app) {
  return *app.platform().windows;
}

// Ends a taken session: the teardown, then the tearing-down mark goes.
void end_taken(shell::AppContext& app, std::optional<TakenSession> taken) {
  // Callers pass on whatever take_capture_session gave them; empty means there was nothing to
  // take, or that another path has the session and its teardown.
  if (!taken) return;
  teardown_capture(app, std::move(taken->session));
  taken->tearing_down.clear();
}

// The committing step of showing the overlays or entering the editor: marked under the lock, the window work
// done without it (the UI thread may itself be waiting for the lock to answer whether a capture runs), then
// the mark is cleared. An end asked for meanwhile is carried out here.
Status begin_commit(CaptureState& state, const std::string& id, CapturePhase phase) {
  auto guard = TRY(state.session.lock());
  auto& session = *guard;
  // The phase must be the one the caller expects, and a second step cannot begin while one is
  // under way, so one step at a time does window work for the session.
  if (!session || session->id != id || session->phase != phase || session->committing)
    return fail(std::string(kInvalidSession));
  session->committing = true;
  return ok();
}

struct CommitEnd {
  bool current = false;               // the session is still there and no end was asked for
  std::optional<TakenSession> ended;  // the end asked for during the step
};
// Has three outcomes. A session that is gone or replaced gives neither current nor ended; one left
// alone gives current; one whose end was asked for during the step is moved out here, and the
// caller must pass it to end_taken.
CommitEnd end_commit(CaptureState& state, const std::string& id) {
  CommitEnd out;
  auto guard = state.session.lock();
  if (!guard) return out;
  auto& session = **guard;
  if (!session || session->id != id) return out;
  session->committing = false;
  if (!session->end_requested) {
    out.current = true;
    return out;
  }
  TakenSession taken{std::move(*session), {}};
  session.reset();
  // Raised while the lock is still held, so that nobody can see the session gone without also
  // seeing that its teardown is still to come.
  state.tearing_down.store(true);
  taken.tearing_down = FlagHandle(&state, &CaptureState::tearing_down);
  // Wakes pages waiting in wait_for_overlay_context, which then find their session gone instead of
  // sleeping on to their deadline.
  state.changes.notify_all();
  out.ended = std::move(taken);
  return out;
}

Status hide_capture_result_window(shell::AppContext& app) {
  // The saved result is dropped even when its window does not exist, and the lock is released with
  // this block, before the window is touched.
  if (auto result = app.find<CaptureResultState>()) {
    auto guard = TRY(result->fields.lock());
    ++guard->revision;
    guard->saved.reset();
  }
  if (windows(app).has_window(platform::kCaptureResultLabel))
    TRY_OR(windows(app).hide(platform::kCaptureResultLabel), "capture_result_hide_failed");
  return ok();
}

Status hide_primary_surfaces(shell::AppContext& app) {
  TRY(surfaces::hide_workbench(app));
  if (!windows(app).has_window(kPetLabel)) return fail("pet_window_not_found");
  if (auto hidden = windows(app).hide(kPetLabel); !hidden)
    return fail("pet_hide_failed", hidden.error().text());
  step_log(core::log::debug(kWindowingModule), "hide_primary_surfaces", "success");
  return ok();
}

// Goes on past a pin that cannot be shown, so one failure does not keep the others hidden. A pin
// closed in the meantime is skipped.
void restore_hidden_pins(shell::AppContext& app, const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    if (!windows(app).has_window(label)) continue;
    if (auto shown = windows(app).show(label); !shown)
      step_log(core::log::error(kWindowingModule), "rollback_pin_hide", "error")
          .kv("label", label)
          .kv("detail", shown.error());
  }
}

// All or nothing: when one pin refuses to hide, those hidden before it are shown again here,
// because the session has not recorded them yet and its teardown would not know of them.
Result<std::vector<std::string>> hide_pin_windows(shell::AppContext& app) {
  std::vector<std::string> hidden;
  for (const auto& label : windows(app).labels()) {
    if (!label.starts_with(kPinPrefix)) continue;
    auto visible = windows(app).is_visible(label);
    // Pins already hidden, or whose state cannot be read, stay off the list, so the teardown does
    // not put up a pin that was not on the screen before.
    if (!visible || !*visible) continue;
    if (auto done = windows(app).hide(label); !done) {
      restore_hidden_pins(app, hidden);
      return fail("pin_window_hide_failed", done.error().text());
    }
    hidden.push_back(label);
  }
  step_log(core::log::debug(kWindowingModule), "hide_pins", "success").kv("count", hidden.size());
  return hidden;
}

// The pet stands at its final place before the screen is frozen.
Status settle_pet(shell::AppContext& app) {
  auto pet = app.find<surfaces::PetSurfaceState>();
  if (!pet) return ok();
  auto guard = pet->fields.lock();
  // A missing pet state or a failed lock does not stop the capture; the pet is then frozen
  // wherever it stands.
  if (!guard) return ok();
  const auto mode = (*guard)->mode;
  const bool moving = (*guard)->motion.has_value();
  const auto revision = (*guard)->revision;
  // The values are copied out and the lock released before the surface calls below, so this
  // function does not hold it across window work.
  guard->unlock();
  if (mode == surfaces::PetSurfaceMode::menu) {
    TRY(surfaces::relayout_pet_surface(app));
  } else if (moving) {
    if (!windows(app).has_window(kPetLabel)) return fail("pet_window_not_found");
    TRY(surfaces::finish_pet_motion(app, *pet, revision));
  }
  return ok();
}

bool keep_windows_visible(shell::AppContext& app) {
  auto settings = app.find<settings::SettingsState>();
  auto loaded = settings ? settings::load_capture_settings(*settings)
                         : Result<settings::CaptureSettings>(fail("capture_settings_lock_failed"));
  if (loaded) return loaded->keep_windows_visible;
  core::log::error("settings")
      .kv("target", "capture_settings")
      .kv("action", "load")
      .kv("status", "error")
      .kv("code", loaded.error())
      .kv("fallback", "default");
  // Settings that cannot be read count as keeping the windows visible, so the capture goes on and
  // leaves the pet, the workbench and the pins alone.
  return true;
}

void release_reservation(CapturePoolState& pool, const std::vector<std::string>& labels,
                         const std::string& id) {
  auto guard = pool.entries.lock();
  if (!guard) return;
  for (const auto& label : labels) {
    auto it = (*guard)->find(label);
    // Both the binding and the session are checked, so an entry that another session holds by now
    // is not set free under it.
    if (it != (*guard)->end() && it->second.binding == PoolBinding::bound && it->second.session_id == id) {
      it->second.binding = PoolBinding::idle;
      it->second.session_id.clear();
    }
  }
}

void log_destroy_error(const std::string& label, const core::Error& error) {
  step_log(core::log::error(kWindowingModule), "destroy_overlay", "error")
      .kv("label", label)
      .kv("detail", error);
}

// Failures are only logged, so that the caller still returns the error that made it roll back.
void destroy_created(shell::AppContext& app, const std::vector<std::string>& labels) {
  for (const auto& label : labels)
    if (windows(app).has_window(label))
      if (auto destroyed = windows(app).destroy_window(label); !destroyed)
        log_destroy_error(label, destroyed.error());
}

// There is no rollback here: a failure half way leaves some windows moved and told of the session,
// and ensure_capture_overlays answers by discarding the pooled windows and making new ones.
Status pooled_path(shell::AppContext& app, CaptureState& state, const std::string& id,
                   const std::vector<CaptureMonitor>& monitors, core::MonoTime started) {
  for (const auto& monitor : monitors) {
    // Asked again for each monitor, since the session can be ended from another thread between two
    // windows.
    if (!is_capture_session_current(state, id)) return fail(std::string(kInvalidSession));
    const auto& label = monitor.overlay_label;
    if (!windows(app).has_window(label)) return fail("capture_window_not_found");
    TRY_OR(windows(app).set_outer_position(label, {monitor.x, monitor.y}), "capture_window_position_failed");
    TRY_OR(windows(app).set_inner_size(label, {monitor.width, monitor.height}), "capture_window_size_failed");
    // Sent last, so the page begins its work in a window that already has its monitor's place and
    // size.
    TRY_OR(app.events().emit_to_checked(label, kCaptureSessionStartEvent, capture_session_event(id)),
           "capture_pool_notify_failed");
  }
  step_log(core::log::info(kWindowingModule), "reuse_overlays", "hit")
      .kv("session_id", id)
      .kv("count", monitors.size())
      .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  return ok();
}

// Unlike the pooled path, this one cleans up after itself: each way out with an error destroys the
// windows made so far, as there is no further fallback behind it.
Status creating_path(shell::AppContext& app, CaptureState& state, const std::string& id,
                     const std::vector<CaptureMonitor>& monitors, core::MonoTime started) {
  std::vector<std::string> created;
  for (const auto& monitor : monitors) {
    const auto& label = monitor.overlay_label;
    if (!is_capture_session_current(state, id)) {
      destroy_created(app, created);
      return fail(std::string(kInvalidSession));
    }
    step_log(core::log::info(kWindowingModule), "create_overlay", "start")
        .kv("session_id", id)
        .kv("label", label);
    if (auto made = create_capture_overlay_window(app, label, std::nullopt); !made) {
      destroy_created(app, created);
      return fail("capture_window_create_failed", made.error().text());
    }
    created.push_back(label);
    step_log(core::log::info(kWindowingModule), "create_overlay", "created")
        .kv("session_id", id)
        .kv("label", label)
        .kv("elapsed_ms", elapsed_ms(app.clock(), started));
    // Creating a window takes time, and the session may have ended during it. A teardown that ran
    // meanwhile skipped this label because no window had it yet, so the window would stay behind
    // if it were not destroyed here.
    if (!is_capture_session_current(state, id)) {
      destroy_created(app, created);
      return fail(std::string(kInvalidSession));
    }
    if (auto placed = windows(app).set_outer_position(label, {monitor.x, monitor.y}); !placed) {
      destroy_created(app, created);
      return fail("capture_window_position_failed", placed.error().text());
    }
    if (auto sized = windows(app).set_inner_size(label, {monitor.width, monitor.height}); !sized) {
      destroy_created(app, created);
      return fail("capture_window_size_failed", sized.error().text());
    }
  }
  // The windows are placed but not shown; that waits until the pages have reported and
  // show_frozen_overlays runs.
  step_log(core::log::info(kWindowingModule), "create_overlays", "hidden_ready")
      .kv("count", monitors.size())
      .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  return ok();
}

// Each overlay window is offered its frame as it will first show it, to stand on the screen from the map
// until the page's first paint, on every show (a pooled window would otherwise put up the frame of the
// capture before); the session keeps no pixels for it. A window that cannot take it in time (or at all)
// shows the desktop it covers until its page's first paint.
void hand_over_backdrops(shell::AppContext& app, CaptureState& state, const std::string& id) {
  // Filled under the session's lock and worked through after its release, because making and
  // setting a backdrop per window would hold up everyone who asks about the session.
  std::vector<std::pair<std::string, std::shared_ptr<const core::RgbaImage>>> handed;
  bool dimmed = true;
  {
    auto guard = state.session.lock();
    if (!guard) return;
    auto& session = **guard;
    if (!session || session->id != id) return;
    dimmed = session->mode != CaptureMode::screen;
    for (auto& frame : session->frozen_frames) {
      auto monitor = std::find_if(session->monitors.begin(), session->monitors.end(),
                                  [&](const CaptureMonitor& m) { return m.monitor_id == frame.monitor_id; });
      if (monitor != session->monitors.end() && frame.pixels && !monitor->overlay_label.empty())
        handed.emplace_back(monitor->overlay_label, frame.pixels);
      // Cleared for frames without a matching overlay too, so the session lets go of all its raw
      // pixels here. The encoded images stay for get_capture_snapshot.
      frame.pixels = nullptr;
    }
  }
  const auto started = app.clock().now();
  for (auto& [label, pixels] : handed) {
    bool made = false;
    // The picture is built only if the window host calls this function. When it succeeds without
    // calling it, made stays false and the log says not_needed.
    auto done = windows(app).set_backdrop(label, [&] {
      made = true;
      return overlay_backdrop(*pixels, dimmed);
    });
    pixels = nullptr;  // back to the grabber
    if (!done)
      step_log(core::log::warn(kWindowingModule), "set_overlay_backdrop", "error")
          .kv("session_id", id)
          .kv("label", label)
          .kv("detail", done.error());
    else
      step_log(core::log::info(kWindowingModule), "set_overlay_backdrop", made ? "success" : "not_needed")
          .kv("session_id", id)
          .kv("label", label)
          .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  }
}

// Steps of the start once the session exists; any failure tears it down.
Status prepare_session(shell::AppContext& app, CaptureState& state, const std::string& id,
                       std::vector<CaptureMonitor> monitors, CaptureMode mode, core::MonoTime started) {
  TRY(settle_pet(app));
  const bool keep_visible = keep_windows_visible(app);
  // When windows are hidden, the grab is told to allow them time to leave the screen; when they
  // stay, there is nothing to wait for.
  const auto settle_delay = keep_visible
                                ? core::MonoClock::duration::zero()
                                : std::chrono::duration_cast<core::MonoClock::duration>(kSettleDelay);
  const auto hiding_started = app.clock().now();
  bool pet_visible = false, workbench_visible = false;
  // Visibility is asked for only when the windows are about to be hidden. Otherwise both flags
  // stay false, and the teardown does not show or focus windows that were never touched.
  if (!keep_visible) {
    if (!windows(app).has_window(kPetLabel)) return fail("pet_window_not_found");
    auto visible = windows(app).is_visible(kPetLabel);
    if (!visible) return fail("pet_visibility_failed", visible.error().text());
    pet_visible = *visible;
    if (windows(app).has_window(kWorkbenchLabel))
      workbench_visible =
          TRY_OR(surfaces::is_window_visible_passive(app, kWorkbenchLabel), "quick_ai_visibility_failed");
  }
  // Recorded before anything is hidden: if a later step fails, the teardown restores the pet and
  // the workbench from these two marks.
  TRY(record_pet_visibility(state, id, pet_visible));
  TRY(record_workbench_visibility(state, id, workbench_visible));
  // The result window and the health reminder are hidden whatever the setting says, so they do not
  // end up in the frozen picture.
  TRY(hide_capture_result_window(app));
  if (windows(app).has_window(platform::kHealthReminderLabel))
    TRY_OR(surfaces::hide_window_passive(app, platform::kHealthReminderLabel), "health_reminder_hide_failed");
  if (!keep_visible) {
    TRY(hide_primary_surfaces(app));
    auto pins = TRY(hide_pin_windows(app));
    // The pins are hidden by now, but the session does not know it. If that cannot be recorded,
    // the teardown would not bring them back, so it is done here.
    if (auto recorded = record_hidden_pins(state, id, pins); !recorded) {
      restore_hidden_pins(app, pins);
      return fail(recorded.error());
    }
  }
  step_log(core::log::info(kWindowingModule), "hide_capture_surfaces", "success")
      .kv("session_id", id)
      .kv("keep_windows_visible", keep_visible)
      .kv("elapsed_ms", elapsed_ms(app.clock(), hiding_started));
  auto requests = TRY(check_capture_pixel_budget(id, monitors));
  const auto compose_started = app.clock().now();
  // While this mark stands, wait_for_overlay_context keeps the pages waiting and
  // capture_overlay_ready turns their reports away, so overlays that load quickly cannot get ahead
  // of the snapshots.
  auto starting = TRY(mark_capture_starting(state, id));
  // Set going before the overlays are made, so the deadline also covers pages that never load.
  watch_overlay_readiness(app, id);
  auto [reply, composed] = core::make_one_shot<Status>(app.clock_ptr());
  ComposeInput input{id, std::move(requests), monitors, settle_delay, compose_started, mode};
  // The snapshots are composed on another thread while this one prepares the overlay windows, so
  // the user waits for the longer of the two rather than for their sum.
  app.spawn_blocking([&app, input = std::move(input),
                      reply = std::make_shared<core::Reply<Status>>(std::move(reply))]() mutable {
    reply->send(compose_capture_snapshots(app, std::move(input)));
  });
  auto bound = ensure_capture_overlays(app, id, monitors, started);
  // Waited for even when the overlays failed, so the starting mark is not cleared while the
  // snapshots are still being made. The outer result tells whether a reply came at all, the inner
  // one how the capture went.
  auto result = composed.wait();
  // Beside the pages' own work, which takes longer: the pictures are in place before the pages report.
  if (result && *result && bound) {
    auto [handed, handing] = core::make_one_shot<void>(app.clock_ptr());
    {
      // In place before the starting mark is cleared below: pages are let through only after that,
      // so show_frozen_overlays finds this hand-over when the last of them reports.
      std::lock_guard lock(state.backdrops_mutex);
      state.backdrops_session = id;
      state.backdrops_handed = std::make_shared<core::OneShot<void>>(std::move(handing));
    }
    app.spawn_blocking([&app, id, handed = std::make_shared<core::Reply<void>>(std::move(handed))] {
      if (auto state = app.find<CaptureState>()) hand_over_backdrops(app, *state, id);
      // Sent even if the state was not found, so that a waiter is released at once instead of
      // sitting out its limit.
      handed->send();
    });
  }
  clear_capture_starting(starting);
  if (!result) return fail("screen_capture_failed", result.error().text());
  TRY(*result);
  TRY(bound);
  return ok();
}

}  // namespace

// Gives true when the windows of the pool were bound and monitors carries their labels, and false
// when the pool could not serve, with monitors unchanged; false is no error, as windows are then
// created. An error means that the session has already been ended here.
Result<bool> bind_pooled_overlays(shell::AppContext& app, CaptureState& state, const std::string& id,
                                  std::vector<CaptureMonitor>& monitors) {
  auto pool = app.find<CapturePoolState>();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < monitors.size(); ++i) labels.push_back(pooled_label(i));
  // The pool serves all monitors or none. With three monitors and two pooled windows, three new
  // windows are made, so the later steps never deal with a mixed set.
  const bool all_exist = std::all_of(
      labels.begin(), labels.end(), [&](const std::string& label) { return windows(app).has_window(label); });
  if (!pool || !all_exist || !reserve_pooled_windows(*pool, labels, id)) {
    step_log(core::log::info(kWindowingModule), "reuse_overlays", "cold").kv("session_id", id);
    return false;
  }
  // Changed in a copy, so the caller's labels stay as they were until the session has accepted the
  // new ones.
  auto pooled = monitors;
  for (std::size_t i = 0; i < pooled.size(); ++i) pooled[i].overlay_label = labels[i];
  if (auto recorded = set_capture_overlay_labels(state, id, pooled); !recorded) {
    // The windows never heard of the session: back to the pool at once, and the session goes too, so that
    // nothing stays reserved or active with no deadline to end it.
    release_reservation(*pool, labels, id);
    end_taken(app, take_capture_session(state, id, false));
    return fail(recorded.error());
  }
  monitors = std::move(pooled);
  return true;
}

Status ensure_capture_overlays(shell::AppContext& app, const std::string& id,
                               std::vector<CaptureMonitor>& monitors, core::MonoTime started) {
  auto state = app.find<CaptureState>();
  if (!state) return fail("capture_state_poisoned");
  const bool pooled = std::all_of(monitors.begin(), monitors.end(), [](const CaptureMonitor& m) {
    return m.overlay_label.starts_with(kPooledLabelPrefix);
  });
  if (pooled) {
    // The reason for a failure is not passed on: whatever went wrong with the pooled windows, new
    // ones are tried next.
    if (pooled_path(app, *state, id, monitors, started)) return ok();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      discard_pool_window(app, monitors[i].overlay_label, id);
      // The session's id makes the label its own and the index tells its monitors apart: the
      // second monitor of session abc gets the prefix followed by abc-1.
      monitors[i].overlay_label = std::string(kOverlayLabelPrefix) + id + "-" + std::to_string(i);
    }
    // Recorded before the windows exist, so that a page can be matched to its monitor from its
    // first call and a teardown knows which labels to clear.
    TRY(set_capture_overlay_labels(*state, id, monitors));
    step_log(core::log::warn(kWindowingModule), "reuse_overlays", "fallback").kv("session_id", id);
  }
  return creating_path(app, *state, id, monitors, started);
}

Status start_capture_session(shell::AppContext& app, CaptureMode mode, AfterCapture after) {
  const auto started = app.clock().now();
  if (surfaces::update_in_progress(app)) return fail("update_required");
  auto state = app.find<CaptureState>();
  if (!state) return fail("capture_state_poisoned");
  const std::string id = TRY_OR(core::uuid_v4(), "monitor_enumeration_failed");
  auto monitors = TRY(list_capture_monitors(*app.platform().screen, id));
  step_log(core::log::info(kWindowingModule), "enumerate_monitors", "success")
      .kv("session_id", id)
      .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  // Up to here a failure leaves nothing to undo. From here on the session exists, and each error
  // must end it: bind_pooled_overlays does so itself, and a failure of prepare_session is handled
  // below.
  TRY(begin_capture_session(*state, id, monitors, mode, after, app.clock().now()));
  TRY(bind_pooled_overlays(app, *state, id, monitors));
  core::log::debug(kWindowingModule)
      .kv("target", "capture")
      .kv("action", "launch_intent")
      .kv("mode", capture_mode_log_name(mode))
      .kv("after", after_capture_log_name(after));
  if (auto prepared = prepare_session(app, *state, id, monitors, mode, started); !prepared) {
    step_log(core::log::error(kWindowingModule), "start", "error")
        .kv("session_id", id)
        .kv("detail", prepared.error());
    // Finds nothing to take if a cancel or the readiness deadline ended the session first, and
    // end_taken then does nothing.
    end_taken(app, take_capture_session(*state, id, false));
    return prepared;
  }
  // Success means only that the overlays are ready to load their frames. They appear later, when
  // the last page has reported.
  step_log(core::log::info(kWindowingModule), "start", "awaiting_overlay_ready")
      .kv("session_id", id)
      .kv("monitor_count", monitors.size())
      .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  return ok();
}

Status run_capture_shortcut_start(shell::AppContext& app) {
  return start_capture_session(app, CaptureMode::auto_, AfterCapture::edit);
}

// ---- The overlay protocol ----

Result<OverlayView> require_overlay_session(CaptureState& state, std::string_view label,
                                            const std::string& id) {
  auto view = TRY(read_overlay_view(state, label));
  // A pooled window outlives its sessions, so its page may still ask with the id of an earlier
  // one; the label alone would not show that.
  if (view.session_id != id) return fail(std::string(kInvalidSession));
  return view;
}

Result<OverlayView> wait_for_overlay_context(shell::AppContext& app, CaptureState& state,
                                             std::string_view label, const std::string& id,
                                             core::MonoClock::duration timeout) {
  const auto deadline = app.clock().now() + timeout;
  while (true) {
    // Taken before the state is read: a change that comes between the reading and the wait then
    // ends the wait at once instead of being missed.
    const auto epoch = state.changes.register_waiter();
    auto view = TRY(require_overlay_session(state, label, id));
    if (view.phase != CapturePhase::preparing && !state.starting.load()) return view;
    // Looked at after the state, so a session that becomes ready just at the deadline still
    // counts, and even a timeout of zero gets one try.
    if (app.clock().now() >= deadline) return fail("capture_overlay_ready_timeout");
    state.changes.wait(epoch, deadline, app.clock());
  }
}

Result<OverlayView> get_capture_overlay_context(shell::AppContext& app, CaptureState& state,
                                                std::string_view label, const std::optional<std::string>& id) {
  // Pooled windows must name the session they were given; a window made for one session has only that one.
  std::string session_id;
  if (id) {
    session_id = *id;
  } else {
    if (label.starts_with(kPooledLabelPrefix)) return fail(std::string(kInvalidSession));
    session_id = TRY(read_overlay_view(state, label)).session_id;
  }
  return wait_for_overlay_context(app, state, label, session_id, kOverlayContextTimeout);
}

Result<PngBytes> get_capture_snapshot(CaptureState& state, std::string_view label, const std::string& id) {
  PngBytes image;
  {
    auto guard = TRY(state.session.lock());
    const auto& session = *guard;
    if (!session || session->id != id) return fail(std::string(kInvalidSession));
    // In the editor, only the editor's window may read, and it gets the chosen frame. While
    // selecting, each overlay gets the frame of its own monitor and no other. Any other phase is
    // refused.
    if (session->phase == CapturePhase::editing) {
      if (session->editor_label != label || !session->editing) return fail(std::string(kInvalidSession));
      image = session->editing->frame.image;
    } else if (session->phase == CapturePhase::selecting) {
      const auto* monitor = find_monitor_by_label(session->monitors, label);
      const auto* frame = monitor ? find_frozen_frame(session->frozen_frames, monitor->monitor_id) : nullptr;
      if (!frame) return fail(std::string(kInvalidSession));
      image = frame->image;
    } else {
      return fail(std::string(kInvalidSession));
    }
  }
  if (!image) return fail(std::string(kInvalidSession));
  step_log(core::log::debug(kCaptureModule), "read_snapshot", "success")
      .kv("session_id", id)
      .kv("encoded_bytes", image->size());
  return image;
}

namespace {

Status show_frozen_overlays(shell::AppContext& app, CaptureState& state, std::string_view caller,
                            const std::string& id) {
  std::vector<std::string> labels;
  {
    auto guard = TRY(state.session.lock());
    if (!*guard || (*guard)->id != id) return fail(std::string(kInvalidSession));
    labels = collect_overlay_labels((*guard)->monitors);
  }
  // The pages were quicker than the pictures their windows show until the pages' first paint (a first
  // capture on a busy machine): a moment's wait, rather than the desktop standing there that long.
  std::shared_ptr<core::OneShot<void>> pictures;
  {
    std::lock_guard lock(state.backdrops_mutex);
    // Taken out under the mutex and waited for outside it. The id is compared so that a hand-over
    // left by an earlier capture does not delay this one.
    if (state.backdrops_session == id) pictures = std::exchange(state.backdrops_handed, nullptr);
  }
  if (pictures) core::ignore_error(pictures->wait_for(kBackdropWait), "the overlays show without their pictures");
  auto shown = [&]() -> Status {
    // The session may have ended during the wait for the pictures, in which case the step does not
    // begin.
    TRY(begin_commit(state, id, CapturePhase::selecting));
    const auto started = app.clock().now();
    // The outcome is kept instead of returned, because end_commit has to run whether the windows
    // were shown or not; otherwise the session would stay marked as committing, and no later step
    // could begin.
    auto work = [&]() -> Status {
      for (const auto& label : labels) {
        if (!windows(app).has_window(label)) return fail("capture_window_not_found");
        if (auto done = windows(app).show(label); !done)
          return fail("capture_window_show_failed", done.error().text());
      }
      // The caller is the overlay whose report completed the set, and it gets the keyboard focus
      // once all of them are shown.
      if (!windows(app).has_window(caller)) return fail("capture_window_not_found");
      if (auto done = windows(app).focus(caller); !done)
        return fail("capture_window_focus_failed", done.error().text());
      return ok();
    }();
    auto ended = end_commit(state, id);
    // An end asked for during the step comes before the step's own result: even if all windows
    // were shown, they are taken down again.
    if (ended.ended) {
      end_taken(app, std::move(ended.ended));
      return fail(std::string(kInvalidSession));
    }
    TRY(work);
    if (!ended.current) return fail(std::string(kInvalidSession));
    step_log(core::log::info(kCaptureModule), "show_frozen_overlays", "committed")
        .kv("count", labels.size())
        .kv("elapsed_ms", elapsed_ms(app.clock(), started));
    return ok();
  }();
  if (shown) return ok();
  step_log(core::log::error(kCaptureModule), "show_frozen_overlays", "error")
      .kv("session_id", id)
      .kv("detail", shown.error());
  // If the end was already carried out above there is nothing left to take; in the other cases
  // this removes overlays that may be only partly shown.
  end_taken(app, take_capture_session(state, id, false));
  return shown;
}

}  // namespace

Status capture_overlay_ready(shell::AppContext& app, CaptureState& state, std::string_view label,
                             const std::string& id) {
  bool all_ready = false;
  {
    auto guard = TRY(state.session.lock());
    auto& session = *guard;
    if (!session || session->id != id || session->phase != CapturePhase::selecting || state.starting.load())
      return fail(std::string(kInvalidSession));
    const auto* monitor = find_monitor_by_label(session->monitors, label);
    if (!monitor || !has_frozen_frame(session->frozen_frames, monitor->monitor_id))
      return fail(std::string(kInvalidSession));
    // Only the report that completes the set counts. With monitors A and B, the reports A, A, B, B
    // give false, false, true, false, so a page that reports twice neither completes the set early
    // nor shows the overlays again.
    const bool added = session->ready_overlays.insert(std::string(label)).second;
    all_ready = added && session->ready_overlays.size() == session->monitors.size();
    if (all_ready)
      step_log(core::log::info(kCaptureModule), "session_overlays_ready", "success")
          .kv("session_id", id)
          .kv("elapsed_ms", elapsed_ms(app.clock(), session->created_at));
  }
  step_log(core::log::debug(kCaptureModule), "overlay_ready", "received")
      .kv("session_id", id)
      .kv("label", label)
      .kv("all_ready", all_ready);
  if (!all_ready) return ok();
  // Called after the lock is released, since it takes the same lock itself.
  return show_frozen_overlays(app, state, label, id);
}

void watch_overlay_readiness(shell::AppContext& app, const std::string& id) {
  // Fixed before the task is queued, so that a late start of the thread does not lengthen the
  // deadline.
  const auto due = app.clock().now() + kOverlayReadyTimeout;
  app.spawn_blocking([&app, id, due] {
    if (!app.clock().sleep_until(due, runtime_stop(app))) return;
    auto state = app.find<CaptureState>();
    if (!state) return;
    std::optional<TakenSession> taken;
    {
      auto guard = state->session.lock();
      if (!guard) return;
      auto& session = **guard;
      // Leaves the session alone if it is another one, if it has reached the editor, if all pages
      // have reported, or if a step is at work on it, which then sees to the end itself. The
      // comparison relies on the order of the phases.
      if (!session || session->id != id || session->phase >= CapturePhase::editing ||
          session->ready_overlays.size() >= session->monitors.size() || session->committing)
        return;
      // The same order as in end_commit: session out, flag up, waiters woken, all under the lock;
      // the teardown follows outside it.
      taken = TakenSession{std::move(*session), {}};
      session.reset();
      state->tearing_down.store(true);
      taken->tearing_down = FlagHandle(state.get(), &CaptureState::tearing_down);
      state->changes.notify_all();
    }
    step_log(core::log::error(kCaptureModule), "overlay_ready", "timeout").kv("session_id", id);
    end_taken(app, std::move(taken));
  });
}

// ---- Completing a selection ----

Result<PhysicalRect> logical_to_physical_selection(const LogicalRect& rect, double s,
                                                   std::uint32_t monitor_width,
                                                   std::uint32_t monitor_height) {
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height) || !std::isfinite(s) || !(s > 0) || !(rect.width > 0) || !(rect.height > 0))
    return fail("invalid_capture_region");
  // The page sends edges that lie on device pixels' edges as device edge / scale, which times the scale
  // again can land a rounding error beside the edge (61 / 1.75 * 1.75 is 60.99999999999999): rounded
  // outward as it stands, that took in a whole pixel more than the page framed. An edge that close to a
  // device edge is on it.
  constexpr double kOnEdge = 1e-6;
  // Edges go outward to whole pixels: at scale 1.5, x 10.3 and width 20 span 15.45 to 45.45, which
  // becomes 15 to 46, a width of 31. With the tolerance, 60.99999999999999 gives 61 as a left
  // edge, not 60.
  const double left = std::floor(rect.x * s + kOnEdge), top = std::floor(rect.y * s + kOnEdge);
  const double right = std::ceil((rect.x + rect.width) * s - kOnEdge);
  const double bottom = std::ceil((rect.y + rect.height) * s - kOnEdge);
  // A selection that reaches past the monitor is refused, not cut to fit, and so is one less than
  // two device pixels wide or high.
  if (left < 0 || top < 0 || right > monitor_width || bottom > monitor_height || right - left < 2 ||
      bottom - top < 2)
    return fail("invalid_capture_region");
  // Converting a double outside the target's range is undefined in C++, so the value is held
  // within it first.
  auto u32 = [](double v) -> std::uint32_t {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
  };
  return PhysicalRect{u32(left), u32(top), u32(right - left), u32(bottom - top)};
}

Status restore_editor_overlay(shell::AppContext& app, const std::string& id, const std::string& editor,
                              const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    if (!windows(app).has_window(label)) return fail("capture_window_not_found");
    // The other overlays have no further use: pooled ones go back to the pool and the rest are
    // destroyed. An error with any of them fails the step, and complete_capture then ends the
    // session.
    if (label != editor) {
      TRY(reset_capture_session(app, label, id));
      continue;
    }
    if (auto shown = windows(app).show(label); !shown)
      return fail("capture_window_show_failed", shown.error().text());
    if (auto focused = windows(app).focus(label); !focused)
      return fail("capture_window_focus_failed", focused.error().text());
  }
  step_log(core::log::info(kWindowingModule), "restore_editor_overlay", "committed").kv("label", editor);
  return ok();
}

Result<json> complete_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                              const std::string& id, const std::string& monitor_id, const LogicalRect& rect,
                              double device_pixel_ratio) {
  const auto started = app.clock().now();
  std::vector<std::string> labels;
  {
    auto guard = TRY(state.session.lock());
    auto& session = *guard;
    // All the checks in this block come before the first change, so a refused selection leaves the
    // session as it was and the user can draw another.
    if (!session || session->id != id || session->phase != CapturePhase::selecting || session->committing)
      return fail(std::string(kInvalidSession));
    auto monitor = std::find_if(session->monitors.begin(), session->monitors.end(),
                                [&](const CaptureMonitor& m) { return m.monitor_id == monitor_id; });
    // The page names the monitor, but only the overlay that lies on it may complete a selection
    // there.
    if (monitor == session->monitors.end() || monitor->overlay_label != label)
      return fail(std::string(kInvalidSession));
    // The ratio sent by the page only has to be a sensible number; the conversion uses the scale
    // recorded for the monitor.
    if (!std::isfinite(device_pixel_ratio) || !(device_pixel_ratio > 0))
      return fail("invalid_capture_region");
    const auto selection =
        TRY(logical_to_physical_selection(rect, monitor->scale_factor, monitor->width, monitor->height));
    const std::uint64_t pixels = std::uint64_t(monitor->width) * monitor->height;
    if (pixels < 1 || pixels > kMaxMonitorPixels) return fail("capture_monitor_too_large");
    const auto* frame = find_frozen_frame(session->frozen_frames, monitor_id);
    if (!frame) return fail(std::string(kInvalidSession));
    // The frame is copied before frozen_frames is cleared, since frame points into that list.
    // Clearing it then drops the frames of the monitors that were not chosen.
    EditingCapture editing{monitor_id, copy_frozen_frame(*frame), selection, frame->width, frame->height};
    session->editing = std::move(editing);
    session->frozen_frames.clear();
    session->phase = CapturePhase::editing;
    session->editor_label = std::string(label);
    labels = collect_overlay_labels(session->monitors);
  }
  auto entered = [&]() -> Status {
    // The phase was set to editing above, so that is the one to expect here. If the session ended
    // after the lock was released, the step does not begin.
    TRY(begin_commit(state, id, CapturePhase::editing));
    auto work = restore_editor_overlay(app, id, std::string(label), labels);
    auto ended = end_commit(state, id);
    if (ended.ended) {
      end_taken(app, std::move(ended.ended));
      return fail(std::string(kInvalidSession));
    }
    TRY(work);
    if (!ended.current) return fail(std::string(kInvalidSession));
    return ok();
  }();
  if (!entered) {
    step_log(core::log::error(kWindowingModule), "complete", "error")
        .kv("session_id", id)
        .kv("detail", entered.error());
    // There is no way back to selecting, as the frozen frames are gone, so a failed change to the
    // editor ends the session.
    end_taken(app, take_capture_session(state, id, false));
    return fail(entered.error());
  }
  step_log(core::log::info(kWindowingModule), "enter_editor", "success")
      .kv("session_id", id)
      .kv("overlay_label", label)
      .kv("elapsed_ms", elapsed_ms(app.clock(), started));
  // Read afresh from the state, so a session that ended just after the step gives an error instead
  // of an old context.
  auto view = TRY(read_overlay_view(state, label));
  return json(overlay_context_json(view));
}

// ---- Ending a session ----

Status cancel_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                      const std::string& id) {
  // Only a window that belongs to the session can cancel it.
  TRY(require_overlay_session(state, label, id));
  step_log(core::log::info(kWindowingModule), "cancel", "requested").kv("session_id", id);
  bool deferred = false;
  auto taken = take_capture_session(state, id, false, &deferred);
  if (deferred) return ok();  // the step that holds the session ends it when its window work is done
  // Neither taken nor put off: the session is already ending elsewhere or cannot be taken now.
  if (!taken) return fail("capture_busy_or_closed");
  end_taken(app, std::move(taken));
  return ok();
}

Status cancel_active_capture(shell::AppContext& app, std::string_view reason) {
  auto state = app.find<CaptureState>();
  if (!state || !is_capture_active(*state)) return ok();
  core::log::info().kv("target", reason).kv("action", "cancel_capture").kv("status", "requested");
  std::optional<std::string> id;
  // A session past editing gives no id and is not taken; if it is still active at the end, the
  // caller gets capture_export_in_progress. The comparison relies on the order of the phases.
  if (auto guard = state->session.lock(); guard && **guard && (**guard)->phase <= CapturePhase::editing)
    id = (**guard)->id;
  bool deferred = false;
  std::optional<TakenSession> taken;
  if (id) taken = take_capture_session(*state, *id, false, &deferred);
  if (taken) {
    end_taken(app, std::move(taken));
  } else if (!deferred) {
    step_log(core::log::debug(kCaptureModule), "cleanup", "already_clean");
  }
  // A capture whose committing step carries the end out later is still on the screen: the caller waits.
  if (is_capture_active(*state)) return fail("capture_export_in_progress");
  return ok();
}

Status reset_capture_session(shell::AppContext& app, const std::string& label, const std::string& id) {
  // A window made for one session is destroyed, and one that no longer exists counts as done.
  if (!label.starts_with(kPooledLabelPrefix)) {
    if (windows(app).has_window(label))
      TRY_OR(windows(app).destroy_window(label), "capture_window_destroy_failed");
    return ok();
  }
  auto pool = app.find<CapturePoolState>();
  // A refusal to mark the window is no error: teardown_capture goes through all monitors,
  // including those whose overlays were reset on entering the editor.
  if (!pool || !mark_pool_resetting(*pool, label, id)) return ok();
  if (!windows(app).has_window(label)) {
    discard_pool_window(app, label, id);
    return fail("capture_window_not_found");
  }
  // The page is told only if the hide worked. If either fails, the window's state is unknown, so
  // it is thrown away instead of going back to the pool for the next capture.
  const bool returned =
      windows(app).hide(label) &&
      app.events().emit_to_checked(label, kCaptureSessionResetEvent, capture_session_event(id));
  if (!returned) {
    discard_pool_window(app, label, id);
    return fail("capture_pool_reset_failed");
  }
  watch_pool_reset(app, label, id);
  return ok();
}

// Works on a session already moved out of the state, so it needs no lock. Failures are logged and
// the next step still runs: one window that refuses must not keep the others from coming back.
void teardown_capture(shell::AppContext& app, CaptureSession session) {
  cancel_session_text_recognition(app, session.id);
  for (const auto& monitor : session.monitors)
    if (auto reset = reset_capture_session(app, monitor.overlay_label, session.id); !reset)
      log_destroy_error(monitor.overlay_label, reset.error());
  if (session.pet_was_visible) {
    if (!windows(app).has_window(kPetLabel)) {
      step_log(core::log::error(kWindowingModule), "restore_pet", "error").kv("code", "pet_window_not_found");
    } else if (auto shown = windows(app).show(kPetLabel); !shown) {
      step_log(core::log::error(kWindowingModule), "restore_pet", "error").kv("detail", shown.error());
    }
  }
  // Only the pins this session hid are listed, so those hidden before the capture stay hidden.
  for (const auto& label : session.hidden_pins) {
    if (!windows(app).has_window(label)) {
      step_log(core::log::debug(kWindowingModule), "restore_pin", "skipped")
          .kv("label", label)
          .kv("code", "window_closed");
    } else if (auto shown = windows(app).show(label); !shown) {
      step_log(core::log::error(kWindowingModule), "restore_pin", "error")
          .kv("label", label)
          .kv("detail", shown.error());
    }
  }
  if (session.workbench_was_visible) {
    if (!windows(app).has_window(kWorkbenchLabel)) {
      step_log(core::log::error(kWindowingModule), "restore_quick_ai", "error")
          .kv("code", "window_not_found");
    } else {
      // Stops at the first step that fails. The workbench comes after the pet and the pins, so the
      // focus it takes is not followed by another window being shown here.
      auto restored = [&]() -> Status {
        TRY(surfaces::show_window_passive(app, kWorkbenchLabel));
        TRY(windows(app).unminimize(kWorkbenchLabel));
        TRY(windows(app).focus(kWorkbenchLabel));
        return ok();
      }();
      if (restored)
        step_log(core::log::info(kWindowingModule), "restore_quick_ai", "success");
      else
        step_log(core::log::error(kWindowingModule), "restore_quick_ai", "error")
            .kv("detail", restored.error());
    }
  }
  step_log(core::log::info(kWindowingModule), "cleanup", "success")
      .kv("session_id", session.id)
      .kv("pet_restored", session.pet_was_visible)
      .kv("pins_restored", session.hidden_pins.size())
      .kv("quick_ai_restored", session.workbench_was_visible);
  // Asked for last, once the overlays have been handed back, discarded or destroyed, so it does
  // not compete with the teardown for the same windows.
  schedule_capture_prewarm(app);
}

}  // namespace tavolet::capture

/*
 * Receives window events, pet menu choices and global shortcuts from the platform and sends each
 * to the surface it concerns. install_routing sets the three handlers; window events are then
 * sorted by window label, menu choices by item id and shortcuts by the bindings in the settings.
 * The window handler returns true when a close has been dealt with here and must not go ahead.
 * Hooks of other subsystems come from RoutingNeighbours and are tested before use. Event handlers
 * have no caller to report to, so their failures go to the log, while functions also used by
 * commands return a Status.
 */
#include "surfaces/shell_routing/routing.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/trial_ledger.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/window_ops.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::surfaces {

using platform::kConversionDonutLabel;
using platform::kHealthReminderLabel;
using platform::kScrollControlLabel;

namespace {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using platform::WindowEvent;
using platform::WindowEventKind;
namespace log = core::log;

// Null when the app holds no RoutingNeighbours, so callers test the pointer as well as the hook.
std::shared_ptr<RoutingNeighbours> neighbours(shell::AppContext& app) {
  return app.find<RoutingNeighbours>();
}

// Fits the workbench to the pet for its current page. An unreadable page takes the same path as a
// failed fit, so either gives one log line. status_key holds the value of the status field, and an
// empty one leaves that field out.
void log_workbench_refit(shell::AppContext& app, std::string_view action, std::string_view status_key) {
  auto state = app.find<WorkbenchState>();
  if (!state) return;
  auto page = read_workbench_page(*state);
  Status fitted = page ? fit_workbench_to_pet(app, page->second) : Status(fail(page.error()));
  if (!fitted) {
    auto line = log::error(kPrimarySurfaceModule);
    line.kv("target", "workbench").kv("action", action);
    if (!status_key.empty()) line.kv("status", status_key);
    line.kv("detail", fitted.error());
  }
}

void workbench_follow(shell::AppContext& app) {
  if (auto pet = app.find<PetSurfaceState>()) {
    auto fields = pet->fields.lock();
    // A state that can't be locked counts like one with a restore_rect: the workbench stays where
    // it is. Without any pet state this test is skipped and the refit may still happen.
    if (!fields || (*fields)->restore_rect) return;
  }
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return;
  // A failed query means stay put: the refit is only for a workbench known to be on screen and not
  // minimized.
  auto visible = is_window_visible_passive(app, kWorkbenchLabel);
  if (!visible || !*visible) return;
  auto minimized = windows.is_minimized(kWorkbenchLabel);
  if (!minimized || *minimized) return;
  log_workbench_refit(app, "follow", "error");
}

// Keeps the pet's size in proportion to the canvas margin when the scale changes. With a stored
// margin of 20 and a new one of 30 the ratio is 1.5, so a pet 100 wide becomes 150; with the
// window at x 400 it is placed at 430.
Status pet_rescale(shell::AppContext& app, double scale_factor) {
  auto pet = app.find<PetSurfaceState>();
  if (!pet) return ok();
  std::optional<PetGeometry> geometry;
  {
    // Copied out in a small scope, so the lock is free while the window is queried and can be
    // taken again below.
    auto fields = TRY(pet->fields.lock());
    geometry = fields->geometry;
  }
  if (!geometry) return ok();
  const std::uint32_t margin = canvas_margin_for_scale(scale_factor);
  // An unchanged margin needs no new size, and returning here also leaves the mode, motion and
  // restore_rect alone.
  if (margin == geometry->canvas_margin) return ok();
  if (!app.platform().windows->has_window(kPetLabel)) return fail("pet_window_not_found");
  const PetRect window = TRY(read_pet_window_rect(app));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    auto fields = TRY(pet->fields.lock());
    const double ratio = static_cast<double>(margin) / static_cast<double>(geometry->canvas_margin);
    width = round_to_u32(static_cast<double>(geometry->pet_width) * ratio);
    height = round_to_u32(static_cast<double>(geometry->pet_height) * ratio);
    // The rescaled pet starts from a plain state. Clearing restore_rect also matters to
    // workbench_follow, which runs later for the same event and returns early while one is set.
    fields->revision += 1;
    fields->mode = PetSurfaceMode::normal;
    fields->restore_rect.reset();
    fields->motion.reset();
    fields->motion_recorded_at.reset();
  }
  // The window's corner lies one margin outside the pet, so the pet's corner is the window
  // position plus the new margin. The sum is made in 64 bits and clamped so that the cast can't
  // change it.
  const auto x = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{window.x} + margin, INT32_MIN, INT32_MAX));
  const auto y = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{window.y} + margin, INT32_MIN, INT32_MAX));
  return apply_pet_surface_bounds(app, width, height, x, y);
}

// The order matters: the frame is guarded first, the pet's own state is updated next, and the
// workbench follows last so that it is fitted to the new position. A failed guard or rescale is
// logged and the later steps still run.
void pet_event(shell::AppContext& app, const WindowEvent& event) {
  const auto kind = event.kind;
  if (kind == WindowEventKind::kResized || kind == WindowEventKind::kMoved ||
      kind == WindowEventKind::kFocused || kind == WindowEventKind::kUnfocused) {
    if (auto guarded = ensure_pet_frame_guard(app); !guarded)
      log::error().kv("target", "pet_surface").kv("action", "frame").kv("code", guarded.error());
  }
  if (kind == WindowEventKind::kMoved && app.has<PetSurfaceState>()) on_pet_window_moved(app);
  if (kind == WindowEventKind::kScaleFactorChanged) {
    if (auto rescaled = pet_rescale(app, event.scale_factor); !rescaled)
      log::error().kv("target", "pet_surface").kv("action", "dpi").kv("code", rescaled.error());
  }
  if (kind == WindowEventKind::kResized || kind == WindowEventKind::kMoved ||
      kind == WindowEventKind::kScaleFactorChanged)
    workbench_follow(app);
}

// Called on unfocus and resize, either of which may come from a minimize; neither proves it, so
// the window is asked directly. If both arrive for one minimize, the work here runs twice.
void minimize_check(shell::AppContext& app) {
  auto minimized = app.platform().windows->is_minimized(kWorkbenchLabel);
  if (!minimized || !*minimized) return;
  // Done before the event goes out, but a failure here is only logged and doesn't hold the event
  // back.
  if (app.has<settings::SettingsState>()) {
    if (auto resumed = settings::resume_shortcut_recording(app); !resumed)
      log::error()
          .kv("target", "workbench")
          .kv("action", "system_minimize")
          .kv("status", "error")
          .kv("detail", resumed.error());
  }
  core::ignore_error(app.events().emit_checked(kWorkbenchHiddenEvent, nlohmann::json(nullptr)),
                     "the window is hidden whether or not its page hears of it");
}

// Hides the workbench instead of letting it be destroyed. The steps stop at the first failure, so
// if shortcut recording can't be resumed the window is not hidden. During an update it returns at
// once; workbench_event still reports the close as handled, so the window stays open.
void workbench_close(shell::AppContext& app) {
  if (update_in_progress(app)) return;
  auto report = [](const core::Error& error) {
    log::error()
        .kv("target", "workbench")
        .kv("action", "system_close")
        .kv("status", "error")
        .kv("detail", error);
  };
  if (app.has<settings::SettingsState>()) {
    if (auto resumed = settings::resume_shortcut_recording(app); !resumed) return report(resumed.error());
  }
  if (!app.platform().windows->has_window(kWorkbenchLabel))
    return report(core::Error("workbench_window_missing"));
  if (auto hidden = hide_window_passive(app, kWorkbenchLabel); !hidden) return report(hidden.error());
  core::ignore_error(app.events().emit_checked(kWorkbenchHiddenEvent, nlohmann::json(nullptr)),
                     "the window is hidden whether or not its page hears of it");
  log::info().kv("target", "workbench").kv("action", "system_close").kv("status", "success");
}

bool workbench_event(shell::AppContext& app, const WindowEvent& event) {
  switch (event.kind) {
    // A suspended recording is resumed on any loss of focus; minimize_check then covers the case
    // where focus went because the window was minimized.
    case WindowEventKind::kUnfocused:
      if (auto state = app.find<settings::SettingsState>();
          state && settings::is_shortcut_recording_suspended(*state)) {
        if (auto resumed = settings::resume_shortcut_recording(app); !resumed)
          log::error(log::Target::named(log::kCaptureShortcutTarget))
              .kv("target", "shortcut")
              .kv("action", "focus_restore")
              .kv("status", "error")
              .kv("code", resumed.error());
      }
      minimize_check(app);
      return false;
    case WindowEventKind::kResized:
      minimize_check(app);
      return false;
    // Coming back or changing scale can leave the bounds out of step with the pet, so they are
    // fitted again.
    case WindowEventKind::kFocused:
    case WindowEventKind::kScaleFactorChanged:
      log_workbench_refit(app, "restore_bounds", "error");
      return false;
    case WindowEventKind::kCloseRequested:
      workbench_close(app);
      return true;
    // The window is gone for good here, unlike after a close request, which only hides it, so the
    // foreground hook is let go.
    case WindowEventKind::kDestroyed:
      release_workbench_foreground_hook(app);
      return false;
    default:
      return false;
  }
}

bool same_shortcut(platform::GlobalShortcuts* service, std::string_view a, std::string_view b) {
  // Bindings need a modifier; the keys registered by other subsystems (Escape) are compared as written.
  auto left = settings::normalize_accelerator(a, service);
  auto right = settings::normalize_accelerator(b, service);
  // If either side can't be normalized, both are compared as raw text, which is case sensitive:
  // "Escape" then matches "Escape" but not "escape".
  if (left && right) return *left == *right;
  return a == b;
}

// Returns the first action in kShortcutActions order whose registered binding equals the
// accelerator, so a duplicate binding goes to the earlier action.
std::optional<settings::ShortcutAction> match_shortcut(shell::AppContext& app, std::string_view accelerator) {
  auto state = app.find<settings::SettingsState>();
  if (!state) return std::nullopt;
  settings::ShortcutBindings bindings;
  {
    auto locked = state->bindings.lock();
    if (!locked) {
      log::error("settings")
          .kv("target", "shortcut")
          .kv("action", "match")
          .kv("status", "error")
          .kv("code", "state_lock_failed");
      return std::nullopt;
    }
    // A copy, so the lock isn't held while accelerators are normalized with the platform service.
    bindings = **locked;
  }
  auto* service = app.platform().shortcuts.get();
  for (auto action : settings::kShortcutActions) {
    auto it = bindings.find(action);
    if (it == bindings.end() || it->second.status != settings::ShortcutRegistrationStatus::registered)
      continue;
    if (same_shortcut(service, it->second.accelerator, accelerator)) return action;
  }
  return std::nullopt;
}

}  // namespace

// Returning true stops the platform from carrying out the close. Labels are tested in turn, pet
// and workbench first, and an event that no branch claims returns false.
bool handle_window_event(shell::AppContext& app, const WindowEvent& event) {
  const auto& label = event.label;
  if (label == kPetLabel) {
    // Closing the pet through the window manager would destroy it until the program restarts and leave every
    // pet command without its window: the close is refused and the pet hidden instead.
    if (event.kind == WindowEventKind::kCloseRequested) {
      core::ignore_error(hide_window_passive(app, kPetLabel), "the close is refused either way");
      log::info().kv("target", "pet_window").kv("action", "system_close").kv("status", "hidden");
      return true;
    }
    pet_event(app, event);
    return false;
  }
  if (label == kWorkbenchLabel) return workbench_event(app, event);
  if (event.kind == WindowEventKind::kDestroyed && label.starts_with("pin-")) {
    if (auto n = neighbours(app); n && n->pin_window_destroyed) n->pin_window_destroyed(label);
    return false;
  }
  // From here on only close requests matter, so the branches below needn't test the kind.
  if (event.kind != WindowEventKind::kCloseRequested) return false;
  // The capture is cancelled before its control is hidden. The close is refused even when no hook
  // is set.
  if (label == kScrollControlLabel) {
    if (auto n = neighbours(app)) {
      if (n->request_scroll_capture_cancel)
        core::ignore_error(n->request_scroll_capture_cancel(), "the control window closes either way");
      if (n->hide_scroll_control) n->hide_scroll_control();
    }
    return true;
  }
  if (label == kHealthReminderLabel) {
    // Runs as a spawned task, not inside the event handler. The lambda holds its own copy of the
    // shared pointer, so the neighbours live until the task is done.
    if (auto n = neighbours(app); n && n->close_health_reminder)
      app.spawn([n] { n->close_health_reminder(); });
    return true;
  }
  // For this label the close is refused with nothing else done; a window not named above closes as
  // usual.
  return label == kConversionDonutLabel;
}

void handle_pet_menu_event(shell::AppContext& app, std::string_view item_id) {
  std::optional<PetMenuAction> action;
  if (item_id == kPetMenuHide) action = PetMenuAction::Hide;
  if (item_id == kPetMenuQuickAi) action = PetMenuAction::OpenQuickAi;
  if (!action) return;
  // Both actions check this too, but testing it here logs the choice as blocked and not as an
  // error.
  if (update_in_progress(app)) {
    log::info().kv("target", "updater").kv("action", "pet_menu").kv("status", "blocked");
    return;
  }
  Status done = ok();
  if (*action == PetMenuAction::Hide) {
    done = hide_pet(app);
  } else {
    log::info().kv("target", "pet_menu").kv("action", "open_quick_ai").kv("status", "requested");
    done = open_quick_ai_surface(app);
  }
  if (!done) {
    log::error()
        .kv("target", "pet_menu")
        .kv("action", "execute")
        .kv("status", "error")
        .kv("menu_action", *action == PetMenuAction::Hide ? "Hide" : "OpenQuickAi")
        .kv("detail", done.error());
  }
}

void handle_global_shortcut(shell::AppContext& app, std::string_view accelerator,
                            platform::ShortcutState state) {
  // A key press is followed by a release; acting on both would run a toggle twice.
  if (state != platform::ShortcutState::kPressed) return;
  if (update_in_progress(app)) {
    log::debug().kv("target", "updater").kv("action", "shortcut").kv("status", "blocked");
    return;
  }
  auto n = neighbours(app);
  auto* service = app.platform().shortcuts.get();
  // Escape is offered to the scroll capture first. Only a cancel that reports true uses up the
  // key; false or an error lets it go on to the bindings.
  if (n && n->request_scroll_capture_cancel && same_shortcut(service, "Escape", accelerator)) {
    if (auto cancelled = n->request_scroll_capture_cancel(); cancelled && *cancelled) {
      log::info().kv("target", "scroll_capture").kv("action", "escape_cancel").kv("status", "requested");
      return;
    }
  }
  const auto action = match_shortcut(app, accelerator);
  if (!action) {
    // Whether recording is suspended goes into the log line to help explain why a key found no
    // action.
    auto settings_state = app.find<settings::SettingsState>();
    log::warn(log::Target::named(log::kCaptureShortcutTarget))
        .kv("target", "shortcut")
        .kv("action", "dispatch")
        .kv("status", "unmatched")
        .kv("recording_suspended",
            settings_state && settings::is_shortcut_recording_suspended(*settings_state));
    return;
  }
  switch (*action) {
    case settings::ShortcutAction::capture: {
      // Page and focus are gathered for the log only, so a failed read leaves None or false and
      // the capture still starts.
      std::string page = "None";
      if (auto wb = app.find<WorkbenchState>())
        if (auto read = read_workbench_page(*wb))
          page = "Some(" + std::string(workbench_page_log_name(read->second)) + ")";
      bool focused = false;
      if (app.platform().windows->has_window(kWorkbenchLabel))
        if (auto f = app.platform().windows->is_focused(kWorkbenchLabel)) focused = *f;
      log::info(log::Target::named(log::kCaptureShortcutTarget))
          .kv("target", "capture")
          .kv("action", "shortcut_dispatch")
          .kv("status", "received")
          .kv("workbench_page", page)
          .kv("workbench_focused", focused);
      // Starting a capture grabs the screen and prepares its windows, the work of the start_capture command:
      // it blocks for a while, so it goes where the spawned commands go.
      app.spawn_blocking([&app] { run_capture_shortcut(app); });
      return;
    }
    case settings::ShortcutAction::voice_input_toggle: {
      if (!n || !n->toggle_voice_input_session) {
        log::error()
            .kv("target", "voice_session")
            .kv("action", "shortcut_toggle")
            .kv("status", "error")
            .kv("code", "state_not_ready");
        return;
      }
      if (auto toggled = n->toggle_voice_input_session(); !toggled)
        log::error()
            .kv("target", "voice_session")
            .kv("action", "shortcut_toggle")
            .kv("status", "error")
            .kv("code", toggled.error());
      return;
    }
    case settings::ShortcutAction::launcher:
      if (auto toggled = toggle_launcher_window(app); !toggled)
        log::error()
            .kv("target", "launcher")
            .kv("action", "shortcut_toggle")
            .kv("status", "error")
            .kv("code", toggled.error());
      return;
    case settings::ShortcutAction::quick_ai:
      if (auto opened = open_quick_ai_surface(app); !opened)
        log::error()
            .kv("target", "quick_ai")
            .kv("action", "shortcut_open")
            .kv("status", "error")
            .kv("code", opened.error());
      return;
  }
}

// Doesn't return until the hook has, so handle_global_shortcut spawns it as blocking work. The
// logged time covers that call, and a negative difference is logged as 0.
void run_capture_shortcut(shell::AppContext& app) {
  const auto started = app.clock().now();
  const auto target = log::Target::named(log::kCaptureShortcutTarget);
  auto n = neighbours(app);
  // Without the capture subsystem there is no session to start.
  Status result =
      n && n->start_capture_session ? n->start_capture_session() : Status(fail("capture_unavailable"));
  if (!result) {
    log::error(target)
        .kv("target", "capture")
        .kv("action", "shortcut_start")
        .kv("status", "error")
        .kv("detail", result.error());
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - started).count();
  log::info(target)
      .kv("target", "capture")
      .kv("action", "shortcut_start")
      .kv("status", "preparing_display")
      .kv("elapsed_ms", std::max<std::int64_t>(elapsed, 0));
}

// The window's state decides: visible and focused closes it, minimized or unfocused presents the
// tools page, and hidden takes the longer path below, the only one that asks for a tools refresh
// and records an opening.
Status toggle_launcher_window(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return fail("launcher_window_not_found");
  auto handle = windows.native_handle(kWorkbenchLabel);
  if (!handle || *handle == 0) return fail("passive_window_handle_failed");
  if (TRY(windows.is_visible(kWorkbenchLabel))) {
    // Minimized is tested before focus, because a minimized window can still count as visible and
    // has to be brought back, not closed.
    if (TRY(windows.is_minimized(kWorkbenchLabel)))
      return present_workbench_page(app, WorkbenchPage::tools, true, true);
    if (TRY(windows.is_focused(kWorkbenchLabel))) return close_workbench_window(app, kWorkbenchLabel);
    return present_workbench_page(app, WorkbenchPage::tools, true, true);
  }
  if (update_in_progress(app)) return fail("update_required");
  // An active capture is cancelled before the workbench appears; if that fails, the launcher stays
  // hidden.
  TRY(cancel_active_capture(app, "launcher"));
  // Taken after the cancel, so the recorded time leaves out the wait for the capture to end.
  const auto started = app.clock().now();
  // Asked again because the windows may have changed during the cancel. If the workbench has
  // become visible meanwhile, it is only presented, with no refresh request or trial event.
  if (!windows.has_window(kWorkbenchLabel)) return fail("launcher_window_not_found");
  if (TRY(is_window_visible_passive(app, kWorkbenchLabel)))
    return present_workbench_page(app, WorkbenchPage::tools, true, true);
  TRY(present_workbench_page(app, WorkbenchPage::tools, true, true));
  // A failed request is only logged, as the launcher is already open.
  if (auto refreshed = emit_to_workbench(app, "launcher-tools-refresh-requested"); !refreshed)
    log::error()
        .kv("target", "launcher")
        .kv("action", "request_catalog_refresh")
        .kv("status", "error")
        .kv("detail", refreshed.error());
  log::info().kv("target", "launcher").kv("action", "show").kv("status", "success");
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - started).count();
  settings::record_trial_event(app, settings::TrialEventKind::launcher_opened,
                               settings::TrialOutcome::success,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  return ok();
}

// Shared by the command, the shortcut, the pet menu and the draft handover, so the update check
// holds for each of them.
Status open_quick_ai_surface(shell::AppContext& app) {
  if (update_in_progress(app)) return fail("update_required");
  return present_workbench_page(app, WorkbenchPage::quick_ai, true, true);
}

// Zero gives 500; other values are held between 200 and 900, so 120 becomes 200, 400 stays and
// 1200 becomes 900.
std::uint32_t pet_double_click_interval_ms(std::chrono::milliseconds desktop_time) {
  const auto t = desktop_time.count();
  if (t == 0) return 500;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 200, 900));
}

// Scales below 1 count as 1 and fractions round up: 1.25 gives 180 and 1.1 gives 159.
std::int32_t pet_menu_width(double scale_factor) {
  const double width = std::ceil(std::max(scale_factor, 1.0) * 144.0);
  // std::max returns its first argument when the comparison is false, as it is for NaN, so a NaN
  // scale gets this far. It must be caught before the cast, which is undefined for NaN.
  if (std::isnan(width)) return 0;
  // An infinite or huge scale is out of range for the cast as well, so it ends at the int32
  // maximum.
  if (width >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(width);
}

// Gives the offset from the figure's left edge. The menu goes 8 to the right of the figure if it
// fits, even when it just touches the monitor's edge; otherwise its right edge lies 8 to the left
// of the figure.
std::int32_t pet_menu_relative_x(std::int32_t figure_x, std::uint32_t figure_width,
                                 std::int64_t monitor_right, std::int32_t menu_width) {
  if (std::int64_t{figure_x} + figure_width + 8 + menu_width <= monitor_right)
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{figure_width} + 8, INT32_MAX));
  return static_cast<std::int32_t>(-(std::int64_t{menu_width} + 8));
}

// The handlers hold the app by reference, so uninstall_routing must run before the app is
// destroyed.
void install_routing(shell::AppContext& app) {
  auto& desktop = app.platform();
  desktop.windows->set_event_handler(
      [&app](const WindowEvent& event) { return handle_window_event(app, event); });
  desktop.menus->set_handler([&app](std::string_view id) { handle_pet_menu_event(app, id); });
  desktop.shortcuts->set_handler([&app](std::string_view accelerator, platform::ShortcutState state) {
    handle_global_shortcut(app, accelerator, state);
  });
}

// Also stops the platform's foreground service, which install_routing doesn't start itself.
void uninstall_routing(shell::AppContext& app) {
  auto& desktop = app.platform();
  desktop.windows->set_event_handler(nullptr);
  desktop.menus->set_handler(nullptr);
  desktop.shortcuts->set_handler(nullptr);
  desktop.foreground->stop();
}

}  // namespace tavolet::surfaces

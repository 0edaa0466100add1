#include "surfaces/primary_surface/popup.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/window_ops.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::ok;
using core::Status;
using platform::NativeWindow;

platform::ForegroundWatcher& watcher(shell::AppContext& app) {
  return *app.platform().foreground;
}

NativeWindow current_foreground(shell::AppContext& app) {
  return watcher(app).foreground();
}

NativeWindow workbench_handle(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return 0;
  auto handle = windows.native_handle(kWorkbenchLabel);
  return handle ? *handle : 0;
}

bool workbench_visible(shell::AppContext& app) {
  auto visible = app.platform().windows->is_visible(kWorkbenchLabel);
  return visible && *visible;
}

}  // namespace

Status apply_workbench_window_style(shell::AppContext& app) {
  if (workbench_handle(app) == 0) return fail("workbench_handle_failed");
  auto hook = app.find<WorkbenchForegroundHook>();
  if (!hook) return fail("workbench_foreground_state_failed");
  {
    auto installed = TRY_OR(hook->installed.lock(), "workbench_foreground_state_failed");
    if (!*installed) {
      if (!watcher(app).start([&app](NativeWindow) { on_workbench_foreground_event(app); }))
        return fail("workbench_foreground_hook_failed");
      *installed = true;
    }
  }
  // The tool-window style on X11: no taskbar entry, whatever else changed the window's hints.
  if (!app.platform().windows->set_skip_taskbar(kWorkbenchLabel, true))
    return fail("workbench_style_not_applied");
  return ok();
}

void release_workbench_foreground_hook(shell::AppContext& app) {
  auto hook = app.find<WorkbenchForegroundHook>();
  if (!hook) return;
  auto installed = hook->installed.lock();
  if (!installed || !**installed) return;
  **installed = false;
  watcher(app).stop();
}

void note_workbench_foreground(shell::AppContext& app, bool armed) {
  auto state = app.find<WorkbenchForegroundState>();
  if (!state) return;
  auto fields = state->fields.lock();
  if (!fields) return;
  (*fields)->generation += 1;
  (*fields)->armed = armed;
  (*fields)->last_foreground = current_foreground(app);
}

bool foreground_belongs_to_workbench(shell::AppContext& app) {
  const NativeWindow workbench = workbench_handle(app);
  if (workbench == 0) return true;
  auto& w = watcher(app);
  NativeWindow window = w.foreground();
  if (window == 0) return true;
  // A dialog the workbench owns (a save dialog, a modal prompt) is part of it; follow the owners up.
  for (int step = 0; step < kOwnerChainLimit; ++step) {
    if (window == workbench) return true;
    const NativeWindow owner = w.owner(window);
    if (owner == 0 || owner == window) return false;
    window = owner;
  }
  return false;
}

bool claim_outside_dismiss(shell::AppContext& app, std::uint64_t generation) {
  auto state = app.find<WorkbenchForegroundState>();
  if (!state) return false;
  auto fields = state->fields.lock();
  if (!fields || !(*fields)->armed || (*fields)->generation != generation) return false;
  (*fields)->armed = false;
  return true;
}

namespace {

// A capture's overlays take the foreground while the user selects; that is no click into another window, and
// the workbench must be there again when the capture ends (the capture keeps it visible by setting).
bool capture_holds_foreground(shell::AppContext& app) {
  auto neighbours = app.find<WorkbenchNeighbours>();
  return neighbours && neighbours->capture_active && neighbours->capture_active();
}

// The label of the program's window other than the workbench and the pet that is the given window (the
// reminder card, the capture result, the dictation bar, the scroll control, a pin); empty when none is.
std::string own_small_window(shell::AppContext& app, NativeWindow window) {
  if (window == 0) return {};
  auto& windows = *app.platform().windows;
  for (const auto& label : windows.labels()) {
    if (label == kWorkbenchLabel || label == platform::kPetLabel) continue;
    auto handle = windows.native_handle(label);
    if (handle && *handle == window) return label;
  }
  return {};
}

bool window_shown(shell::AppContext& app, const std::string& label) {
  auto visible = app.platform().windows->is_visible(label);
  return visible && *visible;
}

// Follows the program's small windows in and out of the foreground. True when the event is about one of
// them: it took the foreground, or it closed and the window manager gave the foreground to another window
// (back to the workbench, when the workbench was active before it).
bool own_small_window_event(shell::AppContext& app, WorkbenchForegroundState& state, bool own) {
  const NativeWindow foreground = current_foreground(app);
  const std::string label = own_small_window(app, foreground);
  std::string held;
  bool give_back = false;
  {
    auto fields = state.fields.lock();
    if (!fields) return false;
    auto& f = **fields;
    if (!label.empty()) {
      if (f.own_window != foreground) f.return_to_workbench = f.workbench_active;
      f.own_window = foreground;
      f.own_window_label = label;
      return true;
    }
    if (f.own_window == 0) return false;
    f.own_window = 0;
    held = std::exchange(f.own_window_label, {});
    give_back = std::exchange(f.return_to_workbench, false);
  }
  // Still shown: the user went on from it to another window.
  if (own || window_shown(app, held)) return false;
  if (give_back)
    core::ignore_error(activate_workbench_window(app), "the window manager may refuse the focus");
  return true;
}

bool foreground_is_own_small_window(shell::AppContext& app) {
  return !own_small_window(app, current_foreground(app)).empty();
}

}  // namespace

void on_workbench_foreground_event(shell::AppContext& app) {
  auto hook = app.find<WorkbenchForegroundHook>();
  if (!hook) return;
  {
    auto installed = hook->installed.lock();
    if (!installed || !**installed) return;
  }
  if (workbench_handle(app) == 0 || !workbench_visible(app)) return;
  if (capture_holds_foreground(app)) return;
  const bool own = foreground_belongs_to_workbench(app);
  auto state = app.find<WorkbenchForegroundState>();
  if (state && own_small_window_event(app, *state, own)) return;
  if (state) {
    if (auto fields = state->fields.lock(); fields) (*fields)->workbench_active = own;
  }
  if (state && !own) {
    if (auto fields = state->fields.lock(); fields && current_foreground(app) == (*fields)->last_foreground)
      return;
  }
  if (own) {
    note_workbench_foreground(app, true);
    return;
  }
  if (!state) return;
  std::uint64_t generation = 0;
  {
    auto fields = state->fields.lock();
    if (!fields || !(*fields)->armed) return;
    generation = (*fields)->generation;
  }
  outside_dismiss_task(app, generation);
}

void outside_dismiss_task(shell::AppContext& app, std::uint64_t generation) {
  // It sleeps, so it waits on the blocking pool: a fixed worker held here is one the timers lack.
  app.spawn_blocking([&app, generation] {
    app.clock().sleep_for(kOutsideDismissDelay);
    core::ignore_error(
        app.platform().ui->post([&app, generation] { dismiss_workbench_outside(app, generation); }),
        "no event loop left: nothing to dismiss");
  });
}

void dismiss_workbench_outside(shell::AppContext& app, std::uint64_t generation) {
  if (workbench_handle(app) == 0) return;
  if (!workbench_visible(app) || foreground_belongs_to_workbench(app)) return;
  if (update_in_progress(app) || capture_holds_foreground(app) || foreground_is_own_small_window(app)) return;
  if (!claim_outside_dismiss(app, generation)) return;
  if (app.has<settings::SettingsState>() && !settings::resume_shortcut_recording(app)) return;
  if (auto hidden = hide_window_passive(app, kWorkbenchLabel); !hidden) {
    core::log::error("tavolet_lib::primary_surface::popup")
        .kv("target", "workbench")
        .kv("action", "outside_dismiss")
        .kv("code", hidden.error());
    return;
  }
  core::ignore_error(app.events().emit_checked(kWorkbenchHiddenEvent, nlohmann::json(nullptr)),
                     "the window is hidden whether or not its page hears of it");
}

}  // namespace tavolet::surfaces

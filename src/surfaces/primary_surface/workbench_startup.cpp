/*
 * Sets up the workbench's shared state during startup and ties it to window events and the
 * settings focus check. One step creates the state objects first and only then installs the
 * routing handlers and the page check. A separate step starts the liveness watchdog.
 */
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "shell/runtime_liveness.h"
#include "shell/startup.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces {

// Checks from the outside in: the window exists, has focus, and shows the settings page. A missing
// or unfocused window gives the same code, while another page gives its own.
core::Status check_settings_page_focus(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return core::fail("settings_focus_required");
  if (!TRY(windows.is_focused(kWorkbenchLabel))) return core::fail("settings_focus_required");
  auto state = app.find<WorkbenchState>();
  if (!state) return core::fail("workbench_state_failed");
  const auto [revision, page] = TRY(read_workbench_page(*state));
  if (page != WorkbenchPage::settings) return core::fail("settings_page_required");
  return core::ok();
}

// With no SettingsDesktop nothing is installed, so it has to be in the app before this runs. The
// closure keeps a pointer to the app, which must outlive it.
void install_settings_page_check(shell::AppContext& app) {
  // The settings' own check knows only the window; the page is the workbench's to tell.
  if (auto desktop = app.find<settings::SettingsDesktop>())
    desktop->check_settings_focus = [context = &app] { return check_settings_page_focus(*context); };
}

void add_workbench_startup_steps(shell::StartupHooks& hooks) {
  hooks.chain(shell::StartupStep::kWorkbenchStates, [](shell::StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    app.emplace<WorkbenchState>();
    app.emplace<WorkbenchForegroundState>();
    app.emplace<WorkbenchForegroundHook>();
    // Neighbours that later subsystems fill in; until then their absence answers.
    app.emplace<WorkbenchNeighbours>();
    app.emplace<RoutingNeighbours>();
    install_routing(app);
    install_settings_page_check(app);
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kLivenessWatchdog, [](shell::StartupScope& scope) -> core::Status {
    shell::start_runtime_liveness(scope.app);
    return core::ok();
  });
}

}  // namespace tavolet::surfaces

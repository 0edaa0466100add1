// The settings subsystem's steps of the set-up: the store and the usage ledger in the first order, their
// states in the second, the right-Alt trigger after every store state, and the start-up registration of
// the shortcuts once every state exists.
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "settings/single_key_shortcut.h"
#include "settings/trial_ledger.h"
#include "shell/startup.h"

namespace tavolet::settings {

using platform::kWorkbenchLabel;

namespace {

using shell::StartupScope;
using shell::StartupStep;

// The window's part of the recording check; the workbench's set-up replaces it with one that also reads
// the page it shows (only the settings page may record).
core::Status check_workbench_focus(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return core::fail("settings_focus_required");
  auto focused = TRY(windows.is_focused(kWorkbenchLabel));
  if (!focused) return core::fail("settings_focus_required");
  return core::ok();
}

}  // namespace

void add_settings_startup_steps(shell::StartupHooks& hooks,
                                std::function<std::optional<core::Status>(shell::AppContext&)> toggle_voice) {
  hooks.chain(StartupStep::kSettingsStore, [](StartupScope& scope) -> core::Status {
    auto state = TRY(open_settings_store(scope.database_path, scope.app.platform().shortcuts.get()));
    scope.pending.put(std::move(state));
    return core::ok();
  });
  hooks.chain(StartupStep::kTrialLedger, [](StartupScope& scope) -> core::Status {
    scope.pending.put(
        TRY(open_trial_ledger(scope.database_path, static_cast<std::int64_t>(scope.ledger_time_ms))));
    return core::ok();
  });
  hooks.chain(StartupStep::kRegisterSettingsState, [](StartupScope& scope) -> core::Status {
    if (auto state = scope.pending.take<SettingsState>()) {
      if (auto appearance = load_workbench_appearance(*state)) apply_theme(scope.app, *appearance);
      scope.app.manage(std::move(state));
    }
    if (!scope.app.has<SettingsDesktop>()) {
      auto desktop = std::make_shared<SettingsDesktop>();
      desktop->check_settings_focus = [app = &scope.app] { return check_workbench_focus(*app); };
      scope.app.manage(std::move(desktop));
    }
    return core::ok();
  });
  hooks.chain(StartupStep::kRegisterTrialLedger, [](StartupScope& scope) -> core::Status {
    if (auto ledger = scope.pending.take<TrialLedgerState>()) scope.app.manage(std::move(ledger));
    return core::ok();
  });
  hooks.chain(StartupStep::kRightAltTrigger, [toggle_voice](StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    auto trigger = TRY(start_right_alt_trigger(app, [toggle_voice, &app]() -> std::optional<core::Status> {
      if (!toggle_voice) return std::nullopt;
      return toggle_voice(app);
    }));
    app.manage(std::move(trigger));
    return core::ok();
  });
  hooks.chain(StartupStep::kStartupShortcuts, [](StartupScope& scope) -> core::Status {
    register_startup_shortcuts(scope.app);
    return core::ok();
  });
}

}  // namespace tavolet::settings

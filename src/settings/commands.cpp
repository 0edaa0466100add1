/*
 * Connects named commands to the settings, shortcut and trial-ledger functions, and gives other
 * subsystems entry points that need only the AppContext. The register functions add lambdas to the
 * CommandRegistry together with param descriptions of their arguments; a lambda then works on the
 * shared state and answers JSON or a bare Status. SettingsState and TrialLedgerState are shared
 * between commands, while a ShortcutHost is built afresh for each operation. At start-up the
 * settings state must be managed before the right-Alt trigger, and the trigger before the
 * shortcuts are registered, because each step looks up what an earlier one left in the context.
 */
#include "settings/commands.h"

#include <future>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "settings/log_target.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/single_key_shortcut.h"
#include "settings/trial_ledger.h"
#include "shell/command_registry.h"

namespace tavolet::settings {
namespace {

using core::fail;
using core::Result;
using nlohmann::json;
using shell::AppContext;
namespace param = shell::param;

// Dereferences the platform's shortcuts, so they must be present. The right-Alt state is looked up
// on each call, so a host built before that state is managed does not carry it; build a new host
// rather than keeping one.
ShortcutHost shortcut_host(AppContext& app) {
  return ShortcutHost{*app.platform().shortcuts, app.find<RightAltShortcutState>()};
}

// Shared by update and reset: an accelerator is applied as given, and nullopt selects the action's
// default. An unknown action id or a clock before the epoch answers before any binding is touched
// and without a log record; log_action only labels the records.
Result<json> change_binding(AppContext& app, SettingsState& state, const std::string& action_id,
                            const std::optional<std::string>& accelerator, std::string_view log_action) {
  auto action = shortcut_action_from_id(action_id);
  if (!action) return fail("shortcut_action_not_found");
  const auto now = app.clock().now_unix_ms();
  if (now < 0) return fail("system_time_failed", "system time is before the Unix epoch");
  // The host needs to live only for this one call, so it stays inside the lambda, and both the
  // binding's success and its failure come out as one Result to log below.
  auto view = [&]() -> Result<ShortcutSettingView> {
    auto host = shortcut_host(app);
    return apply_shortcut_binding(state, host, *action,
                                  accelerator ? std::string_view(*accelerator) : default_accelerator(*action),
                                  now);
  }();
  if (!view) {
    core::log::error(kSettingsModule)
        .kv("target", "shortcut")
        .kv("action", log_action)
        .kv("status", "error")
        .kv("action_id", action_id)
        .kv("code", view.error());
    // Wrapped again because the view's Result and the JSON Result are different types; the code
    // itself passes through unchanged.
    return fail(view.error());
  }
  // The record takes the action and accelerator from the returned view, so after a reset it shows
  // the accelerator that was applied although the caller passed none.
  core::log::info(kSettingsModule)
      .kv("target", "shortcut")
      .kv("action", log_action)
      .kv("status", "success")
      .kv("action_id", shortcut_action_id(view->action))
      .kv("accelerator", view->accelerator);
  return shortcut_view_json(*view);
}

// Appearance and capture settings. TRY ends the registration at the first command the registry
// refuses, leaving the earlier ones added.
core::Status register_store_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_workbench_appearance",
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        return workbench_appearance_json(TRY(load_workbench_appearance(*state)));
      },
      param::state<SettingsState>()));
  TRY(registry.add(
      "save_workbench_appearance",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<SettingsState> state,
         WorkbenchAppearance appearance) -> Result<json> {
        // Only the failure is logged here, because store_workbench_appearance writes its own
        // success record.
        auto stored = store_workbench_appearance(*state, appearance);
        if (!stored) {
          core::log::error(kRootModule)
              .kv("target", "appearance")
              .kv("action", "save")
              .kv("status", "error")
              .kv("code", stored.error());
          return fail(stored.error());
        }
        // The theme changes only after the store has succeeded, so a refused or failed save leaves
        // the menus and pages as they were.
        apply_theme(app, appearance);
        return workbench_appearance_json(appearance);
      },
      param::app(), param::state<SettingsState>(), param::arg<WorkbenchAppearance>("appearance")));
  TRY(registry.add(
      "get_capture_settings",
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        return capture_settings_json(TRY(load_capture_settings(*state)));
      },
      param::state<SettingsState>()));
  TRY(registry.add(
      "save_capture_settings",
      [](std::shared_ptr<SettingsState> state, CaptureSettings settings) -> Result<json> {
        auto stored = store_capture_settings(*state, settings);
        if (!stored) {
          core::log::error(kRootModule)
              .kv("target", "capture_settings")
              .kv("action", "save")
              .kv("status", "error")
              .kv("code", stored.error());
          return fail(stored.error());
        }
        // store_capture_settings logs nothing on success, so the command does it, unlike the
        // appearance save above.
        core::log::info(kSettingsModule)
            .kv("target", "capture_settings")
            .kv("action", "save")
            .kv("status", "success")
            .kv("keep_windows_visible", settings.keep_windows_visible);
        return capture_settings_json(settings);
      },
      param::state<SettingsState>(), param::arg<CaptureSettings>("settings")));
  return core::ok();
}

core::Status register_shortcut_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_shortcut_settings",
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        auto views = TRY(list_shortcut_views(*state));
        // Starts as an explicit array so that an empty list answers [] and not null.
        auto out = json::array();
        for (const auto& view : views) out.push_back(shortcut_view_json(view));
        return out;
      },
      param::state<SettingsState>()));
  TRY(registry.add(
      "begin_shortcut_recording",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<SettingsState> state,
         std::shared_ptr<SettingsDesktop> desktop) -> core::Status {
        auto host = shortcut_host(app);
        // The focus check is handed over as a callable and is not run here;
        // begin_shortcut_recording receives it together with the host and state.
        return begin_shortcut_recording(host, *state, desktop->check_settings_focus);
      },
      param::app(), param::state<SettingsState>(), param::state<SettingsDesktop>()));
  TRY(registry.add(
      "end_shortcut_recording",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<SettingsState> state) -> core::Status {
        auto host = shortcut_host(app);
        // The same function serves the AppContext overload below, so ending a recording by command
        // and by leaving the page take one path.
        return resume_shortcut_recording(host, *state);
      },
      param::app(), param::state<SettingsState>()));
  TRY(registry.add(
      "set_shortcut_binding",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<SettingsState> state, std::string action_id,
         std::string accelerator) { return change_binding(app, *state, action_id, accelerator, "update"); },
      param::app(), param::state<SettingsState>(), param::arg<std::string>("actionId"),
      param::arg<std::string>("accelerator")));
  TRY(registry.add(
      "reset_shortcut_binding",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<SettingsState> state,
         std::string action_id) { return change_binding(app, *state, action_id, std::nullopt, "reset"); },
      param::app(), param::state<SettingsState>(), param::arg<std::string>("actionId")));
  return core::ok();
}

// Reads the clock first: a time that checked_now_unix_ms refuses ends the call before the ledger
// is read.
Result<TrialSummary> current_summary(AppContext& app, TrialLedgerState& ledger) {
  const auto now = TRY(checked_now_unix_ms(app.clock()));
  return read_trial_summary(ledger, now);
}

// Voice input's clipboard writer when start-up provides it, else the platform's clipboard.
std::function<core::Status(const std::string&)> clipboard_writer(AppContext& app) {
  if (auto desktop = app.find<SettingsDesktop>(); desktop && desktop->write_clipboard_text)
    return desktop->write_clipboard_text;
  // Captures the clipboard handle and not app, so the writer can run on a blocking thread without
  // reaching into the context.
  return
      [clipboard = app.platform().clipboard](const std::string& text) { return clipboard->write_text(text); };
}

// The summary's figures that its records carry, after the record's own fields.
void summary_fields(core::log::Line& record, const TrialSummary& summary) {
  record.kv("days", summary.days)
      .kv("valid_actions", summary.valid_action_count)
      .kv("active_days", summary.active_days);
}

core::Status register_trial_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_local_trial_summary",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<TrialLedgerState> ledger) -> Result<json> {
        auto summary = TRY(current_summary(app, *ledger));
        // The temporary log record lives until the end of the full expression, which is what lets
        // summary_fields add to it by reference.
        summary_fields(core::log::debug(kTrialLedgerModule)
                           .kv("target", "trial_ledger")
                           .kv("action", "summary")
                           .kv("status", "success"),
                       summary);
        return trial_summary_json(summary);
      },
      param::app(), param::state<TrialLedgerState>()));
  TRY(registry.add(
      "clear_local_trial_events",
      [](std::shared_ptr<TrialLedgerState> ledger) -> Result<json> {
        // A failed clear returns through TRY, so the record below is written only for a completed
        // deletion and carries the same count as the answer.
        auto deleted = TRY(clear_trial_events(*ledger));
        core::log::info(kTrialLedgerModule)
            .kv("target", "trial_ledger")
            .kv("action", "clear")
            .kv("status", "success")
            .kv("deleted_count", deleted);
        return json(deleted);
      },
      param::state<TrialLedgerState>()));
  TRY(registry.add(
      "copy_anonymous_trial_report",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<TrialLedgerState> ledger) -> core::Status {
        auto summary = TRY(current_summary(app, *ledger));
        // The report is built before the blocking task starts, and shared ownership keeps the text
        // alive for as long as the task holds it. The summary stays here for the success record.
        auto report = std::make_shared<std::string>(anonymous_trial_report(summary, app.get().version()));
        // nullopt: the blocking task ended abnormally.
        auto written = std::make_shared<std::promise<std::optional<core::Status>>>();
        // The future has to be taken from the promise once, before the task can fulfil it. The
        // promise sits in a shared_ptr because it cannot be copied, while the lambda captures by
        // copy.
        auto answer = written->get_future();
        // The writer is chosen on the calling thread, so the task itself makes no lookup in the
        // context.
        auto write = clipboard_writer(app);
        // The write may block while it retries, so it runs on a blocking thread; the command still
        // waits for its result before it answers.
        app.get().spawn_blocking([write, report, written] {
          try {
            written->set_value(write(*report));
          } catch (...) {
            written->set_value(std::nullopt);
          }
        });
        std::optional<core::Status> outcome;
        try {
          outcome = answer.get();
        } catch (const std::future_error&) {
        }
        // Two kinds of failure stay apart: an exception from the writer arrives as nullopt and
        // gets this general code, while a Status the writer returned keeps its own code and is
        // logged below.
        if (!outcome) return fail("clipboard_write_failed");
        auto status = *outcome;
        if (!status) {
          core::log::error(kTrialLedgerModule)
              .kv("target", "trial_ledger")
              .kv("action", "copy_report")
              .kv("status", "error")
              .kv("code", status.error());
          return status;
        }
        summary_fields(core::log::info(kTrialLedgerModule)
                           .kv("target", "trial_ledger")
                           .kv("action", "copy_report")
                           .kv("status", "success"),
                       summary);
        return core::ok();
      },
      param::app(), param::state<TrialLedgerState>()));
  return core::ok();
}

}  // namespace

// Menus and web views are each optional and skipped when absent. The menus get a yes or no, so
// "light" and "system" both pass false, while the pages receive the theme name itself and can tell
// the two apart.
void apply_theme(shell::AppContext& app, const WorkbenchAppearance& appearance) {
  if (auto& menus = app.platform().menus) menus->set_dark(appearance.theme == "dark");
  if (auto& views = app.platform().web_views) views->set_page_theme(appearance.theme);
}

void record_trial_event(const shell::AppContext& app, TrialEventKind kind, TrialOutcome outcome,
                        std::uint64_t duration_ms) {
  record_trial_event(app.find<TrialLedgerState>(), app.clock(), kind, outcome, duration_ms);
}

// Uses state and not find, so missing settings end the call with an error the caller receives,
// where register_startup_shortcuts only logs.
core::Status resume_shortcut_recording(shell::AppContext& app) {
  auto state = TRY(app.state<SettingsState>("settings", "resume_shortcut_recording"));
  auto host = shortcut_host(app);
  return resume_shortcut_recording(host, *state);
}

core::Result<std::shared_ptr<RightAltShortcutState>> start_right_alt_trigger(
    shell::AppContext& app, std::function<std::optional<core::Status>()> toggle_voice) {
  // A weak hold: the dispatch thread must not keep the settings alive, nor look into the context while the
  // managed states are being released.
  std::weak_ptr<SettingsState> settings = app.find<SettingsState>();
  // A weak_ptr made from an empty lookup stays empty even if the settings are managed later, hence
  // the required order. Once the settings are released, lock answers null and the dispatch target
  // has to cope with that.
  return start_right_alt_trigger(
      right_alt_hook_flags(), app.platform().keyboard,
      RightAltDispatchTarget{[settings] { return settings.lock(); }, std::move(toggle_voice)});
}

// Returns nothing, so missing settings are logged and start-up goes on without registered
// shortcuts.
void register_startup_shortcuts(shell::AppContext& app) {
  auto state = app.find<SettingsState>();
  auto host = shortcut_host(app);
  if (!state) {
    core::log::error(kSettingsModule)
        .kv("target", "shortcut")
        .kv("action", "start_register")
        .kv("status", "error")
        .kv("code", "state_lock_failed");
    return;
  }
  register_startup_shortcuts(host, *state);
}

// Stops at the first group that fails; the groups do not depend on each other, so their order is
// free.
core::Status register_settings_commands(shell::CommandRegistry& registry) {
  TRY(register_store_commands(registry));
  TRY(register_shortcut_commands(registry));
  TRY(register_trial_commands(registry));
  return core::ok();
}

}  // namespace tavolet::settings

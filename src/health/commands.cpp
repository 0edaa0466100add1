/*
 * Carries out the health commands and brings the health states to life at start-up. The three
 * commands that change the timer or settings check or prepare their input, then hand a small edit
 * to commit_change, which applies it to a copy, saves the copy and swaps it in under one lock.
 * Their answer, like that of the plain read, is the status JSON built from the shared runtime
 * while that lock is held. The reminder commands registered here only pass through to the reminder
 * window's functions, which work on a separate state.
 */
#include "health/commands.h"

#include <SQLiteCpp/Database.h>

#include <functional>

#include "core/log.h"
#include "core/text.h"
#include "health/health_reminder_window.h"
#include "health/health_timer.h"
#include "shell/command_registry.h"
#include "shell/decoded_param.h"
#include "shell/startup.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::health {

using core::fail;
using core::Result;
using nlohmann::json;
namespace param = shell::param;

namespace {

// Must stay in step with kLongestTimerMs: if this bound allowed more than that one, a longer timer
// would be saved but its row refused as corrupt at the next start.
constexpr std::uint32_t kLongestTimerMinutes = 1440;

// A value that is not a string and an unknown name get the same error text. The names come from
// timer_mode_name, but the list in the message is written by hand, so a new mode must be added
// there too.
std::expected<TimerMode, std::string> decode_mode(const json& value) {
  if (value.is_string())
    if (auto mode = parse_timer_mode(value.get<std::string>())) return *mode;
  return std::unexpected(
      std::string("unknown variant, expected one of `work`, `short_break`, `long_break`, `custom`"));
}

// Names match exactly, so "Start" is refused.
std::expected<FocusAction, std::string> decode_action(const json& value) {
  if (value.is_string()) {
    // get_ref throws on any other JSON type, so the is_string check must come first.
    const auto& name = value.get_ref<const std::string&>();
    if (name == "start") return FocusAction::start;
    if (name == "pause") return FocusAction::pause;
    if (name == "reset") return FocusAction::reset;
  }
  return std::unexpected(std::string("unknown variant, expected one of `start`, `pause`, `reset`"));
}

// The frame of every change: a copy under the lock, today's rollover, the change, the save, and only then
// the shared state; a failed save leaves memory and disk as they were.
Result<json> commit_change(shell::AppContext& app, HealthState& state,
                           const std::function<void(HealthRuntime&)>& change) {
  // The lock is held until the return, so the callback runs with it held, and no other holder sees
  // a state between the save and the swap.
  auto guard = TRY(state.fields.lock());
  auto& fields = *guard;
  const std::string today = TRY(health_today(*fields.connection));
  HealthRuntime copy = fields.runtime;
  // Rolled before the edit, so a change made after midnight does not save yesterday's counts under
  // the new day.
  roll_health_day(copy.model, today);
  change(copy);
  // Each change, even one to the settings alone, drops a focus end that is still pending.
  copy.focus_end_pending = false;
  // Raised on the copy, so a failed save uses up no revision number.
  ++copy.revision;
  TRY(save_health_state(*fields.connection, copy.model));
  fields.runtime = std::move(copy);
  // The time before a change is not counted by the timer, and its once-a-minute save starts again.
  fields.last_tick = app.clock().now();
  fields.last_saved = fields.last_tick;
  return health_status_json(fields.runtime);
}

std::string_view action_log_name(FocusAction action) {
  switch (action) {
    case FocusAction::start:
      return "Start";
    case FocusAction::pause:
      return "Pause";
    case FocusAction::reset:
      break;
  }
  return "Reset";
}

}  // namespace

json health_status_json(const HealthRuntime& runtime) {
  const auto& model = runtime.model;
  // Rounds up, so 0 appears only when no time is left: 1 ms gives 1 and 1500 ms gives 2. Testing
  // the remainder, rather than adding 999 first, cannot overflow.
  const std::uint64_t remaining_seconds =
      model.remaining_ms / 1000 + (model.remaining_ms % 1000 != 0 ? 1 : 0);
  return json{{"settings", json(health_settings_json(model.settings))},
              {"mode", timer_mode_name(model.mode)},
              {"remainingSeconds", remaining_seconds},
              {"durationSeconds", timer_mode_duration_ms(model.mode, model.timer_duration_ms) / 1000},
              {"running", runtime.running},
              {"today", json(today_stats_json(model.stats))},
              {"revision", runtime.revision},
              {"timerTitle", model.timer_title}};
}

// The rollover here changes the shared model but not the revision, so two answers with the same
// revision can differ in today's stats.
Result<json> get_health_status(HealthState& state) {
  auto guard = TRY(state.fields.lock());
  const std::string today = TRY(health_today(*guard->connection));
  // Seen, not saved: the next change or timer save writes the new day.
  roll_health_day(guard->runtime.model, today);
  return health_status_json(guard->runtime);
}

Result<json> save_health_settings(shell::AppContext& app, HealthState& state,
                                  const HealthSettings& settings) {
  // Checked before the lock is taken, so refused settings touch neither memory nor disk.
  TRY(validate_health_settings(settings));
  auto status = TRY(commit_change(app, state, [&](HealthRuntime& copy) {
    copy.model.settings = settings;
    // Reminders count from zero after every settings save: one that was 20 minutes into a
    // 30-minute interval starts again, even if only `muted` changed.
    copy.reminder_elapsed_ms = {};
  }));
  // Comes after the commit, when the new settings are already in the shared state and the lock has
  // been released.
  drop_switched_off_reminders(app);
  core::log::info(kHealthModule).kv("target", "health").kv("action", "save").kv("status", "success");
  return status;
}

// A given mode is applied first, whatever the action: pause with `short_break` leaves that mode
// stopped at its full 300,000 ms. Without a mode, the action works on the current one.
Result<json> control_health_focus(shell::AppContext& app, HealthState& state, FocusAction action,
                                  std::optional<TimerMode> mode) {
  auto status = TRY(commit_change(app, state, [&](HealthRuntime& copy) {
    auto& model = copy.model;
    if (mode) {
      model.mode = *mode;
      model.remaining_ms = timer_mode_duration_ms(model.mode, model.timer_duration_ms);
    }
    // Read after the mode switch, so the length belongs to the new mode.
    const std::uint64_t length = timer_mode_duration_ms(model.mode, model.timer_duration_ms);
    switch (action) {
      case FocusAction::start:
        // Only a finished timer is refilled. Work mode paused at 600,000 ms resumes from there,
        // while at 0 it starts again from 1,500,000.
        if (model.remaining_ms == 0) model.remaining_ms = length;
        copy.running = true;
        break;
      case FocusAction::pause:
        copy.running = false;
        break;
      case FocusAction::reset:
        copy.running = false;
        model.remaining_ms = length;
        break;
    }
  }));
  core::log::info(kHealthModule)
      .kv("target", "health")
      .kv("action", "focus")
      .kv("command", action_log_name(action))
      .kv("status", "success");
  return status;
}

Result<json> configure_health_timer(shell::AppContext& app, HealthState& state, const std::string& title,
                                    std::uint32_t minutes) {
  // The trimmed title is both checked and stored, so a title of blanks becomes empty and is
  // refused.
  const std::string trimmed(core::trim_white_space(title));
  if (minutes == 0 || minutes > kLongestTimerMinutes || !valid_timer_title(trimmed))
    return fail("health_timer_invalid");
  const std::uint64_t duration = static_cast<std::uint64_t>(minutes) * kMinuteMs;
  auto status = TRY(commit_change(app, state, [&](HealthRuntime& copy) {
    copy.model.timer_title = trimmed;
    copy.model.timer_duration_ms = duration;
    copy.model.remaining_ms = duration;
    // Custom is the mode whose length comes from timer_duration_ms. Setting the remaining time to
    // that same length keeps it within the limit load_row enforces.
    copy.model.mode = TimerMode::custom;
    copy.running = false;
  }));
  core::log::info(kHealthModule)
      .kv("target", "health")
      .kv("action", "configure_timer")
      .kv("status", "success")
      .kv("minutes", minutes);
  return status;
}

// The param entries line up by position with each lambda's parameters, so the two lists must be
// changed together.
core::Status register_health_commands(shell::CommandRegistry& registry) {
  // The arguments come first: a call that does not decode is refused before anything else happens. The
  // calling window is checked by the registry's label-check table.
  TRY(registry.add(
      "get_health_status", [](std::shared_ptr<HealthState> state) { return get_health_status(*state); },
      param::state<HealthState>()));
  TRY(registry.add(
      "save_health_settings",
      [](HealthSettings settings, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<HealthState> state) { return save_health_settings(app, *state, settings); },
      param::Decoded<HealthSettings>{"settings", decode_health_settings}, param::app(),
      param::state<HealthState>()));
  // The mode may be left out, which reaches the lambda as an empty optional and keeps the current
  // mode.
  TRY(registry.add(
      "control_health_focus",
      [](FocusAction action, std::optional<TimerMode> mode, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<HealthState> state) { return control_health_focus(app, *state, action, mode); },
      param::Decoded<FocusAction>{"action", decode_action},
      param::Decoded<TimerMode, true>{"mode", decode_mode}, param::app(), param::state<HealthState>()));
  TRY(registry.add(
      "configure_health_timer",
      [](std::string title, std::uint32_t minutes, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<HealthState> state) { return configure_health_timer(app, *state, title, minutes); },
      param::arg<std::string>("title"), param::arg<std::uint32_t>("minutes"), param::app(),
      param::state<HealthState>()));
  TRY(registry.add(
      "get_health_reminder",
      [](std::shared_ptr<HealthReminderState> state) { return get_health_reminder(*state); },
      param::state<HealthReminderState>()));
  // The window sends back the revision it was given, so a late call about an older reminder can be
  // told apart and ignored.
  TRY(registry.add(
      "health_reminder_ready",
      [](std::uint64_t revision, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<HealthReminderState> state) { return health_reminder_ready(app, *state, revision); },
      param::arg<std::uint64_t>("revision"), param::app(), param::state<HealthReminderState>()));
  TRY(registry.add(
      "dismiss_health_reminder",
      [](std::uint64_t revision, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<HealthReminderState> state) {
        return dismiss_health_reminder(app, *state, revision);
      },
      param::arg<std::uint64_t>("revision"), param::app(), param::state<HealthReminderState>()));
  return core::ok();
}

void add_health_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  hooks.steps.try_emplace(shell::StartupStep::kHealthState, [](StartupScope& scope) -> core::Status {
    // A failure here ends the step before either health state is registered.
    auto state = TRY(open_health_state(scope.database_path, scope.app.clock()));
    scope.app.manage<HealthState>(std::move(state));
    scope.app.emplace<HealthReminderState>();
    return core::ok();
  });
  hooks.steps.try_emplace(shell::StartupStep::kHealthTimer, [](StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    // The hook captures the app by reference, so the app must outlive it. It is set before the
    // timer starts.
    if (auto neighbours = app.find<surfaces::RoutingNeighbours>())
      neighbours->close_health_reminder = [&app] { hide_health_reminder_on_close(app); };
    run_health_timer(app);
    return core::ok();
  });
}

}  // namespace tavolet::health

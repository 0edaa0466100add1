#include "health/health_timer.h"

#include <algorithm>
#include <memory>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "health/health_reminder_window.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface.h"

namespace tavolet::health {

using nlohmann::json;

namespace {

bool pet_visible(shell::AppContext& app) {
  // A missing pet window, or one whose visibility cannot be read, counts as hidden.
  auto visible = window_visibility(app, kPetLabel);
  return visible && *visible;
}

}  // namespace

json health_reminder_notice(const HealthReminderFields& fields) {
  return json{{"revision", fields.revision}, {"messages", fields.messages}};
}

std::string focus_end_message(const Model& model) {
  switch (model.mode) {
    case TimerMode::work:
      return std::string(kWorkEndText);
    case TimerMode::short_break:
    case TimerMode::long_break:
      return std::string(kBreakEndText);
    case TimerMode::custom:
      break;
  }
  return model.timer_title;
}

bool health_tick_gate_open(shell::AppContext& app) {
  if (!pet_visible(app)) return false;
  auto neighbours = app.find<surfaces::PetSurfaceNeighbours>();
  if (neighbours && neighbours->capture_active && neighbours->capture_active()) return false;
  if (neighbours && neighbours->update_in_progress && neighbours->update_in_progress()) return false;
  return true;
}

bool is_health_muted(HealthState& state) {
  auto guard = state.fields.lock();
  return !guard || (*guard)->runtime.model.settings.muted;
}

bool health_reminder_allowed(shell::AppContext& app) {
  if (!health_tick_gate_open(app)) return false;
  auto state = app.find<HealthState>();
  return state && !is_health_muted(*state);
}

namespace {

// The reminder texts whose reminder is switched off now; all of them when the settings cannot be read.
std::vector<std::string_view> switched_off_reminders(shell::AppContext& app) {
  std::vector<std::string_view> off;
  auto state = app.find<HealthState>();
  auto guard = state ? state->fields.lock() : core::fail("health_state_failed");
  for (std::size_t i = 0; i < kReminderCount; ++i)
    if (!guard || !(*guard)->runtime.model.settings.reminder(i).enabled) off.push_back(kReminderTexts[i]);
  return off;
}

bool listed(const std::vector<std::string_view>& texts, std::string_view message) {
  return std::find(texts.begin(), texts.end(), message) != texts.end();
}

}  // namespace

void drop_switched_off_reminders(shell::AppContext& app) {
  const auto off = switched_off_reminders(app);
  auto state = app.find<HealthReminderState>();
  if (!state) return;
  auto guard = state->fields.lock();
  if (!guard) return;
  auto& fields = **guard;
  // A new revision: a card asked for with the queue as it was is not shown.
  if (std::erase_if(fields.messages, [&](const std::string& message) { return listed(off, message); }) > 0)
    ++fields.revision;
}

void publish_health_reminders(shell::AppContext& app, const std::vector<std::string>& messages) {
  auto state = app.find<HealthReminderState>();
  auto guard = state ? state->fields.lock() : core::fail("health_reminder_state_failed");
  if (!guard) {
    core::log::error(kHealthModule).kv("target", "health").kv("action", "notify").kv("status", "error");
    return;
  }
  auto& fields = **guard;
  for (const auto& message : messages) {
    const auto length = core::scalar_count(message);
    if (length < 1 || length > kLongestTitle) continue;
    if (std::find(fields.messages.begin(), fields.messages.end(), message) != fields.messages.end()) continue;
    if (fields.messages.size() >= kMessagesKept) fields.messages.erase(fields.messages.begin());
    fields.messages.push_back(message);
  }
  ++fields.revision;
  auto sent = app.events().emit_to_checked(kHealthReminderLabel, kHealthReminderEvent,
                                           health_reminder_notice(fields));
  guard->unlock();
  if (!sent) {
    core::log::error(kHealthModule).kv("target", "health").kv("action", "notify").kv("status", "error");
    return;
  }
  core::log::info(kHealthModule)
      .kv("target", "health")
      .kv("action", "notify")
      .kv("status", "success")
      .kv("count", messages.size());
}

void sync_health_reminder_window(shell::AppContext& app) {
  if (!window_exists(app, kHealthReminderLabel)) return;
  auto reminders = app.find<HealthReminderState>();
  if (!reminders) return;
  if (health_reminder_allowed(app)) {
    auto guard = reminders->fields.lock();
    if (!guard || (*guard)->messages.empty()) return;
    auto visible = window_visibility(app, kHealthReminderLabel);
    if (visible && *visible) return;
    // Only the reminder window's page listens; it answers with health_reminder_ready.
    app.events().emit(kHealthReminderEvent, health_reminder_notice(**guard));
    return;
  }
  auto visible = window_visibility(app, kHealthReminderLabel);
  if (!visible || *visible) {
    if (auto hidden = hide_reminder_window(app); !hidden)
      core::log::debug(kHealthModule)
          .kv("target", "health")
          .kv("action", "hide")
          .kv("status", "error")
          .kv("code", hidden.error());
  }
  auto state = app.find<HealthState>();
  if (!state || !is_health_muted(*state)) return;
  auto guard = reminders->fields.lock();
  if (!guard || (*guard)->messages.empty()) return;
  (*guard)->messages.clear();
  ++(*guard)->revision;
}

namespace {

// Steps of a tick on the working copy after the day's rollover: the countdown, the three intervals and the
// end message. Answers whether the tick was counted; the messages it produced are appended.
bool count_tick(HealthRuntime& copy, std::uint64_t elapsed, bool allowed,
                std::vector<std::string>& messages) {
  if (elapsed > kLargestCountedGapMs) {
    // A sleep or a stall: nothing of the gap counts, and every interval starts again.
    copy.reminder_elapsed_ms = {};
    return false;
  }
  auto& model = copy.model;
  ++copy.revision;
  if (copy.running) {
    const std::uint64_t before = model.remaining_ms;
    const std::uint64_t step = std::min(before, elapsed);
    model.remaining_ms -= step;
    if (counts_as_focus(model.mode)) model.stats.focus_ms += step;
    if (elapsed >= before) {
      copy.running = false;
      copy.focus_end_pending = true;
      if (counts_as_focus(model.mode)) ++model.stats.completed;
    }
  }
  for (std::size_t i = 0; i < kReminderCount; ++i) {
    const auto& reminder = model.settings.reminder(i);
    if (!reminder.enabled) continue;
    const std::uint64_t interval = static_cast<std::uint64_t>(reminder.minutes) * kMinuteMs;
    const std::uint64_t sum = copy.reminder_elapsed_ms[i] + elapsed;
    copy.reminder_elapsed_ms[i] = std::min(sum, interval);
    if (allowed && sum >= interval && !model.settings.muted) {
      copy.reminder_elapsed_ms[i] = 0;
      messages.emplace_back(kReminderTexts[i]);
      ++model.stats.fired[i];
    }
  }
  if (allowed && copy.focus_end_pending && !model.settings.muted) {
    messages.push_back(focus_end_message(model));
    copy.focus_end_pending = false;
  }
  return true;
}

std::uint64_t elapsed_ms(core::MonoTime last_tick, core::MonoTime now) {
  if (last_tick > now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick).count());
}

// Whether the window step would do anything, asked without waiting: the reminder window's facts come from
// the window host, and a reminder queue another holds counts as work for the pool.
bool window_step_due(shell::AppContext& app, bool allowed, bool muted) {
  if (!window_exists(app, kHealthReminderLabel)) return false;
  auto reminders = app.find<HealthReminderState>();
  if (!reminders) return false;
  auto guard = reminders->fields.try_lock();
  if (!guard) return true;
  const bool pending = !(*guard)->messages.empty();
  guard->unlock();
  auto visible = window_visibility(app, kHealthReminderLabel);
  if (allowed && !muted) return pending && !(visible && *visible);
  return !visible || *visible || (muted && pending);
}

}  // namespace

HealthTimer::Outcome HealthTimer::fail_tick(std::string_view code) {
  core::log::error(kHealthModule)
      .kv("target", "health")
      .kv("action", "tick")
      .kv("status", "error")
      .kv("code", code);
  paused_until_ = app_.clock().now() + kErrorPause;
  return Outcome::kFailed;
}

HealthTimer::Outcome HealthTimer::hand_off(std::function<Outcome()> job) {
  in_flight_.store(true);
  // The runtime's timer owns the timer; its job keeps it alive while it runs.
  auto self = weak_from_this().lock();
  app_.spawn_blocking([this, self, job = std::move(job)] {
    try {
      last_.store(job());
    } catch (...) {
      core::log::error(kHealthModule).kv("target", "health").kv("action", "tick").kv("status", "error");
      last_.store(Outcome::kFailed);
    }
    in_flight_.store(false, std::memory_order_release);
  });
  return Outcome::kHandedOff;
}

HealthTimer::Outcome HealthTimer::tick() {
  if (in_flight_.load(std::memory_order_acquire)) return Outcome::kBusy;
  if (paused_until_) {
    if (app_.clock().now() < *paused_until_) return Outcome::kPaused;
    paused_until_.reset();
    return hand_off([this] {
      sync_health_reminder_window(app_);
      return Outcome::kResumed;
    });
  }
  auto state = app_.find<HealthState>();
  if (!state) return Outcome::kEnded;
  const bool allowed = health_tick_gate_open(app_);
  const auto full = [this] { return tick_in_full(); };

  bool counted = false;
  bool muted = false;
  {
    // A command holding the lock may be waiting on the database: the pool waits for it instead.
    auto guard = state->fields.try_lock();
    if (!guard) return hand_off(full);
    auto& fields = **guard;
    if (!fields.day.holds(app_.clock().now_unix_ms())) {
      guard->unlock();
      return hand_off(full);  // the day may have changed: the database says
    }
    const auto now = app_.clock().now();
    HealthRuntime copy = fields.runtime;
    roll_health_day(copy.model, fields.day.key);
    std::vector<std::string> messages;
    counted = count_tick(copy, elapsed_ms(fields.last_tick, now), allowed, messages);
    if (!messages.empty() || now - fields.last_saved >= kSaveInterval) {
      // Nothing is kept of this look ahead: the pool runs the tick again, with the save.
      guard->unlock();
      return hand_off(full);
    }
    fields.last_tick = now;
    fields.runtime = std::move(copy);
    muted = fields.runtime.model.settings.muted;
  }
  const auto outcome = counted ? Outcome::kCounted : Outcome::kNotCounted;
  if (window_step_due(app_, allowed, muted))
    return hand_off([this, outcome] {
      sync_health_reminder_window(app_);
      return outcome;
    });
  return outcome;
}

HealthTimer::Outcome HealthTimer::tick_in_full() {
  auto state = app_.find<HealthState>();
  if (!state) return Outcome::kEnded;
  const bool allowed = health_tick_gate_open(app_);

  std::vector<std::string> messages;
  bool counted = false;
  {
    auto guard = state->fields.lock();
    if (!guard) return fail_tick(guard.error().text());
    auto& fields = **guard;
    const auto now = app_.clock().now();
    const std::uint64_t elapsed = elapsed_ms(fields.last_tick, now);
    fields.last_tick = now;

    HealthRuntime copy = fields.runtime;
    const std::int64_t asked_at = app_.clock().now_unix_ms();
    auto today = health_today(*fields.connection);
    if (!today) {
      guard->unlock();
      return fail_tick(today.error().text());
    }
    fields.day = health_day_around(*today, asked_at);
    roll_health_day(copy.model, *today);
    counted = count_tick(copy, elapsed, allowed, messages);

    if (!messages.empty() || now - fields.last_saved >= kSaveInterval) {
      if (auto saved = save_health_state(*fields.connection, copy.model); !saved) {
        guard->unlock();
        return fail_tick(saved.error().text());
      }
      fields.last_saved = now;
    }
    fields.runtime = std::move(copy);
  }
  if (!messages.empty()) publish_health_reminders(app_, messages);
  sync_health_reminder_window(app_);
  return counted ? Outcome::kCounted : Outcome::kNotCounted;
}

void run_health_timer(shell::AppContext& app) {
  auto* runtime = app.runtime();
  if (!runtime) return;
  auto timer = std::make_shared<HealthTimer>(app);
  core::CancellationToken token;
  // The tick decides from memory on the timer thread, which spares a worker's wake-up every second the
  // program runs; its database and window work goes to the blocking pool.
  runtime->every_on_timer_thread(
      kTickPeriod,
      [timer, token] {
        if (timer->tick() == HealthTimer::Outcome::kEnded) token.cancel();
      },
      token);
}

}  // namespace tavolet::health

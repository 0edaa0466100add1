// The health record: the three periodic reminders, the focus timer and today's statistics, kept in memory in
// HealthState and persisted as one JSON document in the single row of "health_state".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::health {

inline constexpr std::string_view kHealthModule = "tavolet_lib::health";
inline constexpr std::string_view DEFAULT_TIMER_TITLE = "时间到了，休息一下吧";
inline constexpr std::uint64_t kDefaultTimerDurationMs = 1'500'000;
inline constexpr std::uint64_t kMinuteMs = 60'000;
inline constexpr std::uint64_t kLongestTimerMs = 86'400'000;
inline constexpr std::size_t kLongestTitle = 40;

enum class TimerMode { work, short_break, long_break, custom };

std::string_view timer_mode_name(TimerMode mode);
std::optional<TimerMode> parse_timer_mode(std::string_view name);
// Work and custom count into the focus statistics; the breaks do not.
bool counts_as_focus(TimerMode mode);

struct ReminderSetting {
  bool enabled = false;
  std::uint32_t minutes = 45;
  bool operator==(const ReminderSetting&) const = default;
};

// The reminders in their fixed order: water (0), movement (1), eyes (2).
inline constexpr std::size_t kReminderCount = 3;

struct HealthSettings {
  ReminderSetting water{false, 45};
  ReminderSetting movement{false, 60};
  ReminderSetting eyes{false, 90};
  bool muted = false;
  const ReminderSetting& reminder(std::size_t index) const;
  bool operator==(const HealthSettings&) const = default;
};

struct TodayStats {
  std::uint64_t focus_ms = 0;
  std::uint32_t completed = 0;
  std::array<std::uint32_t, kReminderCount> fired = {};  // water, movement, eyes
  bool operator==(const TodayStats&) const = default;
};

struct Model {
  HealthSettings settings;
  std::string day;
  TodayStats stats;
  // A new user's timer is the focus timer: the default length is the work mode's 25 minutes.
  TimerMode mode = TimerMode::work;
  std::uint64_t remaining_ms = kDefaultTimerDurationMs;
  std::string timer_title = std::string(DEFAULT_TIMER_TITLE);
  std::uint64_t timer_duration_ms = kDefaultTimerDurationMs;
  bool operator==(const Model&) const = default;
};

// The defaults, with "day" = today's key.
Model default_health_model(std::string today);

// The fields that every change works on as a copy before it commits.
struct HealthRuntime {
  Model model;
  std::array<std::uint64_t, kReminderCount> reminder_elapsed_ms = {};
  std::uint64_t revision = 0;
  bool running = false;
  bool focus_end_pending = false;
};

// Today's key as the database last gave it, and the wall-clock span of that local day: while the clock is
// inside it the timer needs no query to know the day.
struct HealthDay {
  std::string key;
  std::int64_t from_unix_ms = 0;
  std::int64_t until_unix_ms = 0;  // from == until: unknown, ask the database
  bool holds(std::int64_t unix_ms) const { return unix_ms >= from_unix_ms && unix_ms < until_unix_ms; }
};

// The local day around a wall instant, under the key the database answered just after that instant.
HealthDay health_day_around(std::string key, std::int64_t unix_ms);

struct HealthFields {
  HealthRuntime runtime;
  core::MonoTime last_tick;
  core::MonoTime last_saved;
  HealthDay day;
  std::unique_ptr<SQLite::Database> connection;
};

struct HealthState {
  explicit HealthState(HealthFields initial) : fields("health_lock_failed", std::move(initial)) {}
  core::Guarded<HealthFields> fields;
};

// JSON forms, keys in their written order.
nlohmann::ordered_json health_settings_json(const HealthSettings& settings);
nlohmann::ordered_json today_stats_json(const TodayStats& stats);
nlohmann::ordered_json health_model_json(const Model& model);

// The settings as the page sends them: every key required, nothing else; answers the reader's message.
std::expected<HealthSettings, std::string> decode_health_settings(const nlohmann::json& value);
// The stored text as a Model; any departure from the record's rules answers "health_row_corrupt".
core::Result<Model> parse_health_model(std::string_view text);

std::uint64_t timer_mode_duration_ms(TimerMode mode, std::uint64_t timer_duration_ms);
core::Status validate_health_settings(const HealthSettings& settings);
bool validate_health_model(const Model& model);
// Whether a title (as stored) obeys the title rules: not blank, at most 40 characters, no control character.
bool valid_timer_title(std::string_view title);

core::Result<std::string> health_today(SQLite::Database& connection);
void roll_health_day(Model& model, std::string_view today);
core::Status save_health_state(SQLite::Database& connection, const Model& model);

core::Result<std::shared_ptr<HealthState>> open_health_state(const std::filesystem::path& database,
                                                             const core::Clock& clock);

}  // namespace tavolet::health

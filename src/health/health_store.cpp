/*
 * Keeps the health model as one JSON row in SQLite, together with the rules a model must meet.
 * Opening creates the table, asks SQLite for the local date, loads the row and returns a shared
 * state that owns the connection. A load goes from strict JSON through the Fields reader to a
 * Model and then through the value checks; damage found on the way is reported as kCorrupt, which
 * opening answers with a default model, while other load errors stop it. Saving writes the shape
 * that loading reads, so the key names on both sides must change together.
 */
#include "health/health_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"

namespace tavolet::health {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Also a signal: open_health_state compares against this text to choose between starting with
// defaults and failing.
constexpr const char* kCorrupt = "health_row_corrupt";
// Checked on save and on load alike, so removing a value from this list makes stored rows that use
// it corrupt.
constexpr std::uint32_t kValidMinutes[] = {1, 15, 30, 45, 60, 90, 120};
// The order must match HealthSettings::reminder and the `fired` counters, which use the same
// indexes.
constexpr std::string_view kReminderKeys[] = {"water", "movement", "eyes"};

// The check on id allows a single row, and the primary key gives the upsert below the conflict
// that turns a second insert into an update.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL)";
constexpr const char* kReadRow = "SELECT value FROM health_state WHERE id=1";
constexpr const char* kWriteRow =
    "INSERT INTO health_state(id,value) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value";
constexpr const char* kToday = "SELECT date('now','localtime')";

// A record read by key from an object or by position from an array (the record's table order). `strict`
// refuses keys the record does not name; an array must hold at least `required` values and no more than
// the record names.
class Fields {
 public:
  // Required keys must be listed first, because only the first `required` names are checked. The
  // stored model names seven and requires five, so an array of five to seven values passes.
  static Result<Fields> open(const json& value, std::vector<std::string_view> keys, std::size_t required,
                             bool strict) {
    if (value.is_object()) {
      if (strict)
        for (const auto& [key, _] : value.items())
          if (std::find(keys.begin(), keys.end(), key) == keys.end()) return fail(kCorrupt);
      for (std::size_t i = 0; i < required; ++i)
        if (!value.contains(keys[i])) return fail(kCorrupt);
    } else if (value.is_array()) {
      if (value.size() < required || value.size() > keys.size()) return fail(kCorrupt);
    } else {
      return fail(kCorrupt);
    }
    // Keeps a pointer to the value, so the JSON must outlive the Fields made from it.
    return Fields(value, std::move(keys));
  }

  // The value at a field, or null when an optional field is absent.
  const json* at(std::size_t index) const {
    // A short array and a missing key both come out as null, so callers need not know which form
    // was stored.
    if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(keys_[index]);
    return it == value_->end() ? nullptr : &*it;
  }
  template <class T>
  Result<T> get(std::size_t index) const {
    // An absent field is an error here, so optional fields must be tested with at() first.
    const json* v = at(index);
    if (!v) return fail(kCorrupt);
    return core::read_json_value<T>(*v, kCorrupt);
  }

 private:
  Fields(const json& value, std::vector<std::string_view> keys) : value_(&value), keys_(std::move(keys)) {}
  const json* value_;
  std::vector<std::string_view> keys_;
};

Result<ReminderSetting> read_reminder(const json& value) {
  auto fields = TRY(Fields::open(value, {"enabled", "minutes"}, 2, true));
  return ReminderSetting{TRY(fields.get<bool>(0)), TRY(fields.get<std::uint32_t>(1))};
}

Result<HealthSettings> read_settings(const json& value) {
  auto fields = TRY(Fields::open(value, {"water", "movement", "eyes", "muted"}, 4, true));
  HealthSettings settings;
  // open has already required all four fields, so at() cannot return null for them.
  settings.water = TRY(read_reminder(*fields.at(0)));
  settings.movement = TRY(read_reminder(*fields.at(1)));
  settings.eyes = TRY(read_reminder(*fields.at(2)));
  settings.muted = TRY(fields.get<bool>(3));
  return settings;
}

// Not strict: unknown keys in the stats are ignored, whereas in the settings they make the record
// corrupt.
Result<TodayStats> read_stats(const json& value) {
  auto fields = TRY(Fields::open(value, {"focusMs", "completed", "water", "movement", "eyes"}, 5, false));
  TodayStats stats;
  stats.focus_ms = TRY(fields.get<std::uint64_t>(0));
  stats.completed = TRY(fields.get<std::uint32_t>(1));
  // Fields 2, 3 and 4 are water, movement and eyes, which become counters 0, 1 and 2.
  for (std::size_t i = 0; i < kReminderCount; ++i) stats.fired[i] = TRY(fields.get<std::uint32_t>(2 + i));
  return stats;
}

// Decodes one code point of well-formed UTF-8 at `pos`, moving past it.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte tells how many bytes follow. For C3 A9 one follows: 0x03 shifted by six bits,
  // joined with 0x29, gives U+00E9. The text must already be valid UTF-8, since the bytes are not
  // checked here.
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  ++pos;
  for (int i = 0; i < extra && pos < text.size(); ++i, ++pos)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
  return cp;
}

// Works on code points, not bytes: bytes from 0x80 to 0x9F also occur inside ordinary letters,
// such as C3 80 for U+00C0, and must not be taken for control characters.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// These names are stored in the row and accepted by the commands, so renaming one makes rows saved
// with the old name corrupt.
std::string_view timer_mode_name(TimerMode mode) {
  switch (mode) {
    case TimerMode::work:
      return "work";
    case TimerMode::short_break:
      return "short_break";
    case TimerMode::long_break:
      return "long_break";
    case TimerMode::custom:
      break;
  }
  return "custom";
}

std::optional<TimerMode> parse_timer_mode(std::string_view name) {
  // A new mode must be added to this list as well, or its own saved name would not be read back.
  for (auto mode : {TimerMode::work, TimerMode::short_break, TimerMode::long_break, TimerMode::custom})
    if (timer_mode_name(mode) == name) return mode;
  return std::nullopt;
}

bool counts_as_focus(TimerMode mode) {
  return mode == TimerMode::work || mode == TimerMode::custom;
}

// Any index above 1 gives eyes, so callers must stay below kReminderCount.
const ReminderSetting& HealthSettings::reminder(std::size_t index) const {
  return index == 0 ? water : index == 1 ? movement : eyes;
}

// Only the day is set; everything else keeps Model's own initial values.
Model default_health_model(std::string today) {
  Model model;
  model.day = std::move(today);
  return model;
}

ordered_json health_settings_json(const HealthSettings& settings) {
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < kReminderCount; ++i) {
    const auto& reminder = settings.reminder(i);
    out[std::string(kReminderKeys[i])] =
        ordered_json{{"enabled", reminder.enabled}, {"minutes", reminder.minutes}};
  }
  out["muted"] = settings.muted;
  return out;
}

ordered_json today_stats_json(const TodayStats& stats) {
  return ordered_json{{"focusMs", stats.focus_ms},
                      {"completed", stats.completed},
                      {"water", stats.fired[0]},
                      {"movement", stats.fired[1]},
                      {"eyes", stats.fired[2]}};
}

ordered_json health_model_json(const Model& model) {
  return ordered_json{{"settings", health_settings_json(model.settings)},
                      {"day", model.day},
                      {"stats", today_stats_json(model.stats)},
                      {"mode", timer_mode_name(model.mode)},
                      {"remainingMs", model.remaining_ms},
                      {"timerTitle", model.timer_title},
                      {"timerDurationMs", model.timer_duration_ms}};
}

// Checks the shape only. An interval of 20 minutes decodes here and is refused later by
// validate_health_settings.
std::expected<HealthSettings, std::string> decode_health_settings(const json& value) {
  auto settings = read_settings(value);
  if (!settings)
    return std::unexpected(
        std::string("expected an object with exactly the keys water, movement, eyes (each enabled and "
                    "minutes) and muted"));
  return *settings;
}

// Checks structure and types but not values; load_row applies the value rules afterwards.
Result<Model> parse_health_model(std::string_view text) {
  const json document = TRY(core::parse_strict_json(text, kCorrupt));
  auto fields = TRY(Fields::open(
      document, {"settings", "day", "stats", "mode", "remainingMs", "timerTitle", "timerDurationMs"}, 5,
      false));
  Model model;
  model.settings = TRY(read_settings(*fields.at(0)));
  model.day = TRY(fields.get<std::string>(1));
  model.stats = TRY(read_stats(*fields.at(2)));
  auto mode = parse_timer_mode(TRY(fields.get<std::string>(3)));
  if (!mode) return fail(kCorrupt);
  model.mode = *mode;
  model.remaining_ms = TRY(fields.get<std::uint64_t>(4));
  // The last two fields are optional, so a row without them still loads and keeps the model's
  // initial title and duration.
  if (fields.at(5)) model.timer_title = TRY(fields.get<std::string>(5));
  if (fields.at(6)) model.timer_duration_ms = TRY(fields.get<std::uint64_t>(6));
  return model;
}

// Work lasts 25 minutes, a short break 5 and a long break 15. The passed duration matters only for
// the custom mode.
std::uint64_t timer_mode_duration_ms(TimerMode mode, std::uint64_t timer_duration_ms) {
  switch (mode) {
    case TimerMode::work:
      return 1'500'000;
    case TimerMode::short_break:
      return 300'000;
    case TimerMode::long_break:
      return 900'000;
    case TimerMode::custom:
      break;
  }
  return timer_duration_ms;
}

// Applies to switched-off reminders too: one that is disabled with 20 minutes still fails.
Status validate_health_settings(const HealthSettings& settings) {
  for (std::size_t i = 0; i < kReminderCount; ++i) {
    const auto minutes = settings.reminder(i).minutes;
    if (std::find(std::begin(kValidMinutes), std::end(kValidMinutes), minutes) == std::end(kValidMinutes))
      return fail("health_interval_invalid");
  }
  return core::ok();
}

bool valid_timer_title(std::string_view title) {
  // Must come first, because the control character check decodes without testing the bytes. The
  // length limit counts code points, so a two-byte letter counts once.
  if (!core::is_valid_utf8(title)) return false;
  if (core::trim_white_space(title).empty()) return false;
  if (core::scalar_count(title) > kLongestTitle) return false;
  return !has_control_character(title);
}

bool validate_health_model(const Model& model) {
  const auto duration = model.timer_duration_ms;
  // Only whole minutes pass: 60,000 is accepted, 90,000 is not.
  if (duration < kMinuteMs || duration > kLongestTimerMs || duration % kMinuteMs != 0) return false;
  return valid_timer_title(model.timer_title);
}

Result<std::string> health_today(SQLite::Database& connection) {
  // SQLiteCpp reports errors by throwing; they become a Result here, as callers expect.
  try {
    SQLite::Statement query(connection, kToday);
    if (!query.executeStep()) return fail("health_date_failed");
    auto column = query.getColumn(0);
    if (!column.isText()) return fail("health_date_failed");
    return column.getString();
  } catch (const std::exception&) {
    return fail("health_date_failed");
  }
}

// Finds the local midnights on either side of the instant, while the key is taken as given.
HealthDay health_day_around(std::string key, std::int64_t unix_ms) {
  HealthDay day{std::move(key)};
  // The same conversion SQLite's 'localtime' makes; a failure leaves the span empty, so every tick asks.
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return day;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime work out daylight saving time for each midnight itself instead of reusing the flag
  // of the current hour.
  local.tm_isdst = -1;
  std::tm next = local;
  // mktime normalises the overflow, so January 32 becomes February 1. Stepping the calendar day
  // rather than adding 24 hours also gets days of 23 or 25 hours right.
  ++next.tm_mday;
  const std::time_t from = std::mktime(&local);
  const std::time_t until = std::mktime(&next);
  // mktime returns -1 when it cannot convert.
  if (from == static_cast<std::time_t>(-1) || until == static_cast<std::time_t>(-1) || until <= from)
    return day;
  day.from_unix_ms = static_cast<std::int64_t>(from) * 1000;
  day.until_unix_ms = static_cast<std::int64_t>(until) * 1000;
  return day;
}

// Any different date resets the stats, including an earlier one after the clock is set back.
// Settings, mode and remaining time carry over.
void roll_health_day(Model& model, std::string_view today) {
  if (model.day == today) return;
  model.day = std::string(today);
  model.stats = TodayStats{};
}

Status save_health_state(SQLite::Database& connection, const Model& model) {
  // Encoded before the database is touched, so a model that cannot be written as JSON leaves the
  // stored row alone.
  auto text = TRY(core::write_json(health_model_json(model), "health_encode_failed"));
  try {
    SQLite::Statement upsert(connection, kWriteRow);
    upsert.bind(1, text);
    upsert.exec();
  } catch (const std::exception&) {
    return fail("health_save_failed");
  }
  return core::ok();
}

namespace {

// The row as the model it holds: nothing when there is no row, or the model when it passes every rule;
// a row that breaks one is corrupt. A value that is not text (a blob, a number) is corrupt as well: it
// is the same damage as bad JSON, and refusing to start over it would lock the user out for good.
Result<std::optional<Model>> load_row(SQLite::Database& connection) {
  std::string text;
  try {
    SQLite::Statement query(connection, kReadRow);
    // No row is a success with an empty optional, which lets the caller tell a first start from a
    // failure.
    if (!query.executeStep()) return std::optional<Model>{};
    auto column = query.getColumn(0);
    if (!column.isText()) return fail(kCorrupt);
    text = column.getString();
  } catch (const std::exception&) {
    // Kept apart from kCorrupt: the read itself failed, which says nothing about the row's
    // content.
    return fail("health_load_failed");
  }
  auto model = TRY(parse_health_model(text));
  if (!validate_health_settings(model.settings)) return fail(kCorrupt);
  if (!validate_health_model(model)) return fail(kCorrupt);
  // A short break with 400,000 ms left is corrupt, as its full length is 300,000. Exactly the full
  // length is allowed, being the state after a reset.
  if (model.remaining_ms > timer_mode_duration_ms(model.mode, model.timer_duration_ms)) return fail(kCorrupt);
  return std::optional<Model>(std::move(model));
}

}  // namespace

Result<std::shared_ptr<HealthState>> open_health_state(const std::filesystem::path& database,
                                                       const core::Clock& clock) {
  auto opened = settings::open_store_connection(database);
  if (!opened) return fail("health_open_failed");
  std::unique_ptr<SQLite::Database> connection = std::move(*opened);
  try {
    // Waits up to two seconds for a lock held by another connection before giving up.
    connection->setBusyTimeout(2000);
    connection->exec(kCreateTable);
  } catch (const std::exception&) {
    return fail("health_store_failed");
  }
  // The instant is read before the query: a midnight between the two then ends the span at once.
  const std::int64_t asked_at = clock.now_unix_ms();
  const std::string today = TRY(health_today(*connection));
  Model model;
  auto loaded = load_row(*connection);
  if (loaded && *loaded) {
    model = std::move(**loaded);
  } else if (loaded) {
    model = default_health_model(today);
  } else if (loaded.error().text() == kCorrupt) {
    core::log::error(kHealthModule).kv("target", "health").kv("action", "load").kv("status", "corrupt");
    // The defaults exist only in memory for now; the damaged row stays in the table until the next
    // save replaces it.
    model = default_health_model(today);
  } else {
    // Starting with defaults here would let the next save overwrite a row that may be intact.
    return fail(loaded.error());
  }
  // A row from an earlier day loses its counts here, in memory only. For a default model this does
  // nothing, since its day is already today.
  roll_health_day(model, today);

  HealthFields fields;
  fields.runtime.model = std::move(model);
  // Both marks start at the present, so time that passed while the app was closed is not counted.
  fields.last_tick = clock.now();
  fields.last_saved = fields.last_tick;
  fields.day = health_day_around(today, asked_at);
  // From here on the connection belongs to the state, and the commands use it while holding that
  // state's lock.
  fields.connection = std::move(connection);
  core::log::info(kHealthModule).kv("target", "health").kv("action", "load").kv("status", "ready");
  return std::make_shared<HealthState>(std::move(fields));
}

}  // namespace tavolet::health

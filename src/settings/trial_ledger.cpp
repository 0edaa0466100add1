/*
 * Keeps usage events in a SQLite table and turns them into a seven-day summary, a JSON view and a
 * text report. Opening the ledger creates the table, prunes old rows and fixes the session id that
 * each later insert carries. Recording, summing and clearing all go through one guarded
 * connection, so they take turns. Recording logs its failures and returns nothing, while the
 * others hand an error back. The JSON and the report are built from a summary alone and do not
 * touch the database.
 */
#include "settings/trial_ledger.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "settings/connection.h"
#include "settings/log_target.h"

namespace tavolet::settings {

// These names are stored in the table and must stay within its CHECK list; read_trial_summary
// compares against the same strings.
std::string_view trial_event_name(TrialEventKind kind) {
  switch (kind) {
    case TrialEventKind::tool_launched:
      return "tool_launched";
    case TrialEventKind::capture_completed:
      return "capture_completed";
    case TrialEventKind::launcher_opened:
      break;
  }
  return "launcher_opened";
}

std::string_view trial_outcome_name(TrialOutcome outcome) {
  return outcome == TrialOutcome::failure ? "failure" : "success";
}

TrialLedgerState::TrialLedgerState(std::string session, std::unique_ptr<SQLite::Database> db)
    : session_id(std::move(session)), connection("trial_ledger_lock_failed", std::move(db)) {}

// For example, 255 ms and process 16 give "ff-10". The result has at most 16 + 1 + 8 = 25
// characters, well within the 64 that the session_id column accepts.
std::string trial_session_id(std::int64_t now_ms, std::uint32_t process_id) {
  return fmt::format("{:x}-{:x}", static_cast<std::uint64_t>(now_ms), process_id);
}

// A negative time is refused here because the occurred_at column only accepts values from zero up.
core::Result<std::int64_t> checked_now_unix_ms(const core::Clock& clock) {
  const auto now = clock.now_unix_ms();
  if (now < 0) return core::fail("system time is before the Unix epoch");
  return now;
}

core::Result<std::shared_ptr<TrialLedgerState>> open_trial_ledger(const std::filesystem::path& path,
                                                                  std::int64_t now_ms) {
  auto db = TRY(open_store_connection(path));
  try {
    // A lock held by another connection to the same file is waited for up to this long before
    // SQLite reports it as busy.
    db->setBusyTimeout(static_cast<int>(kTrialBusyTimeout.count()));
    // An existing table is left as it is, so editing the constraints in this text does not change
    // databases that already have the table.
    db->exec(
        "CREATE TABLE IF NOT EXISTS trial_events ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "event_name TEXT NOT NULL CHECK(event_name IN ('launcher_opened', 'tool_launched', "
        "'capture_completed')), "
        "outcome TEXT NOT NULL CHECK(outcome IN ('success', 'failure')), "
        "duration_ms INTEGER CHECK(duration_ms IS NULL OR (duration_ms >= 0 AND duration_ms <= 3600000)), "
        "session_id TEXT NOT NULL CHECK(length(session_id) BETWEEN 1 AND 64), "
        "occurred_at INTEGER NOT NULL CHECK(occurred_at >= 0));"
        "CREATE INDEX IF NOT EXISTS idx_trial_events_occurred_at ON trial_events(occurred_at);");
    // The lower bound is tested first because the subtraction would overflow for a time near the
    // smallest 64-bit value. With now_ms at 2,592,000,001 the cutoff is 1: a row at 0 is deleted
    // and a row at exactly 1 stays.
    const auto cutoff = now_ms < std::numeric_limits<std::int64_t>::min() + kTrialRetentionMs
                            ? std::numeric_limits<std::int64_t>::min()
                            : now_ms - kTrialRetentionMs;
    SQLite::Statement prune(*db, "DELETE FROM trial_events WHERE occurred_at < ?1");
    prune.bind(1, static_cast<std::int64_t>(cutoff));
    prune.exec();
  } catch (const std::exception& error) {
    return std::unexpected(sqlite_error(error));
  }
  return std::make_shared<TrialLedgerState>(trial_session_id(now_ms, static_cast<std::uint32_t>(::getpid())),
                                            std::move(db));
}

void record_trial_event(const std::shared_ptr<TrialLedgerState>& ledger, const core::Clock& clock,
                        TrialEventKind kind, TrialOutcome outcome, std::uint64_t duration_ms) {
  if (!ledger) {
    core::log::error(kTrialLedgerModule)
        .kv("target", "trial_ledger")
        .kv("action", "record")
        .kv("status", "error")
        .kv("code", "state_unavailable");
    return;
  }
  auto now = checked_now_unix_ms(clock);
  if (!now) {
    core::log::error(kTrialLedgerModule)
        .kv("target", "trial_ledger")
        .kv("action", "record")
        .kv("status", "error")
        .kv("code", "timestamp_failed")
        .kv("detail", now.error());
    return;
  }
  const std::string event(trial_event_name(kind));
  // Doubles as the outcome of the insert: it stays empty on success and otherwise holds the text
  // to log.
  std::string detail;
  // The guard lives only as long as this if statement, so the log lines below are written after
  // the connection is released.
  if (auto connection = ledger->connection.lock()) {
    try {
      // The three dereferences unwrap the lock result, the guard and the unique_ptr, in that
      // order.
      SQLite::Statement insert(
          ***connection,
          "INSERT INTO trial_events(event_name, outcome, duration_ms, session_id, occurred_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      insert.bind(1, event);
      insert.bind(2, std::string(trial_outcome_name(outcome)));
      // Clamped because the table rejects anything above one hour: a duration of 7,200,000 ms is
      // stored as 3,600,000 instead of losing the event.
      insert.bind(3, static_cast<std::int64_t>(std::min(duration_ms, kTrialMaxDurationMs)));
      insert.bind(4, ledger->session_id);
      insert.bind(5, static_cast<std::int64_t>(*now));
      insert.exec();
    } catch (const std::exception& error) {
      detail = error.what();
    }
  } else {
    detail = "trial_ledger_lock_failed";
  }
  if (detail.empty()) {
    core::log::debug(kTrialLedgerModule)
        .kv("target", "trial_ledger")
        .kv("action", "record")
        .kv("status", "success")
        .kv("event", event)
        .kv("outcome", trial_outcome_name(outcome));
  } else {
    core::log::error(kTrialLedgerModule)
        .kv("target", "trial_ledger")
        .kv("action", "record")
        .kv("status", "error")
        .kv("event", event)
        .kv("detail", detail);
  }
}

core::Result<TrialSummary> read_trial_summary(TrialLedgerState& ledger, std::int64_t now_ms) {
  auto connection = TRY_OR(ledger.connection.lock(), "trial_ledger_lock_failed");
  TrialSummary summary;
  // Rounds down to midnight UTC and goes back six days, so today counts as the seventh. With
  // now_ms at 864,000,123 the day starts at 864,000,000 and the window at 345,600,000.
  summary.window_start_ms = (now_ms / kTrialDayMs) * kTrialDayMs - 6 * kTrialDayMs;
  summary.window_end_ms = now_ms;
  std::map<std::int64_t, std::uint32_t> days;
  try {
    // BETWEEN includes both ends, and rows dated later than now_ms are left out, as can happen
    // after the clock was set back.
    SQLite::Statement query(**connection,
                            "SELECT event_name, outcome, occurred_at FROM trial_events "
                            "WHERE occurred_at BETWEEN ?1 AND ?2 ORDER BY occurred_at ASC, id ASC");
    query.bind(1, static_cast<std::int64_t>(summary.window_start_ms));
    query.bind(2, static_cast<std::int64_t>(summary.window_end_ms));
    while (query.executeStep()) {
      const auto name = query.getColumn(0).getString();
      const auto outcome = query.getColumn(1).getString();
      const std::int64_t at = query.getColumn(2).getInt64();
      // A failure of whichever kind adds to this one counter only; it neither counts as a valid
      // action nor makes its day active.
      if (outcome == "failure") {
        ++summary.failed_event_count;
        continue;
      }
      // Stored times are not negative, so the remainder is the time since midnight UTC and the key
      // is the start of the day.
      const auto day = at - at % kTrialDayMs;
      if (name == "tool_launched") {
        ++summary.tool_launched_count;
        ++summary.valid_action_count;
        ++days[day];
      } else if (name == "capture_completed") {
        ++summary.capture_completed_count;
        ++summary.valid_action_count;
        ++days[day];
      } else if (name == "launcher_opened") {
        // Opening the launcher is counted but is no valid action, so a day with nothing else does
        // not appear in the daily list.
        ++summary.launcher_opened_count;
      }
    }
  } catch (const std::exception& error) {
    return std::unexpected(sqlite_error(error));
  }
  // The map yields its days in ascending order and holds only days with a valid action, so the
  // list has gaps and its size is the number of active days.
  for (const auto& [day, count] : days) summary.daily.push_back({day, count});
  summary.active_days = static_cast<std::uint32_t>(summary.daily.size());
  return summary;
}

core::Result<std::int64_t> clear_trial_events(TrialLedgerState& ledger) {
  auto connection = TRY_OR(ledger.connection.lock(), "trial_ledger_lock_failed");
  try {
    // exec returns the number of rows the statement changed, which is the count handed to the
    // caller.
    return static_cast<std::int64_t>((*connection)->exec("DELETE FROM trial_events"));
  } catch (const std::exception& error) {
    return std::unexpected(sqlite_error(error));
  }
}

nlohmann::json trial_summary_json(const TrialSummary& summary) {
  // Created explicitly as an array so that a summary without active days gives [] and not null.
  auto daily = nlohmann::json::array();
  for (const auto& day : summary.daily)
    daily.push_back({{"dayStartMs", day.day_start_ms}, {"validActionCount", day.valid_action_count}});
  return nlohmann::json{{"days", summary.days},
                        {"windowStartMs", summary.window_start_ms},
                        {"windowEndMs", summary.window_end_ms},
                        {"activeDays", summary.active_days},
                        {"validActionCount", summary.valid_action_count},
                        {"launcherOpenedCount", summary.launcher_opened_count},
                        {"toolLaunchedCount", summary.tool_launched_count},
                        {"captureCompletedCount", summary.capture_completed_count},
                        {"failedEventCount", summary.failed_event_count},
                        {"daily", std::move(daily)}};
}

std::string anonymous_trial_report(const TrialSummary& summary, std::string_view version) {
  // The placeholders are filled by position, so the text and the arguments must change together.
  // days is passed twice: for the period and as the divisor of the active days, such as 3/7.
  // Launcher openings are not part of the report.
  return fmt::format(
      "Tavolet匿名试用报告\n版本: {}\n统计周期: 最近 {} 天\n有效动作: {}\n活跃天数: {}/{}\n工具启动: "
      "{}\n截图完成: {}\n"
      "失败动作: {}\n说明: 本报告不包含截图、文字、路径、网址、窗口标题或设备标识。",
      version, summary.days, summary.valid_action_count, summary.active_days, summary.days,
      summary.tool_launched_count, summary.capture_completed_count, summary.failed_event_count);
}

}  // namespace tavolet::settings

// The local usage-event ledger: three user actions with outcome, duration and time, kept 30 days, summed
// over the last 7 UTC days for the settings page. It never leaves the machine by itself.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::settings {

enum class TrialEventKind { launcher_opened, tool_launched, capture_completed };
enum class TrialOutcome { success, failure };

std::string_view trial_event_name(TrialEventKind kind);
std::string_view trial_outcome_name(TrialOutcome outcome);

inline constexpr std::int64_t kTrialRetentionMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kTrialDayMs = 86'400'000;
inline constexpr std::uint64_t kTrialMaxDurationMs = 3'600'000;
inline constexpr std::chrono::milliseconds kTrialBusyTimeout{100};

struct TrialLedgerState {
  TrialLedgerState(std::string session, std::unique_ptr<SQLite::Database> db);
  const std::string session_id;
  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
};

// The opening instant in lower-case hexadecimal, a hyphen and the process id in lower-case hexadecimal.
std::string trial_session_id(std::int64_t now_ms, std::uint32_t process_id);

// Opens the ledger's own connection (busy time-out 100 ms), creates its table and index, and removes the
// records older than 30 days before now. The error is the SQLite text.
core::Result<std::shared_ptr<TrialLedgerState>> open_trial_ledger(const std::filesystem::path& path,
                                                                  std::int64_t now_ms);

// Appends one record; never fails towards the caller (failures are logged). A null ledger is one that is
// not managed.
void record_trial_event(const std::shared_ptr<TrialLedgerState>& ledger, const core::Clock& clock,
                        TrialEventKind kind, TrialOutcome outcome, std::uint64_t duration_ms);

struct TrialDay {
  std::int64_t day_start_ms;
  std::uint32_t valid_action_count;
  bool operator==(const TrialDay&) const = default;
};

struct TrialSummary {
  std::uint32_t days = 7;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::uint32_t active_days = 0;
  std::uint32_t valid_action_count = 0;
  std::uint32_t launcher_opened_count = 0;
  std::uint32_t tool_launched_count = 0;
  std::uint32_t capture_completed_count = 0;
  std::uint32_t failed_event_count = 0;
  std::vector<TrialDay> daily;
  bool operator==(const TrialSummary&) const = default;
};

nlohmann::json trial_summary_json(const TrialSummary& summary);

// "trial_ledger_lock_failed" or the SQLite text.
core::Result<TrialSummary> read_trial_summary(TrialLedgerState& ledger, std::int64_t now_ms);
// The number of deleted records.
core::Result<std::int64_t> clear_trial_events(TrialLedgerState& ledger);

// The anonymous report: counts only, lines joined by a line feed.
std::string anonymous_trial_report(const TrialSummary& summary, std::string_view version);

// Wall milliseconds since the epoch, or an error text when the clock reads before 1970.
core::Result<std::int64_t> checked_now_unix_ms(const core::Clock& clock);

}  // namespace tavolet::settings

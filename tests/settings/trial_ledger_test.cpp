/*
 * Checks the trial ledger, which stores usage events in a SQLite table and sums them up over seven
 * UTC days. Events are written through record_trial_event at a time set on a fake clock, then read
 * back either as a summary or by a second, read-only connection to the same file. Every instant is
 * derived from kNow, so window edges and the retention limit can be hit to the millisecond.
 * Recording reports its failures to the log alone, while reading and clearing return them as
 * errors.
 */
#include "settings/trial_ledger.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using testing::TempFolder;

// 2026-03-10 15:00:00 UTC: mid-day, so that "today" and "six days ago" are easy to see.
constexpr std::int64_t kDay = 86'400'000;
// Midnight UTC, as a whole number of days since 1970; day boundaries in the tests are multiples of
// kDay.
constexpr std::int64_t kToday = 20'522 * kDay;
constexpr std::int64_t kNow = kToday + 15 * 3'600'000;
// Six days back plus today makes seven calendar days. The window starts at midnight on 4 March,
// not at 15:00, so it spans less than seven times 24 hours.
constexpr std::int64_t kWindowStart = kToday - 6 * kDay;

class TrialLedgerTest : public ::testing::Test {
 protected:
  // Opening prunes old rows relative to the instant passed in, so it must be the tests' kNow and
  // not the real time.
  void SetUp() override {
    auto opened = open_trial_ledger(folder.database(), kNow);
    ASSERT_TRUE(opened) << opened.error().text();
    ledger = *opened;
  }
  // Leaves the clock at the given instant, so a later direct call to record_trial_event uses that
  // time unless the clock is set again.
  void record_at(std::int64_t at, TrialEventKind kind, TrialOutcome outcome = TrialOutcome::success,
                 std::uint64_t duration = 10) {
    clock.set_unix_ms(at);
    record_trial_event(ledger, clock, kind, outcome, duration);
  }
  // Reads the file through its own connection, so it still works when the ledger's connection is
  // unusable and counts what was really stored.
  std::int64_t count_rows() {
    SQLite::Database db(folder.database().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM trial_events").getInt64();
  }

  TempFolder folder;
  core::FakeClock clock{kNow};
  std::shared_ptr<TrialLedgerState> ledger;
  core::log::LogCapture logs;
};

TEST_F(TrialLedgerTest, EmptyLedgerSummarisesToZeroesOverTheSevenDayWindow) {
  auto summary = read_trial_summary(*ledger, kNow);
  ASSERT_TRUE(summary);
  // Only the window is filled in; comparing the whole struct requires the other fields to match a
  // default summary.
  TrialSummary expected;
  expected.window_start_ms = kWindowStart;
  expected.window_end_ms = kNow;
  EXPECT_EQ(*summary, expected);
  // With no events, daily must be an empty array and not null or absent.
  EXPECT_EQ(trial_summary_json(*summary), nlohmann::json({{"days", 7},
                                                          {"windowStartMs", kWindowStart},
                                                          {"windowEndMs", kNow},
                                                          {"activeDays", 0},
                                                          {"validActionCount", 0},
                                                          {"launcherOpenedCount", 0},
                                                          {"toolLaunchedCount", 0},
                                                          {"captureCompletedCount", 0},
                                                          {"failedEventCount", 0},
                                                          {"daily", nlohmann::json::array()}}));
}

// Both bounds are inclusive: the events at kWindowStart and kNow count, those one millisecond
// outside do not. Of the eight inside, two are failures and one is an opening, which leaves five
// valid actions: three tool launches and two captures.
TEST_F(TrialLedgerTest, CountsValidActionsPerUtcDayWithinInclusiveBounds) {
  record_at(kWindowStart - 1, TrialEventKind::tool_launched);  // before the window
  record_at(kWindowStart, TrialEventKind::capture_completed);
  record_at(kToday - 2 * kDay + 5, TrialEventKind::tool_launched);
  record_at(kToday - 2 * kDay + 6, TrialEventKind::tool_launched);
  // Falls on the day that starts at kToday - 2 * kDay, which brings that day to three actions.
  record_at(kToday - kDay - 1, TrialEventKind::capture_completed);  // last millisecond of that day
  // A failed action counts as a failure only; it adds neither to the completed captures nor to
  // today's total.
  record_at(kToday, TrialEventKind::capture_completed, TrialOutcome::failure);
  record_at(kToday + 1, TrialEventKind::launcher_opened);
  record_at(kToday + 2, TrialEventKind::launcher_opened, TrialOutcome::failure);
  record_at(kNow, TrialEventKind::tool_launched);
  record_at(kNow + 1, TrialEventKind::tool_launched);  // after now

  auto summary = read_trial_summary(*ledger, kNow);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->valid_action_count, 5u);
  EXPECT_EQ(summary->tool_launched_count, 3u);
  EXPECT_EQ(summary->capture_completed_count, 2u);
  EXPECT_EQ(summary->launcher_opened_count, 1u);
  EXPECT_EQ(summary->failed_event_count, 2u);
  EXPECT_EQ(summary->active_days, 3u) << "openings of the workbench make no day active";
  // Days are listed in ascending order by their UTC midnight, and days without a valid action are
  // left out instead of appearing with 0.
  EXPECT_EQ(summary->daily, (std::vector<TrialDay>{{kWindowStart, 1}, {kToday - 2 * kDay, 3}, {kToday, 1}}))
      << "the capture a millisecond before midnight belongs to the earlier day";
}

TEST_F(TrialLedgerTest, SameDayActionsAndAFailureElsewhere) {
  record_at(kToday - 3 * kDay + 1, TrialEventKind::tool_launched);
  record_at(kToday - 3 * kDay + 2, TrialEventKind::tool_launched);
  record_at(kToday - 3 * kDay + 3, TrialEventKind::capture_completed);
  // The only event of its day, so that day must be missing from both active_days and daily.
  record_at(kToday - kDay, TrialEventKind::capture_completed, TrialOutcome::failure);
  auto summary = read_trial_summary(*ledger, kNow);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->valid_action_count, 3u);
  EXPECT_EQ(summary->active_days, 1u);
  EXPECT_EQ(summary->daily, (std::vector<TrialDay>{{kToday - 3 * kDay, 3}}));
  EXPECT_EQ(summary->failed_event_count, 1u);
}

// Two hours, 7,200,000 ms, are stored as one hour, 3,600,000 ms: a longer duration is cut down,
// and the event is kept.
TEST_F(TrialLedgerTest, RecordsCarryTheSessionAndACappedDuration) {
  record_at(kNow, TrialEventKind::capture_completed, TrialOutcome::success, 7'200'000);
  SQLite::Database db(folder.database().string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(
      db, "SELECT event_name, outcome, duration_ms, session_id, occurred_at FROM trial_events");
  ASSERT_TRUE(query.executeStep());
  EXPECT_EQ(query.getColumn(0).getString(), "capture_completed");
  EXPECT_EQ(query.getColumn(1).getString(), "success");
  EXPECT_EQ(query.getColumn(2).getInt64(), 3'600'000);
  // SetUp opened the ledger at this same kNow in this process, so the test can rebuild the id.
  EXPECT_EQ(query.getColumn(3).getString(), trial_session_id(kNow, static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(query.getColumn(4).getInt64(), kNow);
  EXPECT_TRUE(logs.contains(
      core::log::Level::debug, "tavolet_lib::trial_ledger",
      "target:trial_ledger;action:record;status:success;event:capture_completed;outcome:success"));
}

TEST(TrialSessionIdTest, IsHexadecimalInstantAndProcessId) {
  // 1,700,000,000,000 is 18bcfe56800 in hexadecimal and 4660 is 1234, joined by a hyphen without
  // padding.
  EXPECT_EQ(trial_session_id(1'700'000'000'000, 4660), "18bcfe56800-1234");
  // The longest id has 16 digits for the instant, one hyphen and 8 digits for the process, 25
  // characters in all.
  EXPECT_LE(trial_session_id(std::numeric_limits<std::int64_t>::max(), 0xffffffff).size(), 25u);
}

// A missing ledger, a time before 1970 and a broken lock are tried in turn. The poisoned lock
// comes last because the ledger cannot be used after it.
TEST_F(TrialLedgerTest, RecordingFailuresNeverReachTheCaller) {
  record_trial_event(nullptr, clock, TrialEventKind::tool_launched, TrialOutcome::success, 1);
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::trial_ledger",
                            "target:trial_ledger;action:record;status:error;code:state_unavailable"));
  clock.set_unix_ms(-5);
  record_trial_event(ledger, clock, TrialEventKind::tool_launched, TrialOutcome::success, 1);
  EXPECT_EQ(count_rows(), 0);
  // Back to a valid time, so that the lock is the only thing left to fail.
  clock.set_unix_ms(kNow);
  ledger->connection.poison_for_test();
  record_trial_event(ledger, clock, TrialEventKind::tool_launched, TrialOutcome::success, 1);
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::trial_ledger",
                            "target:trial_ledger;action:record;status:error;event:tool_launched;"
                            "detail:trial_ledger_lock_failed"));
  // Unlike recording, these two have a result to return, so the caller gets the error code.
  EXPECT_EQ(read_trial_summary(*ledger, kNow).error().code(), "trial_ledger_lock_failed");
  EXPECT_EQ(clear_trial_events(*ledger).error().code(), "trial_ledger_lock_failed");
}

TEST_F(TrialLedgerTest, OpeningPrunesRecordsOlderThanThirtyDays) {
  // The limit itself is kept: a record exactly as old as the retention time survives, and one a
  // millisecond older is deleted.
  const auto cutoff = kNow - kTrialRetentionMs;
  record_at(cutoff - 1, TrialEventKind::tool_launched);
  record_at(cutoff, TrialEventKind::tool_launched);
  record_at(kNow, TrialEventKind::tool_launched);
  // Drops the fixture's ledger so that the next open acts like a new start of the application;
  // pruning is expected at that point.
  ledger.reset();
  ASSERT_TRUE(open_trial_ledger(folder.database(), kNow));
  SQLite::Database db(folder.database().string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT occurred_at FROM trial_events ORDER BY occurred_at");
  std::vector<std::int64_t> left;
  while (query.executeStep()) left.push_back(query.getColumn(0).getInt64());
  EXPECT_EQ(left, (std::vector<std::int64_t>{cutoff, kNow}));
}

// The answer is the number of rows removed, and 0 for an empty ledger is a success, not an error.
TEST_F(TrialLedgerTest, ClearingAnswersTheDeletedCountAndKeepsTheLedgerUsable) {
  EXPECT_EQ(clear_trial_events(*ledger), 0);
  record_at(kNow, TrialEventKind::tool_launched);
  record_at(kNow, TrialEventKind::capture_completed);
  EXPECT_EQ(clear_trial_events(*ledger), 2);
  // Recording again through the same ledger shows that clearing removes the rows and leaves the
  // table and connection working.
  record_at(kNow, TrialEventKind::tool_launched);
  EXPECT_EQ(count_rows(), 1);
}

TEST(TrialReportTest, HoldsCountsOnly) {
  TrialSummary summary;
  summary.window_start_ms = kWindowStart;
  summary.window_end_ms = kNow;
  // The full text is compared, so any change to a label, the order of lines or the closing note
  // has to be made here too.
  EXPECT_EQ(
      anonymous_trial_report(summary, "0.2.18"),
      "Tavolet匿名试用报告\n版本: 0.2.18\n统计周期: 最近 7 天\n有效动作: 0\n活跃天数: 0/7\n工具启动: 0\n"
      "截图完成: 0\n失败动作: 0\n说明: 本报告不包含截图、文字、路径、网址、窗口标题或设备标识。");
  summary.valid_action_count = 12;
  summary.active_days = 3;
  summary.tool_launched_count = 8;
  summary.capture_completed_count = 4;
  summary.failed_event_count = 2;
  // A value found nowhere else in the report, so the search for 99 below proves that the number of
  // openings is not disclosed.
  summary.launcher_opened_count = 99;
  const auto report = anonymous_trial_report(summary, "0.2.18");
  EXPECT_NE(report.find("有效动作: 12\n活跃天数: 3/7\n工具启动: 8\n截图完成: 4\n失败动作: 2\n"),
            std::string::npos);
  EXPECT_EQ(report.find("99"), std::string::npos);
}

}  // namespace
}  // namespace tavolet::settings

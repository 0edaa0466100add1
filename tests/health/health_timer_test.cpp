/*
 * Drives the health timer one tick at a time on a fake clock and checks what each tick does to the
 * countdown, the reminder counters, the message queue and the saved row. A test edits the runtime
 * through the desk, advances the clock and ticks; a tick either decides on the spot or queues
 * work, which the desk then runs as the pool would. Results are read back from the runtime, the
 * queue, the database row and the recorded events. The last test swaps in the real task runtime
 * and a locked SQLite file to show that a slow save does not hold up other timers.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <thread>

#include "core/log.h"
#include "core/task_runtime.h"
#include "health/commands.h"
#include "health/health_timer.h"
#include "health_fixture.h"

namespace tavolet::health {
namespace {

using core::log::Level;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::HealthDesk;

class HealthTimerTest : public ::testing::Test {
 protected:
  // The timer member is built before this runs, from an app that has no health state yet; a tick
  // on an unopened desk answers kEnded.
  void SetUp() override { desk.open(); }

  // One tick after `ms` milliseconds on the fake clock, with whatever it handed to the pool run.
  HealthTimer::Outcome tick_after(std::int64_t ms) {
    desk.clock->advance(milliseconds(ms));
    const auto outcome = timer.tick();
    desk.run_tasks();
    // kHandedOff only says that work was queued. The real outcome exists after run_tasks, so it is
    // read from the timer then; an outcome decided inline is returned as it is.
    return outcome == HealthTimer::Outcome::kHandedOff ? timer.last_outcome() : outcome;
  }
  // Index 0 is water, 1 is movement and any other value is eyes, the same order as the elapsed
  // counters and the reminder texts.
  void enable(std::size_t reminder, std::uint32_t minutes) {
    desk.change([&](HealthRuntime& r) {
      auto& s = r.model.settings;
      (reminder == 0 ? s.water : reminder == 1 ? s.movement : s.eyes) = {true, minutes};
    });
  }
  std::vector<shell::RecordingEventSink::Record> reminder_events() {
    std::vector<shell::RecordingEventSink::Record> found;
    for (const auto& record : desk.events->records())
      if (record.event == kHealthReminderEvent) found.push_back(record);
    return found;
  }

  HealthDesk desk;
  // Declared after the desk because it is built from the desk's app; members are destroyed in
  // reverse order, so the timer goes first.
  HealthTimer timer{*desk.app};
};

TEST_F(HealthTimerTest, AGapOverFiveSecondsResetsTheIntervalsAndLeavesTheCountdown) {
  enable(0, 1);
  desk.change([](HealthRuntime& r) {
    r.running = true;
    r.model.remaining_ms = 100000;
  });
  // Exactly 5000 ms still counts, while 5001 ms below does not. The counted tick takes the
  // countdown from 100000 to 95000 and moves the revision to 1.
  ASSERT_EQ(tick_after(5000), HealthTimer::Outcome::kCounted);
  auto counted = desk.runtime();
  EXPECT_EQ(counted.model.remaining_ms, 95000u);
  EXPECT_EQ(counted.reminder_elapsed_ms[0], 5000u);
  EXPECT_EQ(counted.revision, 1u);

  EXPECT_EQ(tick_after(5001), HealthTimer::Outcome::kNotCounted);  // a sleep of the computer
  auto after = desk.runtime();
  EXPECT_EQ(after.model.remaining_ms, 95000u);
  EXPECT_EQ(after.model.stats, counted.model.stats);
  // The gap clears the interval without touching the countdown or the statistics, and the revision
  // stays at 1 although the counter changed.
  EXPECT_EQ(after.reminder_elapsed_ms[0], 0u);
  EXPECT_EQ(after.revision, 1u);
  EXPECT_TRUE(after.running);
}

TEST_F(HealthTimerTest, AClosedGateCapsTheCounterAndTheReminderFiresOnTheFirstOpenTick) {
  enable(0, 1);
  // Three ways to close the gate, each tried alone: the pet hidden, a capture running, an update
  // running. Every round reopens all of them before its last tick.
  for (auto close :
       std::vector<std::function<void()>>{[&] { ASSERT_TRUE(desk.desk.windows->hide("pet")); },
                                          [&] { desk.capture = true; }, [&] { desk.updating = true; }}) {
    close();
    const auto fired = desk.runtime().model.stats.fired[0];
    // Seventy seconds against a one-minute interval: the counter must stop at 60000, not reach
    // 70000, so that a single tick after reopening is enough to fire.
    for (int i = 0; i < 70; ++i) tick_after(1000);
    EXPECT_EQ(desk.runtime().reminder_elapsed_ms[0], 60000u);
    EXPECT_TRUE(desk.queue().messages.empty());
    EXPECT_EQ(desk.runtime().model.stats.fired[0], fired) << "nothing fired while closed";

    ASSERT_TRUE(desk.desk.windows->show("pet"));
    desk.capture = desk.updating = false;
    core::log::LogCapture capture;
    tick_after(1000);
    EXPECT_EQ(desk.queue().messages, std::vector<std::string>{std::string(kReminderTexts[0])});
    EXPECT_EQ(desk.runtime().reminder_elapsed_ms[0], 0u);
    EXPECT_TRUE(
        capture.contains(Level::info, kHealthModule, "target:health;action:notify;status:success;count:1"));
    // Fired reminders are saved at once.
    EXPECT_EQ(json::parse(*desk.stored_row())["stats"]["water"], desk.runtime().model.stats.fired[0]);
    // Empties the queue for the next round, which expects no messages while its gate is closed.
    ASSERT_TRUE(
        desk.invoke("dismiss_health_reminder", {{"revision", desk.queue().revision}}, "health-reminder"));
  }
}

TEST_F(HealthTimerTest, MutingHoldsRemindersBackClearsTheQueueAndHidesTheWindow) {
  enable(1, 1);
  for (int i = 0; i < 60; ++i) tick_after(1000);
  ASSERT_EQ(desk.queue().messages.size(), 1u);
  // Shown here so that the muted tick has a visible window to hide.
  ASSERT_TRUE(desk.desk.windows->show_passive("health-reminder"));
  const auto revision = desk.queue().revision;

  desk.change([](HealthRuntime& r) {
    r.model.settings.muted = true;
    r.running = true;
    // Less than one tick remains, so the countdown ends while muted and its message has to wait as
    // focus_end_pending.
    r.model.remaining_ms = 500;
  });
  tick_after(1000);
  EXPECT_TRUE(desk.queue().messages.empty());
  EXPECT_EQ(desk.queue().revision, revision + 1);
  EXPECT_FALSE(desk.window("health-reminder").visible);
  // Another full interval passes under mute, so the movement reminder is due again when muting
  // ends. The next tick then delivers it first and the held work-end message second.
  for (int i = 0; i < 60; ++i) tick_after(1000);
  EXPECT_TRUE(desk.queue().messages.empty());
  EXPECT_TRUE(desk.runtime().focus_end_pending);

  desk.change([](HealthRuntime& r) { r.model.settings.muted = false; });
  tick_after(1000);
  EXPECT_EQ(desk.queue().messages,
            (std::vector<std::string>{"起身走两步，伸伸懒腰，放松一下。", std::string(kWorkEndText)}));
  EXPECT_FALSE(desk.runtime().focus_end_pending);
}

TEST_F(HealthTimerTest, TheLastStepOfACountdownEndsItInTheSameTick) {
  struct Case {
    TimerMode mode;
    std::uint64_t focus;
    std::uint32_t completed;
    std::string_view message;
  };
  for (const auto& c :
       {Case{TimerMode::work, 300, 1, kWorkEndText}, Case{TimerMode::long_break, 0, 0, kBreakEndText}}) {
    SCOPED_TRACE(std::string(timer_mode_name(c.mode)));
    // Each case gets its own desk and timer, so statistics and messages from the first cannot leak
    // into the second; tick_after is tied to the fixture's desk and cannot be used here.
    HealthDesk fresh;
    fresh.open();
    HealthTimer own{*fresh.app};
    fresh.change([&](HealthRuntime& r) {
      r.model.mode = c.mode;
      r.model.remaining_ms = 300;
      r.running = true;
    });
    fresh.clock->advance(milliseconds(1000));
    own.tick();
    fresh.run_tasks();
    const auto r = fresh.runtime();
    EXPECT_EQ(r.model.remaining_ms, 0u);
    // Only the 300 ms that were left are credited, not the whole 1000 ms tick. The long break adds
    // neither focus time nor a completed count.
    EXPECT_EQ(r.model.stats.focus_ms, c.focus);
    EXPECT_EQ(r.model.stats.completed, c.completed);
    EXPECT_FALSE(r.running);
    EXPECT_FALSE(r.focus_end_pending);
    EXPECT_EQ(fresh.queue().messages, std::vector<std::string>{std::string(c.message)});
  }
}

TEST_F(HealthTimerTest, ANewDayInsideATickStartsTheStatisticsWithThatTick) {
  desk.change([](HealthRuntime& r) {
    r.model.day = "2000-01-01";  // the database's date has moved on since
    r.model.stats = {500000, 4, {1, 2, 3}};
    r.model.mode = TimerMode::work;
    r.model.remaining_ms = 60000;
    r.running = true;
  });
  tick_after(1000);
  const auto r = desk.runtime();
  EXPECT_NE(r.model.day, "2000-01-01");
  // The old day's totals are dropped before the tick is added, so its 1000 ms belongs to the new
  // day. The countdown carries on across the change, from 60000 to 59000.
  EXPECT_EQ(r.model.stats, (TodayStats{1000, 0, {0, 0, 0}}));
  EXPECT_EQ(r.model.remaining_ms, 59000u);
  EXPECT_TRUE(r.running);
}

TEST_F(HealthTimerTest, AReminderSwitchedOffNeverShowsAgainEvenOneAlreadyDue) {
  enable(0, 1);
  enable(1, 1);
  for (int i = 0; i < 60; ++i) tick_after(1000);
  ASSERT_EQ(desk.queue().messages.size(), 2u);
  const auto revision = desk.queue().revision;

  auto settings = desk.runtime().model.settings;
  settings.water.enabled = false;
  // Saving the settings takes the water message out of the queue at once, with no tick in between,
  // and leaves the movement message.
  ASSERT_TRUE(save_health_settings(*desk.app, desk.state(), settings));
  EXPECT_EQ(desk.queue().messages, (std::vector<std::string>{std::string(kReminderTexts[1])}));
  EXPECT_GT(desk.queue().revision, revision) << "a card asked for with the old queue is not shown";

  for (int i = 0; i < 120; ++i) tick_after(1000);
  for (const auto& message : desk.queue().messages) EXPECT_NE(message, kReminderTexts[0]);
}

TEST_F(HealthTimerTest, TheQueueKeepsFourDistinctMessagesAndEveryPublishMovesTheRevision) {
  publish_health_reminders(*desk.app, {"一", "二", "三", "四"});
  publish_health_reminders(*desk.app, {"五"});
  // The queue holds four, so the fifth message pushes out the oldest.
  EXPECT_EQ(desk.queue().messages, (std::vector<std::string>{"二", "三", "四", "五"}));
  EXPECT_EQ(desk.queue().revision, 2u);

  // A duplicate, a text of 41 characters and an empty one are all left out, yet the call still
  // counts as a publish: the revision goes to 3 and an event carries the whole queue.
  publish_health_reminders(*desk.app, {"五", std::string(41, 'x'), ""});
  EXPECT_EQ(desk.queue().messages, (std::vector<std::string>{"二", "三", "四", "五"}));
  EXPECT_EQ(desk.queue().revision, 3u);
  auto events = reminder_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().label, std::optional<std::string>("health-reminder"));
  EXPECT_EQ(events.back().payload, (json{{"revision", 3}, {"messages", {"二", "三", "四", "五"}}}));
}

TEST_F(HealthTimerTest, AHiddenWindowWithPendingMessagesIsAnnouncedAgainWithoutANewRevision) {
  publish_health_reminders(*desk.app, {"一"});
  desk.events->clear();
  tick_after(1000);
  auto events = reminder_events();
  ASSERT_EQ(events.size(), 1u);
  // The repeat carries no window label, unlike the event a publish sends, and keeps revision 1.
  EXPECT_EQ(events[0].label, std::nullopt);
  EXPECT_EQ(events[0].payload["revision"], 1);

  ASSERT_TRUE(desk.desk.windows->show_passive("health-reminder"));
  desk.events->clear();
  tick_after(1000);
  EXPECT_TRUE(reminder_events().empty());
}

TEST_F(HealthTimerTest, AFailedSaveDropsTheTickAndPausesThirtySeconds) {
  enable(2, 1);
  // Stops one second short of the interval, so the next tick makes the reminder due and has to
  // save it at once, meeting the dropped table.
  for (int i = 0; i < 59; ++i) tick_after(1000);
  const auto before = desk.runtime();
  {
    // The inner block releases the state's lock before the next tick runs.
    auto guard = desk.state().fields.lock();
    (*guard)->connection->exec("DROP TABLE health_state");
  }
  core::log::LogCapture capture;
  EXPECT_EQ(tick_after(1000), HealthTimer::Outcome::kFailed);
  EXPECT_TRUE(capture.contains(Level::error, kHealthModule,
                               "target:health;action:tick;status:error;code:health_save_failed"));
  EXPECT_EQ(desk.runtime().revision, before.revision);
  // The failed tick is discarded whole: the counter stays where it was before that tick and no
  // message is queued.
  EXPECT_EQ(desk.runtime().reminder_elapsed_ms, before.reminder_elapsed_ms);
  EXPECT_TRUE(desk.queue().messages.empty());
  EXPECT_EQ(tick_after(29000), HealthTimer::Outcome::kPaused);
  {
    auto guard = desk.state().fields.lock();
    (*guard)->connection->exec(
        "CREATE TABLE health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL)");
  }
  // 29000 + 1000 ms brings the time since the failure to the full thirty seconds, so this tick
  // ends the pause.
  EXPECT_EQ(tick_after(1000), HealthTimer::Outcome::kResumed);
  EXPECT_EQ(tick_after(1000), HealthTimer::Outcome::kNotCounted);  // the pause is a gap
}

TEST_F(HealthTimerTest, AQuietTimerSavesOnceAMinuteAndOtherwiseDecidesWithoutThePool) {
  desk.change([](HealthRuntime& r) {
    r.model.mode = TimerMode::work;
    r.model.remaining_ms = 1'500'000;
    r.running = true;
  });
  ASSERT_EQ(desk.stored_row(), std::nullopt);
  for (int minute = 1; minute <= 2; ++minute) {
    const auto before = desk.stored_row();
    for (int second = 1; second < 60; ++second) {
      // Ticks directly instead of through tick_after, which would run any queued work and hide it
      // from the check on the empty task list.
      desk.clock->advance(milliseconds(1000));
      ASSERT_EQ(timer.tick(), HealthTimer::Outcome::kCounted) << "second " << second;
      std::lock_guard lock(*desk.tasks_mutex);
      ASSERT_TRUE(desk.tasks->empty()) << "second " << second << " handed work to the pool";
    }
    EXPECT_EQ(desk.stored_row(), before) << "nothing written inside the minute";
    EXPECT_EQ(tick_after(1000), HealthTimer::Outcome::kCounted);
    ASSERT_TRUE(desk.stored_row());
    const auto row = json::parse(*desk.stored_row());
    // After the first minute 1,440,000 ms remain, after the second 1,380,000; the row must agree
    // with the ticks counted without the pool.
    EXPECT_EQ(row["remainingMs"], 1'500'000 - minute * 60'000);
    EXPECT_EQ(row["stats"]["focusMs"], minute * 60'000);
  }
}

TEST_F(HealthTimerTest, AWallClockPastTheKnownDayAsksTheDatabaseOnThePool) {
  // Copies the known day, so the checks below still use the old range after the tick has replaced
  // it.
  const auto day = (*desk.state().fields.lock())->day;
  ASSERT_TRUE(day.holds(desk.clock->now_unix_ms()));
  // The end of the range is exclusive: the first instant past the day already sends the tick to
  // the pool, and the refreshed day must contain that instant.
  desk.clock->set_unix_ms(day.until_unix_ms);
  desk.clock->advance(milliseconds(1000));
  EXPECT_EQ(timer.tick(), HealthTimer::Outcome::kHandedOff);
  desk.run_tasks();
  EXPECT_EQ(timer.last_outcome(), HealthTimer::Outcome::kCounted);
  EXPECT_TRUE((*desk.state().fields.lock())->day.holds(day.until_unix_ms));
}

TEST_F(HealthTimerTest, TheTaskEndsWhenTheStateIsGone) {
  HealthDesk bare;
  HealthTimer own{*bare.app};
  EXPECT_EQ(own.tick(), HealthTimer::Outcome::kEnded);
}

// The real runtime: a save that meets a database another program holds for 3 s waits out its busy time-out
// on the blocking pool, while the runtime's other timers keep their beat.
TEST(HealthTimerOnTheRuntime, ADatabaseLockedForThreeSecondsDelaysNoOtherTimer) {
  platform::fake::FakePlatform desk;
  test_support::TempDir folder;
  const auto database = folder.path() / "launcher.sqlite3";
  auto runtime = std::make_shared<core::TaskRuntime>();
  shell::AppServices services;
  services.platform = desk.platform();
  services.runtime = runtime;
  auto app = std::make_unique<shell::AppContext>(std::move(services));
  auto state = open_health_state(database, app->clock());
  ASSERT_TRUE(state) << state.error().text();
  app->manage<HealthState>(*state);
  app->emplace<HealthReminderState>();
  // Every tick wants the minute's save.
  (*(*state)->fields.lock())->last_saved -= std::chrono::minutes(5);

  // A second connection stands in for the other program. It opens without the create flag, so the
  // file must already have been made by open_health_state.
  SQLite::Database holder(database.string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN EXCLUSIVE");
  core::log::LogCapture capture;
  // The probe runs on the runtime's threads, so the list of beats is shared and needs the lock.
  std::mutex mutex;
  std::vector<core::MonoTime> beats;
  auto probe = runtime->every(std::chrono::milliseconds(50), [&] {
    std::lock_guard lock(mutex);
    beats.push_back(core::MonoClock::now());
  });
  run_health_timer(*app);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  holder.exec("COMMIT");
  probe.cancel();
  // Shut down before the beats are read and before the locals captured by reference go out of
  // scope.
  runtime->shutdown();

  EXPECT_TRUE(capture.contains(Level::error, kHealthModule,
                               "target:health;action:tick;status:error;code:health_save_failed"))
      << "the tick met the locked database";
  std::lock_guard lock(mutex);
  // About 60 beats fit into three seconds at 50 ms. Asking for more than 20 tolerates a slow
  // machine and keeps the gap check below from passing on an almost empty list.
  ASSERT_GT(beats.size(), 20u);
  core::MonoClock::duration longest{};
  // The longest gap between neighbouring beats is what shows blocking: a save waiting on the
  // timers' own thread would appear as one long silence.
  for (std::size_t i = 1; i < beats.size(); ++i) longest = std::max(longest, beats[i] - beats[i - 1]);
  EXPECT_LT(longest, std::chrono::milliseconds(1000)) << "the probe timer waited behind the health tick";
}

}  // namespace
}  // namespace tavolet::health

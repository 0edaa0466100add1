/*
 * Checks how the saved health model is read at start-up and what a save writes. Rows are seeded
 * before open, because that is when the model is loaded. A valid row is kept, though its
 * statistics are cleared when its day is not today; an invalid one gives way to the defaults in
 * memory and is logged as corrupt, while the table keeps the old value until the next save. The
 * running flag and the revision are not restored, so a loaded timer is stopped at revision 0.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "health/health_store.h"
#include "health_fixture.h"

namespace tavolet::health {
namespace {

using core::log::Level;
using nlohmann::json;
using testing::HealthDesk;

// A row as the program writes it, with the fields a case changes.
json stored_model(json changes = json::object()) {
  // The unchanged row keeps every rule, so a case that alters one field tests that field alone.
  // Its day is long past, so even an accepted row loads with cleared statistics.
  json row = {{"settings",
               {{"water", {{"enabled", true}, {"minutes", 30}}},
                {"movement", {{"enabled", false}, {"minutes", 60}}},
                {"eyes", {{"enabled", true}, {"minutes", 90}}},
                {"muted", false}}},
              {"day", "2001-02-03"},
              {"stats", {{"focusMs", 120000}, {"completed", 2}, {"water", 3}, {"movement", 0}, {"eyes", 1}}},
              {"mode", "work"},
              {"remainingMs", 600000},
              {"timerTitle", "写完报告"},
              {"timerDurationMs", 1800000}};
  // Objects merge key by key: {"settings":{"eyes":{"minutes":20}}} changes that one number and
  // leaves the other settings in place.
  row.merge_patch(changes);
  return row;
}

using testing::repeat;

class HealthStoreTest : public ::testing::Test {
 protected:
  // Opens the store over a row (or none) and answers whether the corrupt record was written.
  bool open_over(std::optional<std::string> row) {
    if (row) desk.store_row(*row);
    // The capture must exist before open, which writes the load records. The ready record is
    // expected for a corrupt row too, since start-up goes on with the defaults.
    core::log::LogCapture capture;
    desk.open();
    EXPECT_TRUE(capture.contains(Level::info, kHealthModule, "target:health;action:load;status:ready"));
    return capture.contains(Level::error, kHealthModule, "target:health;action:load;status:corrupt");
  }
  std::string today() {
    // Takes the date from the store's own connection, so the test and the model agree on what
    // today is.
    auto guard = desk.state().fields.lock();
    return *health_today(*(*guard)->connection);
  }
  HealthDesk desk;
};

TEST_F(HealthStoreTest, NoRowGivesTheDefaultsWithoutACorruptRecordAndWritesNothing) {
  EXPECT_FALSE(open_over(std::nullopt));
  const auto runtime = desk.runtime();
  EXPECT_EQ(runtime.model, default_health_model(today()));
  EXPECT_EQ(runtime.model.settings.water, (ReminderSetting{false, 45}));
  EXPECT_EQ(runtime.model.settings.eyes, (ReminderSetting{false, 90}));
  EXPECT_EQ(runtime.model.mode, TimerMode::work);
  EXPECT_EQ(runtime.model.timer_title, "时间到了，休息一下吧");
  EXPECT_EQ(runtime.revision, 0u);
  // Opening only builds the defaults in memory; a row appears with the first save.
  EXPECT_EQ(desk.stored_row(), std::nullopt);
}

TEST_F(HealthStoreTest, AnOlderDayResetsOnlyTheStatistics) {
  // Two completed rounds, three glasses of water and the other counts fall to zero, while the
  // settings, the mode, the 600000 ms left and the timer's title and duration survive the change
  // of day.
  EXPECT_FALSE(open_over(stored_model().dump()));
  const auto model = desk.runtime().model;
  EXPECT_EQ(model.day, today());
  EXPECT_EQ(model.stats, TodayStats{});
  EXPECT_EQ(model.settings.water, (ReminderSetting{true, 30}));
  EXPECT_EQ(model.mode, TimerMode::work);
  EXPECT_EQ(model.remaining_ms, 600000u);
  EXPECT_EQ(model.timer_title, "写完报告");
  EXPECT_EQ(model.timer_duration_ms, 1800000u);
}

TEST_F(HealthStoreTest, ATodayRowComesBackWholeAndPausedAfterARestart) {
  desk.open();
  auto status = desk.invoke("save_health_settings", {{"settings",
                                                      {{"water", {{"enabled", true}, {"minutes", 15}}},
                                                       {"movement", {{"enabled", true}, {"minutes", 60}}},
                                                       {"eyes", {{"enabled", false}, {"minutes", 120}}},
                                                       {"muted", true}}}});
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(desk.invoke("control_health_focus", {{"action", "start"}, {"mode", "long_break"}}));
  const auto before = desk.runtime();
  ASSERT_TRUE(before.running);

  // A second desk over a copy of the database plays the restart. The copy has to come before its
  // open, which would otherwise create an empty database at that path.
  HealthDesk restarted;
  std::filesystem::copy_file(desk.database(), restarted.database());
  restarted.open();
  const auto after = restarted.runtime();
  EXPECT_EQ(after.model, before.model);
  // The timer was running when the row was written. It comes back paused, because the row holds no
  // running flag.
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.revision, 0u);
  // Compares the exact text, so a renamed or reordered key fails here even if the program could
  // still read its own output. The long break's 900000 ms are 15 minutes; the untouched timer
  // duration of 1500000 ms is 25.
  EXPECT_EQ(
      *desk.stored_row(),
      R"({"settings":{"water":{"enabled":true,"minutes":15},"movement":{"enabled":true,"minutes":60},)"
      R"("eyes":{"enabled":false,"minutes":120},"muted":true},"day":")" +
          before.model.day +
          R"(","stats":{"focusMs":0,"completed":0,"water":0,"movement":0,"eyes":0},"mode":"long_break",)"
          R"("remainingMs":900000,"timerTitle":"时间到了，休息一下吧","timerDurationMs":1500000})");
}

TEST_F(HealthStoreTest, RowsThatBreakARuleAreReplacedWholeByTheDefaults) {
  struct Case {
    const char* name;
    std::string row;
  };
  // Each row breaks one rule. A short break lasts 300000 ms, so 400000 left is impossible; 90000
  // ms is a minute and a half; 4294967296 is one more than an unsigned 32-bit count can hold.
  // Titles follow the rules of the timer command: 1 to 40 characters after trimming, without
  // control characters.
  const Case cases[] = {
      {"remaining longer than the mode",
       stored_model({{"mode", "short_break"}, {"remainingMs", 400000}}).dump()},
      {"extra key inside the settings", stored_model({{"settings", {{"sound", true}}}}).dump()},
      {"extra key inside a reminder", stored_model({{"settings", {{"water", {{"snooze", 1}}}}}}).dump()},
      {"interval of 20 minutes", stored_model({{"settings", {{"eyes", {{"minutes", 20}}}}}}).dump()},
      {"duration not a whole minute", stored_model({{"timerDurationMs", 90000}}).dump()},
      {"blank title", stored_model({{"timerTitle", " \u3000 "}}).dump()},
      {"title of 41 characters", stored_model({{"timerTitle", repeat("专", 41)}}).dump()},
      {"title with a tab", stored_model({{"timerTitle", "a\tb"}}).dump()},
      {"unknown mode", stored_model({{"mode", "nap"}}).dump()},
      {"negative count", stored_model({{"stats", {{"water", -1}}}}).dump()},
      {"fractional count", stored_model({{"remainingMs", 1.5}}).dump()},
      {"count above 32 bits", stored_model({{"stats", {{"completed", 4294967296}}}}).dump()},
      {"missing mode",
       [] {
         // The mode is required, unlike the title and duration, which the next test leaves out
         // without harm.
         auto r = stored_model();
         r.erase("mode");
         return r.dump();
       }()},
      {"text after the document", stored_model().dump() + " x"},
      {"key given twice", R"({"day":"x","day":"y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own desk, because the row is read only at open.
    HealthDesk fresh;
    fresh.store_row(c.row);
    core::log::LogCapture capture;
    fresh.open();
    EXPECT_TRUE(capture.contains(Level::error, kHealthModule, "target:health;action:load;status:corrupt"));
    auto guard = fresh.state().fields.lock();
    const auto today = *health_today(*(*guard)->connection);
    // Nothing is salvaged from a broken row: the valid water interval of 30 minutes is dropped
    // with the rest.
    EXPECT_EQ((*guard)->runtime.model, default_health_model(today));
    guard->unlock();
    EXPECT_EQ(fresh.stored_row(), c.row);  // untouched until the next save
  }
}

TEST_F(HealthStoreTest, RowsWithinTheRulesAreKept) {
  const auto today_row = [] {
    // Unknown keys are tolerated at the top level and in the statistics, though not inside the
    // settings.
    auto r = stored_model({{"timerTitle", repeat("专", 40)}, {"extra", 1}, {"stats", {{"later", 2}}}});
    return r;
  };
  // These two keys may be absent and then take their defaults, while the other fields of the row
  // are kept.
  auto without_timer = stored_model();
  without_timer.erase("timerTitle");
  without_timer.erase("timerDurationMs");
  // The same fields by position: settings as water, movement, eyes and muted, each reminder as
  // enabled and minutes, then day, statistics, mode and remaining time. The title and duration are
  // left off the end.
  const json as_array = json::array(
      {json::array({json::array({true, 30}), json::array({false, 60}), json::array({true, 90}), false}),
       "2001-02-03", json::array({0, 0, 0, 0, 0}), "short_break", 1000});
  struct Case {
    const char* name;
    std::string row;
    std::function<void(const Model&)> check;
  };
  // The first row also has white space around the document, which is allowed, whereas other text
  // after it makes a row corrupt.
  const Case cases[] = {
      {"40 CJK characters and unknown keys at the top and in the statistics",
       "  " + today_row().dump() + "\n", [](const Model& m) { EXPECT_EQ(m.timer_title, repeat("专", 40)); }},
      {"no title and duration", without_timer.dump(),
       [](const Model& m) {
         EXPECT_EQ(m.timer_title, "时间到了，休息一下吧");
         EXPECT_EQ(m.timer_duration_ms, 1500000u);
         EXPECT_EQ(m.remaining_ms, 600000u);
       }},
      {"the array form", as_array.dump(),
       [](const Model& m) {
         EXPECT_EQ(m.mode, TimerMode::short_break);
         EXPECT_EQ(m.remaining_ms, 1000u);
         EXPECT_EQ(m.settings.eyes, (ReminderSetting{true, 90}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthDesk fresh;
    fresh.store_row(c.row);
    core::log::LogCapture capture;
    fresh.open();
    EXPECT_FALSE(capture.contains(Level::error, kHealthModule, "target:health;action:load;status:corrupt"));
    c.check(fresh.runtime().model);
  }
}

// A value that is not text at all is the same damage as bad JSON: start-up goes on with the defaults
// instead of refusing to start for good.
TEST_F(HealthStoreTest, AValueStoredAsABlobIsTreatedAsACorruptRow) {
  {
    // Writes the table by hand because store_row binds its value as text. A TEXT column does not
    // convert a blob, so the value keeps its type.
    SQLite::Database db(desk.database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL)");
    db.exec("INSERT INTO health_state(id,value) VALUES(1,x'7b7d')");
  }
  // Passing no row leaves the blob in place for open to find.
  EXPECT_TRUE(open_over(std::nullopt));
  EXPECT_EQ(desk.runtime().model, default_health_model(today()));
  // A reset saves, which shows that the damaged row does not block later writes.
  ASSERT_TRUE(desk.invoke("control_health_focus", {{"action", "reset"}}));
  EXPECT_TRUE(desk.stored_row().has_value());
}

TEST_F(HealthStoreTest, AFolderThatCannotHoldTheDatabaseFailsTheOpen) {
  // SQLite can create a missing file but not a missing folder, so the open fails and returns an
  // error instead of falling back to defaults.
  auto opened = open_health_state(desk.folder.path() / "missing" / "launcher.sqlite3", *desk.clock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "health_open_failed");
}

}  // namespace
}  // namespace tavolet::health

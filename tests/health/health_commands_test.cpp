/*
 * Drives the health commands through HealthDesk and compares their answers with the runtime, the
 * stored row and the log. Most tests call a handler directly with desk.invoke, which skips the
 * dispatcher; the window test goes through dispatch, where the calling label is checked. SetUp
 * opens a store without a row, so a test starts from the default model, revision 0 and a stopped
 * timer. States that would take time to reach, such as a countdown with one millisecond left, are
 * written with desk.change, which neither saves nor raises the revision.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/text.h"
#include "health/commands.h"
#include "health_fixture.h"
#include "shell/command_gate.h"

namespace tavolet::health {
namespace {

using core::log::Level;
using nlohmann::json;
using testing::HealthDesk;

// Without arguments this equals the settings of a freshly opened desk, which the status test
// relies on. Other tests vary the water reminder or edit the returned object.
json settings_json(std::uint32_t water_minutes = 45, bool water_enabled = false) {
  return {{"water", {{"enabled", water_enabled}, {"minutes", water_minutes}}},
          {"movement", {{"enabled", false}, {"minutes", 60}}},
          {"eyes", {{"enabled", false}, {"minutes", 90}}},
          {"muted", false}};
}

using testing::repeat;

class HealthCommandsTest : public ::testing::Test {
 protected:
  // A failed open is a fatal failure inside SetUp, so googletest skips the test body and nothing
  // touches a state that was not registered.
  void SetUp() override { desk.open(); }
  // Leaves the mode key out when none is given, so the command sees an absent mode and stays in
  // the current one.
  shell::Answer focus(std::string action, std::optional<std::string> mode = std::nullopt) {
    json args = {{"action", action}};
    if (mode) args["mode"] = *mode;
    return desk.invoke("control_health_focus", args);
  }
  // An invocation through the dispatcher, as the page's request arrives after the permission sets.
  shell::Answer dispatch(const std::string& command, json args, std::string label) {
    // The reply callback writes into this local by reference, so the queue has to be run before
    // the function returns.
    std::optional<shell::Answer> answer;
    shell::Invocation invocation{
        command, std::move(label), std::move(args), {}, [&](shell::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(shell::dispatch_command(*desk.app, invocation));
    desk.run_tasks();
    // A reply that did not arrive becomes the error "no answer", so the caller's comparison fails
    // with a readable text.
    return answer.value_or(std::unexpected(std::string("no answer")));
  }
  HealthDesk desk;
};

TEST_F(HealthCommandsTest, TheStatusCarriesTheWholeViewOfTheState) {
  // One millisecond left must show as 1 second: the status rounds up, so a countdown reads 0 only
  // when nothing is left.
  desk.change([](HealthRuntime& r) { r.model.remaining_ms = 1; });
  auto status = desk.invoke("get_health_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status,
            (json{{"settings", settings_json()},
                  {"mode", "work"},
                  {"remainingSeconds", 1},
                  {"durationSeconds", 1500},
                  {"running", false},
                  {"today", {{"focusMs", 0}, {"completed", 0}, {"water", 0}, {"movement", 0}, {"eyes", 0}}},
                  {"revision", 0},
                  {"timerTitle", "时间到了，休息一下吧"}}));
  // 1001 ms rounds up to 2 seconds, while the whole values 60000 and 0 must not gain a second.
  for (auto [ms, seconds] : {std::pair{60000u, 60u}, {0u, 0u}, {1001u, 2u}}) {
    desk.change([ms](HealthRuntime& r) { r.model.remaining_ms = ms; });
    EXPECT_EQ((*desk.invoke("get_health_status"))["remainingSeconds"], seconds);
  }
}

TEST_F(HealthCommandsTest, ArgumentsAreDecodedBeforeTheCallingWindowCounts) {
  // The cases cover an unknown action and mode, minutes that are negative or fractional, settings
  // with a key too many or too few, a missing revision, and a revision sent as the string "1",
  // which is not converted to a number.
  const std::pair<std::string, json> cases[] = {
      {"control_health_focus", {{"action", "jump"}}},
      {"control_health_focus", {{"action", "start"}, {"mode", "nap"}}},
      {"configure_health_timer", {{"title", "x"}, {"minutes", -1}}},
      {"configure_health_timer", {{"title", "x"}, {"minutes", 1.5}}},
      {"save_health_settings",
       {{"settings",
         [] {
           // Settings take no unknown key. The store applies the same rule when it reads a row.
           auto s = settings_json();
           s["sound"] = true;
           return s;
         }()}}},
      {"save_health_settings",
       {{"settings",
         [] {
           // No default stands in for a missing muted flag; the whole argument is refused.
           auto s = settings_json();
           s.erase("muted");
           return s;
         }()}}},
      {"save_health_settings",
       {{"settings",
         [] {
           auto s = settings_json();
           // The ban on unknown keys also holds inside a single reminder.
           s["water"]["x"] = 1;
           return s;
         }()}}},
      {"dismiss_health_reminder", json::object()},
      {"health_reminder_ready", {{"revision", "1"}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command + " " + args.dump());
    // The call comes from the pet window, yet the expected error is about the arguments, which
    // shows that decoding comes first.
    auto answer = desk.invoke(command, args, "pet");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("invalid args ") ||
                answer.error() == shell::missing_key_message(command, "revision"))
        << answer.error();
  }
  // The cases share one desk, so a single refused call that still changed the state would show
  // here.
  EXPECT_EQ(desk.runtime().revision, 0u);
}

// The registry's label-check table answers these before the body runs.
TEST_F(HealthCommandsTest, OnlyTheirOwnWindowReachesTheBodies) {
  for (const char* command :
       {"get_health_status", "control_health_focus", "configure_health_timer", "save_health_settings"}) {
    SCOPED_TRACE(command);
    // Carries the keys for all four commands with usable values, which leaves the label as the
    // ground for refusal.
    json args = {{"action", "start"}, {"title", "t"}, {"minutes", 1}, {"settings", settings_json()}};
    EXPECT_EQ(dispatch(command, args, "health-reminder"),
              std::unexpected(std::string("workbench_window_required")));
  }
  for (const char* command : {"get_health_reminder", "health_reminder_ready", "dismiss_health_reminder"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(dispatch(command, {{"revision", 0}}, "launcher"),
              std::unexpected(std::string("health_reminder_window_required")));
  }
  // A start action was among the refused calls; a running timer would mean its body had run.
  EXPECT_FALSE(desk.runtime().running);
}

TEST_F(HealthCommandsTest, FocusControlFollowsTheModeAndTheAction) {
  core::log::LogCapture capture;
  // Naming another mode switches to it even with pause: work gives way to short_break at its full
  // 300 seconds, stopped, as one revision.
  auto paused = focus("pause", "short_break");
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ((*paused)["mode"], "short_break");
  EXPECT_EQ((*paused)["remainingSeconds"], 300);
  EXPECT_EQ((*paused)["running"], false);
  EXPECT_EQ((*paused)["revision"], 1);
  EXPECT_TRUE(capture.contains(Level::info, kHealthModule,
                               "target:health;action:focus;command:Pause;status:success"));

  // Start after a finished countdown refills the whole mode; after a pause it goes on.
  desk.change([](HealthRuntime& r) {
    r.model.remaining_ms = 0;
    r.focus_end_pending = true;
  });
  EXPECT_EQ((*focus("start"))["remainingSeconds"], 300);
  EXPECT_FALSE(desk.runtime().focus_end_pending);
  // With 123000 ms left, pause and start must go on at 123 seconds instead of refilling to 300.
  desk.change([](HealthRuntime& r) { r.model.remaining_ms = 123000; });
  ASSERT_TRUE(focus("pause"));
  auto resumed = *focus("start");
  EXPECT_EQ(resumed["remainingSeconds"], 123);
  EXPECT_EQ(resumed["running"], true);

  // Naming the current mode again starts it over.
  auto again = *focus("start", "short_break");
  EXPECT_EQ(again["remainingSeconds"], 300);
  EXPECT_EQ(again["running"], true);
  auto reset = *focus("reset", "work");
  EXPECT_EQ(reset["remainingSeconds"], 1500);
  EXPECT_EQ(reset["durationSeconds"], 1500);
  EXPECT_EQ(reset["running"], false);
  // Six successful focus calls give six revisions: pause, start, pause, start, start, reset. The
  // two desk.change edits in between add none.
  EXPECT_EQ(reset["revision"], 6);
}

TEST_F(HealthCommandsTest, TheCustomTimerTakesItsMinutesAndATrimmedTitle) {
  struct Case {
    std::string title;
    std::uint32_t minutes;
    bool accepted;
  };
  // Minutes run from 1 to 1440, one day. The title needs 1 to 40 characters after trimming and no
  // control character such as a tab. The limit counts characters, not bytes: 40 times 专 is 120
  // bytes in UTF-8 and passes. The ideographic space U+3000 counts as white space, so a title made
  // of it is blank.
  const Case cases[] = {
      {"  读书  ", 30, true},        {repeat("专", 40), 1440, true},
      {repeat("专", 41), 30, false}, {"a\tb", 30, false},
      {" \u3000 ", 30, false},       {"读书", 0, false},
      {"读书", 1441, false},         {"读书", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + std::to_string(c.minutes));
    // Accepted cases raise the revision on the shared desk, so a refusal is compared with the
    // value just before it.
    const auto revision = desk.runtime().revision;
    auto answer = desk.invoke("configure_health_timer", {{"title", c.title}, {"minutes", c.minutes}});
    if (!c.accepted) {
      EXPECT_EQ(answer, std::unexpected(std::string("health_timer_invalid")));
      EXPECT_EQ(desk.runtime().revision, revision);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["mode"], "custom");
    EXPECT_EQ((*answer)["remainingSeconds"], c.minutes * 60);
    EXPECT_EQ((*answer)["durationSeconds"], c.minutes * 60);
    EXPECT_EQ((*answer)["running"], false);
    EXPECT_EQ((*answer)["timerTitle"], std::string(core::trim_white_space(c.title)));
  }
}

TEST_F(HealthCommandsTest, SavingSettingsChecksEveryIntervalAndRestartsTheCounters) {
  // The water reminder is switched off here, and its 20 minutes are still refused: intervals are
  // checked for disabled reminders too.
  EXPECT_EQ(desk.invoke("save_health_settings", {{"settings", settings_json(20, false)}}),
            std::unexpected(std::string("health_interval_invalid")));
  desk.change([](HealthRuntime& r) {
    // Non-zero counters and a running timer make both effects visible: the save sets all three
    // counters to 0 and leaves the focus timer running.
    r.reminder_elapsed_ms = {1000, 2000, 3000};
    r.running = true;
  });
  core::log::LogCapture capture;
  auto saved = desk.invoke("save_health_settings", {{"settings", settings_json(15, true)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["settings"]["water"], (json{{"enabled", true}, {"minutes", 15}}));
  EXPECT_EQ(desk.runtime().reminder_elapsed_ms, (std::array<std::uint64_t, 3>{0, 0, 0}));
  EXPECT_TRUE(desk.runtime().running);
  EXPECT_TRUE(capture.contains(Level::info, kHealthModule, "target:health;action:save;status:success"));
}

TEST_F(HealthCommandsTest, AFailedSaveLeavesStateAndRevisionAsTheyWere) {
  // This start writes the first row. The trigger below fires on UPDATE, so without an existing row
  // the next save could insert one and succeed.
  ASSERT_TRUE(focus("start", "work"));
  const auto before = desk.runtime();
  const auto row = desk.stored_row();
  {
    // The block ends the lock before the calls below, since desk.runtime() takes the same one.
    auto guard = desk.state().fields.lock();
    (*guard)->connection->exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON health_state BEGIN SELECT RAISE(ABORT,'no'); END");
  }
  EXPECT_EQ(focus("reset", "long_break"), std::unexpected(std::string("health_save_failed")));
  // The new mode must not stay in memory when it could not be stored; otherwise the page and the
  // row would disagree after a restart.
  const auto after = desk.runtime();
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_TRUE(after.running);
  EXPECT_EQ(desk.stored_row(), row);
  EXPECT_EQ((*desk.invoke("get_health_status"))["mode"], "work");
}

TEST_F(HealthCommandsTest, TheFirstReadOfANewDayShowsZerosWithoutSavingOrARevision) {
  ASSERT_TRUE(focus("start"));
  const auto row = desk.stored_row();
  // Backdates the model in memory only; the row still holds what start saved.
  desk.change([](HealthRuntime& r) {
    r.model.day = "2000-01-01";
    r.model.stats.completed = 3;
  });
  auto status = *desk.invoke("get_health_status");
  EXPECT_EQ(status["today"]["completed"], 0);
  // The 1 comes from start. Noticing the new day during a read adds no revision.
  EXPECT_EQ(status["revision"], 1);
  EXPECT_EQ(desk.stored_row(), row);
}

}  // namespace
}  // namespace tavolet::health

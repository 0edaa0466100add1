/*
 * Covers where the reminder card stands and when its window may appear. Two layout tests feed
 * rectangles to plain functions; the others send commands as the reminder window. SetUp publishes
 * one message, which brings the queue to revision 1. From there health_reminder_ready shows the
 * card if the revision is current and no gate is closed, and a dismissal or a system close hides
 * it, empties the queue and moves to revision 2. A card that cannot be shown or hidden keeps its
 * messages, so the tests check the queue along with the window.
 */
#include <gtest/gtest.h>

#include "health/health_reminder_window.h"
#include "health_fixture.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::health {
namespace {

using nlohmann::json;
using testing::HealthDesk;

TEST(HealthReminderLayout, StandsLeftOfThePetInsideTheWorkArea) {
  struct Case {
    const char* name;
    double scale;
    platform::PhysicalRect work_area;
    platform::PhysicalRect pet;
    platform::PhysicalRect expected;
  };
  // The card is 420 by 360 times the scale; the gap of 16 and the overlap of 80 are not scaled. At
  // 1.5 it is 630 by 540, so x = 2000 - 630 - 16 = 1354 and y = 1000 - 540 + 80 = 540. The second
  // case gives x = -336, moved to the edge at 0. The third cuts the height to 300 and moves y from
  // -120 to 40. The fourth cuts the width from 840 to 600.
  const Case cases[] = {
      {"scale 1.5 on a large work area",
       1.5,
       {0, 0, 3840, 2100},
       {2000, 1000, 300, 300},
       {1354, 540, 630, 540}},
      {"left of the work area", 1.0, {0, 0, 1920, 1040}, {100, 500, 200, 200}, {0, 220, 420, 360}},
      {"a work area 300 high", 1.0, {0, 40, 1920, 300}, {1000, 100, 200, 200}, {564, 40, 420, 300}},
      {"a narrow work area", 2.0, {100, 0, 600, 1000}, {400, 900, 100, 100}, {100, 260, 600, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_health_reminder(c.scale, c.work_area, c.pet), c.expected);
  }
}

class HealthReminderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.open();
    // Needs the states that open registers. Publishing alone does not show the window; that waits
    // for health_reminder_ready.
    publish_health_reminders(*desk.app, {"喝几口水，稍微歇一歇，照顾好自己。"});
  }
  shell::Answer invoke(const std::string& command, json args = json::object()) {
    return desk.invoke(command, std::move(args), "health-reminder");
  }
  HealthDesk desk;
};

TEST_F(HealthReminderWindowTest, ReadyForTheCurrentRevisionLaysOutAndShowsWithoutActivating) {
  EXPECT_EQ(*invoke("get_health_reminder"),
            (json{{"revision", 1}, {"messages", {"喝几口水，稍微歇一歇，照顾好自己。"}}}));
  // Gives another window the focus first, so the last check can tell that showing the card did not
  // take it.
  ASSERT_TRUE(desk.desk.windows->focus("launcher"));
  EXPECT_EQ(*invoke("health_reminder_ready", {{"revision", 1}}), json(nullptr));
  const auto window = desk.window("health-reminder");
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.activated_on_last_show);
  EXPECT_EQ(window.outer, (platform::PhysicalRect{1500 - 420 - 16, 700 - 360 + 80, 420, 360}));
  EXPECT_TRUE(desk.window("launcher").focused);
}

TEST(HealthReminderLayout, KeepsClearOfAShownWorkbench) {
  const platform::PhysicalRect work{0, 0, 1920, 1040};
  const platform::PhysicalRect card{1064, 420, 420, 360};
  struct Case {
    const char* name;
    platform::PhysicalRect workbench;
    std::optional<platform::PhysicalRect> expected;
  };
  // A covered card moves to the left of the workbench with a gap of 16: 972 - 420 - 16 = 536. At
  // the left edge that would be 300 - 436 = -136, outside the work area, so it goes to the right:
  // 300 + 800 + 16 = 1116. With no room on either side there is no position.
  const Case cases[] = {
      {"elsewhere on the screen", {0, 0, 520, 1040}, card},
      {"between the card and the pet", {972, 0, 520, 1040}, platform::PhysicalRect{536, 420, 420, 360}},
      {"at the left edge", {300, 0, 800, 1040}, platform::PhysicalRect{1116, 420, 420, 360}},
      {"over the whole work area", {0, 0, 1920, 1040}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_clear_of_workbench(card, work, c.workbench), c.expected);
  }
}

TEST_F(HealthReminderWindowTest, TheCardNeverCoversTheShownWorkbench) {
  ASSERT_TRUE(desk.desk.windows->set_inner_size("launcher", {520, 1040}));
  // Puts the workbench at x = 972 to 1492, across the card's usual place at 1064.
  ASSERT_TRUE(desk.desk.windows->set_outer_position("launcher", {1500 - 520 - 8, 0}));
  ASSERT_TRUE(desk.desk.windows->show("launcher"));
  EXPECT_EQ(*invoke("health_reminder_ready", {{"revision", 1}}), json(nullptr));
  EXPECT_TRUE(desk.window("health-reminder").visible);
  EXPECT_EQ(desk.window("health-reminder").outer, (platform::PhysicalRect{972 - 420 - 16, 420, 420, 360}));

  // A workbench over the whole work area leaves no room: the card waits with its messages.
  ASSERT_TRUE(desk.desk.windows->hide_passive("health-reminder"));
  ASSERT_TRUE(desk.desk.windows->set_outer_position("launcher", {0, 0}));
  ASSERT_TRUE(desk.desk.windows->set_inner_size("launcher", {1920, 1040}));
  // Revision 1 is still current, since showing the card did not advance it; only the lack of room
  // keeps the window hidden.
  EXPECT_EQ(*invoke("health_reminder_ready", {{"revision", 1}}), json(nullptr));
  EXPECT_FALSE(desk.window("health-reminder").visible);
  EXPECT_EQ(desk.queue().messages.size(), 1u);
}

TEST_F(HealthReminderWindowTest, AStaleRevisionOrAClosedGateAnswersNullAndLeavesTheWindow) {
  // A position the layout would not choose, so a refused call that still moved the window is
  // noticed.
  ASSERT_TRUE(desk.desk.windows->set_outer_position("health-reminder", {5, 5}));
  const auto before = desk.window("health-reminder");
  // Each setter closes one gate with true and opens it again with false, which keeps the cases
  // independent on the shared desk. The stale case needs no gate.
  const std::vector<std::pair<const char*, std::function<void(bool)>>> cases = {
      {"stale revision", [](bool) {}},
      {"capture", [&](bool on) { desk.capture = on; }},
      {"mandatory update", [&](bool on) { desk.updating = on; }},
      {"pet hidden",
       [&](bool on) { ASSERT_TRUE(on ? desk.desk.windows->hide("pet") : desk.desk.windows->show("pet")); }},
      {"muted", [&](bool on) { desk.change([on](HealthRuntime& r) { r.model.settings.muted = on; }); }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    set(true);
    // The gate cases send the current revision, so the closed gate is the reason for the null
    // answer.
    const std::uint64_t revision = std::string_view(name) == "stale revision" ? 0 : 1;
    EXPECT_EQ(*invoke("health_reminder_ready", {{"revision", revision}}), json(nullptr));
    set(false);
    // Checked after the gate has opened again: opening it must not bring up the card by itself.
    EXPECT_EQ(desk.window("health-reminder").outer, before.outer);
    EXPECT_FALSE(desk.window("health-reminder").visible);
    EXPECT_EQ(desk.queue().messages.size(), 1u);
  }
}

TEST_F(HealthReminderWindowTest, DismissHidesAndAdvancesOnlyForTheCurrentRevision) {
  ASSERT_TRUE(invoke("health_reminder_ready", {{"revision", 1}}));
  ASSERT_TRUE(desk.window("health-reminder").visible);
  EXPECT_EQ(*invoke("dismiss_health_reminder", {{"revision", 1}}),
            (json{{"revision", 2}, {"messages", json::array()}}));
  EXPECT_FALSE(desk.window("health-reminder").visible);
  // Repeating a spent revision is no error; it answers the present queue and leaves the revision
  // at 2.
  EXPECT_EQ(*invoke("dismiss_health_reminder", {{"revision", 1}}),
            (json{{"revision", 2}, {"messages", json::array()}}));
  EXPECT_EQ(desk.queue().revision, 2u);
}

TEST_F(HealthReminderWindowTest, AFailedHideKeepsTheMessages) {
  // The hide has to succeed before the queue is cleared. After the failure revision 1 is still
  // current and its message is not lost.
  desk.desk.windows->failures().fail_once("hide_passive", "refused");
  EXPECT_EQ(invoke("dismiss_health_reminder", {{"revision", 1}}),
            std::unexpected(std::string("health_reminder_hide_failed")));
  EXPECT_EQ(desk.queue().messages.size(), 1u);
  EXPECT_EQ(desk.queue().revision, 1u);
}

TEST_F(HealthReminderWindowTest, TheSystemCloseHidesTheWindowAndClearsTheMessages) {
  auto neighbours = std::make_shared<surfaces::RoutingNeighbours>();
  neighbours->close_health_reminder = [&] { hide_health_reminder_on_close(*desk.app); };
  desk.app->manage(neighbours);
  ASSERT_TRUE(desk.desk.windows->show_passive("health-reminder"));
  // True means the close itself is stopped. The window must go on existing, because later
  // reminders are shown in it.
  const bool prevented = surfaces::handle_window_event(
      *desk.app, {.kind = platform::WindowEventKind::kCloseRequested, .label = "health-reminder"});
  desk.run_tasks();
  EXPECT_TRUE(prevented);
  EXPECT_TRUE(desk.desk.windows->has_window("health-reminder"));
  EXPECT_FALSE(desk.window("health-reminder").visible);
  // The same end state as a dismissal: no messages and the next revision.
  EXPECT_EQ(desk.queue(), (HealthReminderFields{{}, 2}));
}

}  // namespace
}  // namespace tavolet::health

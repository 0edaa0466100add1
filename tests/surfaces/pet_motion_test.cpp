/*
 * Drives the pet surface through docking, revealing, the hover menu and showing, on an in-memory
 * desktop whose time moves only when a test advances it. A test calls start() first, moves the
 * figure, advances the clock and runs the tasks; a motion then waits for its prepare and animate
 * phases to be acknowledged under its revision. Results are read from the shared state fields, the
 * fake window's rectangle and input shape, and the published events. Screen rectangles are in
 * physical pixels, and a window is larger than its figure by the canvas margin on each side.
 */
#include <gtest/gtest.h>

#include "shell/command_registry.h"
#include "surfaces/pet_fixture.h"
#include "surfaces/pet_surface.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using testing::monitor;
using testing::PetFixture;

class PetSurfaceTest : public PetFixture {
 protected:
  // For acknowledgements that must be accepted, stale ones included. An error fails the test with
  // its text and yields null JSON, so tests that expect an error call the transition function
  // directly.
  nlohmann::json ack(std::uint64_t revision, std::string_view phase) {
    auto answer = advance_pet_surface_transition(*app, *state, revision, phase);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    return answer ? *answer : nlohmann::json();
  }
  // Drops the figure at (x, y), releases the button and lets the drag watch dock it.
  void drop_at(std::int32_t x, std::int32_t y) {
    // The button has to be up before the watch looks at it, and the clock has to move before
    // run_tasks(), which counts a watch sleeping until later as settled and would return with the
    // pet undocked.
    press_left(false);
    drag_to(x, y);
    clock->advance(kDragWatchInterval);
    run_tasks();
  }
  // One revision serves both calls because passing from prepare to animate keeps it. Afterwards
  // the motion is over and the pet rests in the mode the motion led to.
  void settle_motion() {
    const auto revision = fields().revision;
    ack(revision, "prepare");
    ack(revision, "animate");
  }
};

// The margin at 1.5 is 180, so the window starts at 800 - 180 = 620 and 400 - 180 = 220 and
// measures 150 + 2 * 180 = 510. The shape is relative to the window, which puts the figure at
// (180, 180), while both readers still report its place on the screen.
TEST_F(PetSurfaceTest, TheMarginGrowsAroundTheFigureAtStartUp) {
  start(monitor(1.5), {800, 400, 150, 150});
  EXPECT_EQ(window_rect(), (PetRect{620, 220, 510, 510}));
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{800, 400, 150, 150}));
  EXPECT_EQ(*read_pet_geometry(*app), (PetRect{800, 400, 150, 150}));
  EXPECT_EQ(shape(), (std::vector<platform::PhysicalRect>{{180, 180, 150, 150}}));
  EXPECT_EQ(last_published()["revision"], 0);
  EXPECT_EQ(last_published()["layout"]["petX"], 120.0);
}

TEST_F(PetSurfaceTest, AFailedMoveLeavesTheStateAsItWas) {
  start();
  const auto before = fields();
  // Only the move is refused, yet the caller gets the resize code. Comparing all the fields shows
  // that nothing was recorded for a rectangle the window never took.
  fake.windows->failures().fail_once("set_outer_position", "boom");
  auto applied = apply_pet_surface_bounds(*app, 200, 200, 10, 10);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), "pet_surface_resize_failed");
  EXPECT_EQ(fields(), before);
}

struct DockCase {
  const char* name;
  double scale;
  PetRect figure;
  // Empty when the drop must not dock; the handle is then not looked at.
  std::optional<PetSide> side;
  PetRect handle;  // the handle's screen rectangle after docking
};

class DockingThresholds : public PetSurfaceTest, public ::testing::WithParamInterface<DockCase> {};

TEST_P(DockingThresholds, DockOnlyWithinTheDistanceOfAnEdge) {
  const auto& c = GetParam();
  // The figure gets its size at start-up but stands in the middle, far from the edges, so that
  // only the drop can bring it within docking distance.
  start(monitor(c.scale), {800, 400, c.figure.width, c.figure.height});
  drop_at(c.figure.x, c.figure.y);
  // A drop that does not dock must leave neither a motion nor a restore place, since a leftover
  // restore place would count as a place to go back to.
  if (!c.side) {
    EXPECT_FALSE(fields().motion);
    EXPECT_FALSE(fields().restore_rect);
    return;
  }
  ASSERT_TRUE(fields().motion);
  EXPECT_EQ(fields().motion->kind, PetMotionKind::dock);
  EXPECT_EQ(fields().side, *c.side);
  // The motion already holds the handle's final screen rectangle. Once docked, read_pet_geometry()
  // reports that handle instead of the figure.
  EXPECT_EQ(fields().motion->handle, c.handle);
  settle_motion();
  EXPECT_EQ(fields().mode, PetSurfaceMode::docked);
  EXPECT_EQ(*read_pet_geometry(*app), c.handle);
}

// The distance is 4 logical pixels, so 6 at scale 1.5; on the right, 1920 - 150 - 1766 = 4 docks
// and 1765 does not. The handle is centred on the figure's height, 300 + (150 - 56) / 2 = 347,
// with the half dropped in 300 + (225 - 84) / 2 = 370. A figure touching both edges goes left. Low
// down, 1020 + 47 is cut back to 1040 - 56 = 984.
INSTANTIATE_TEST_SUITE_P(
    PetSurface, DockingThresholds,
    ::testing::Values(
        DockCase{"left_at_4", 1.0, {4, 300, 150, 150}, PetSide::left, {0, 347, 32, 56}},
        DockCase{"not_at_5", 1.0, {5, 300, 150, 150}, std::nullopt, {}},
        DockCase{"right_at_4", 1.0, {1766, 300, 150, 150}, PetSide::right, {1888, 347, 32, 56}},
        DockCase{"not_right_at_5", 1.0, {1765, 300, 150, 150}, std::nullopt, {}},
        DockCase{"as_wide_as_the_work_area", 1.0, {0, 300, 1920, 150}, PetSide::left, {0, 347, 32, 56}},
        DockCase{"at_1_5_within_6", 1.5, {6, 300, 225, 225}, PetSide::left, {0, 370, 48, 84}},
        DockCase{"handle_kept_in_the_work_area", 1.0, {0, 1020, 150, 150}, PetSide::left, {0, 984, 32, 56}}),
    [](const auto& info) { return std::string(info.param.name); });

// On two monitors the pet docks at the edge of the monitor it is on, whether or not that edge is the
// screen's, and its handle lies inside that monitor's work area with an input shape to point at.
struct MonitorDockCase {
  const char* name;
  std::vector<platform::Monitor> monitors;
  PetRect figure;
  PetSide side;
  PetRect handle;
  std::size_t monitor;  // the one holding the handle
};

class DockingOnTwoMonitors : public PetSurfaceTest, public ::testing::WithParamInterface<MonitorDockCase> {};

TEST_P(DockingOnTwoMonitors, TheHandleStaysInsideThePetsMonitor) {
  const auto& c = GetParam();
  start(c.monitors.front(), {800, 400, 150, 150});
  // start() installs a single monitor, so the full set has to replace it afterwards and before the
  // drop.
  fake.windows->set_monitors(c.monitors);
  drop_at(c.figure.x, c.figure.y);
  ASSERT_TRUE(fields().motion);
  EXPECT_EQ(fields().side, c.side);
  settle_motion();
  ASSERT_EQ(fields().mode, PetSurfaceMode::docked);
  const PetRect handle = *read_pet_geometry(*app);
  EXPECT_EQ(handle, c.handle);
  const auto& work = c.monitors[c.monitor].work_area;
  // The sums are made in 64 bits so that adding a size to a position cannot wrap and let a handle
  // outside the work area pass.
  EXPECT_TRUE(handle.x >= work.x && handle.y >= work.y &&
              std::int64_t{handle.x} + handle.width <= std::int64_t{work.x} + work.width &&
              std::int64_t{handle.y} + handle.height <= std::int64_t{work.y} + work.height);
  // A missing shape and an empty one are different things; a handle that can be pointed at needs
  // exactly one rectangle with an area.
  ASSERT_TRUE(shape());
  ASSERT_EQ(shape()->size(), 1u);
  EXPECT_GT(shape()->front().width * shape()->front().height, 0u);
}

// The monitors share the edge at x = 1920, so an edge in the middle of the desktop can be tested.
// The first has a work area 1040 high, the second its full 1080.
const std::vector<platform::Monitor> kSideBySide = {
    monitor(1.0), monitor(1.0, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080})};
const std::vector<platform::Monitor> kStacked = {monitor(1.0),
                                                 monitor(1.0, {0, 1080, 1920, 1080}, {0, 1080, 1920, 1080})};

// Each figure is dropped 2 pixels from the edge, for example 3840 - 150 - 3688 = 2, and the handle
// then sits flush with it at 3840 - 32 = 3808. On the lower monitor the handle is centred at 1500
// + 47 = 1547.
INSTANTIATE_TEST_SUITE_P(PetSurface, DockingOnTwoMonitors,
                         ::testing::Values(MonitorDockCase{"right_monitor_right_edge",
                                                           kSideBySide,
                                                           {3688, 300, 150, 150},
                                                           PetSide::right,
                                                           {3808, 347, 32, 56},
                                                           1},
                                           MonitorDockCase{"right_monitor_left_edge",
                                                           kSideBySide,
                                                           {1922, 300, 150, 150},
                                                           PetSide::left,
                                                           {1920, 347, 32, 56},
                                                           1},
                                           MonitorDockCase{"left_monitor_right_edge",
                                                           kSideBySide,
                                                           {1768, 300, 150, 150},
                                                           PetSide::right,
                                                           {1888, 347, 32, 56},
                                                           0},
                                           MonitorDockCase{"lower_monitor_right_edge",
                                                           kStacked,
                                                           {1768, 1500, 150, 150},
                                                           PetSide::right,
                                                           {1888, 1547, 32, 56},
                                                           1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shown again, the pet is whole on a monitor that can be seen: its own, else the primary.
TEST(PetPlacement, AFigureIsBroughtWholeOntoTheMonitorItOverlapsMostElseThePrimary) {
  const std::vector<platform::Monitor> two = kSideBySide;
  struct Case {
    const char* name;
    PetRect figure;
    PetRect placed;
  };
  // The figure moves just far enough to be whole, with no inset: 3840 - 150 = 3690 and 1040 - 150
  // = 890. One that overlaps no monitor is brought to the nearest place on monitor 0, 1920 - 150 =
  // 1770.
  for (const Case& c : {Case{"whole_already", {3000, 300, 150, 150}, {3000, 300, 150, 150}},
                        Case{"past_the_right_monitors_edge", {3800, 300, 150, 150}, {3690, 300, 150, 150}},
                        Case{"below_the_work_area", {100, 1000, 150, 150}, {100, 890, 150, 150}},
                        Case{"on_no_monitor", {5000, 300, 150, 150}, {1770, 300, 150, 150}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pet_rect_on_visible_monitor(c.figure, two, 0), c.placed);
  }
  // With no monitor at all there is nowhere to put the figure, so the answer is empty rather than
  // an invented place.
  EXPECT_EQ(pet_rect_on_visible_monitor({0, 0, 150, 150}, {}, 0), std::nullopt);
}

// 显示桌宠 brings the pet back undocked and whole where it can be seen: a docked pet at its revealed place on
// its own monitor, a pet left on a monitor that has gone on the primary one.
TEST_F(PetSurfaceTest, ShowingThePetPutsItWholeAndUndockedOnAVisibleMonitor) {
  start(kSideBySide.front(), {800, 400, 150, 150});
  fake.windows->set_monitors(kSideBySide);
  // The commands must be registered before show() runs, because it calls what find() returns
  // without checking it.
  ASSERT_TRUE(register_app_commands(app->commands()));
  auto show = [this] {
    shell::Invocation invocation;
    invocation.command = "show_pet_window_command";
    invocation.window_label = "launcher";
    return (*app->commands().find("show_pet_window_command"))(*app, invocation);
  };
  // This is 2 pixels from the right monitor's outer edge, so the pet docks there before it is
  // hidden.
  drop_at(3688, 300);
  settle_motion();
  ASSERT_EQ(fields().mode, PetSurfaceMode::docked);
  ASSERT_TRUE(fake.windows->hide("pet"));
  ASSERT_TRUE(show());
  EXPECT_EQ(fields().mode, PetSurfaceMode::normal);
  // The revealed place keeps the 64 pixel inset. It is undocked from here on, so the next showing
  // has only the figure's own rectangle to go by.
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{3840 - 64 - 150, 300, 150, 150}));
  EXPECT_TRUE(fake.windows->window("pet")->visible);

  // The right monitor unplugged while the pet was hidden there.
  ASSERT_TRUE(fake.windows->hide("pet"));
  fake.windows->set_monitors({kSideBySide.front()});
  ASSERT_TRUE(show());
  // The figure stood at x = 3626, which no remaining monitor covers, so it lands at the right edge
  // of the primary one, without an inset.
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{1920 - 150, 300, 150, 150}));
}

// The figure waits at x = 0, where a release would normally dock it. The watch makes a limited
// number of checks, and once they are used up a later release must not dock the pet, however much
// time passes.
TEST_F(PetSurfaceTest, AButtonHeldForMoreThanTheDragWatchNeverDocks) {
  start();
  press_left(true);
  drag_to(0, 300);
  clock->advance(kDragWatchChecks * kDragWatchInterval + 1s);
  run_tasks();
  press_left(false);
  clock->advance(10s);
  run_tasks();
  EXPECT_FALSE(fields().motion);
  EXPECT_EQ(fields().mode, PetSurfaceMode::normal);
}

TEST_F(PetSurfaceTest, OnlyTheLastMoveOfADragDocks) {
  start();
  press_left(false);
  // Both places are within docking distance and both watches come due on the same advance, so
  // without the revision check the pet could dock from the earlier place.
  drag_to(0, 300);
  drag_to(3, 280);  // the earlier watch is void: its revision is gone
  clock->advance(kDragWatchInterval);
  run_tasks();
  ASSERT_TRUE(fields().restore_rect);
  EXPECT_EQ(*fields().restore_rect, (PetRect{3, 280, 150, 150}));
  EXPECT_EQ(events->named(kPetSurfaceChanged).size(), 2u);  // start-up, then one dock
}

TEST_F(PetSurfaceTest, AcknowledgementsMoveTheMotionThroughItsPhases) {
  start();
  drop_at(2, 300);
  const auto revision = fields().revision;
  EXPECT_EQ(last_published()["motion"]["phase"], "prepare");

  // An unknown phase name is an error, unlike a known phase that comes at the wrong time, which is
  // answered with the current snapshot.
  auto bad_phase = advance_pet_surface_transition(*app, *state, revision, "closing");
  EXPECT_EQ(bad_phase.error().code(), "pet_motion_phase_invalid");
  // Acknowledgements that change nothing must also publish nothing, so the count is taken before
  // them and compared after.
  const auto published = events->named(kPetSurfaceChanged).size();
  EXPECT_EQ(ack(revision - 1, "prepare")["motion"]["phase"], "prepare");  // stale: nothing changes
  EXPECT_EQ(ack(revision, "animate")["motion"]["phase"], "prepare");      // not the current phase
  EXPECT_EQ(events->named(kPetSurfaceChanged).size(), published);

  // Acknowledging a phase means it is finished: prepare leads to animate, and animate ends the
  // motion. The revision stays the same throughout, so the page can use the one it was first
  // given.
  EXPECT_EQ(ack(revision, "prepare")["motion"]["phase"], "animate");
  EXPECT_EQ(last_published()["revision"], revision);
  EXPECT_EQ(ack(revision, "prepare")["motion"]["phase"], "animate");  // a second prepare changes nothing
  auto done = ack(revision, "animate");
  EXPECT_EQ(done["mode"], "docked");
  EXPECT_TRUE(done["motion"].is_null());
  EXPECT_EQ(done["revision"], revision);
  // The handle position is relative to the window, as the shape is, so the two compare directly;
  // only the handle still takes input.
  const auto handle = *fields().handle_position;
  EXPECT_EQ(shape(), (std::vector<platform::PhysicalRect>{{handle.x, handle.y, 32, 56}}));
}

TEST_F(PetSurfaceTest, TheWatchdogEndsAMotionThePageNeverAcknowledges) {
  start();
  drop_at(2, 300);
  const auto revision = fields().revision;
  // The motion starts at 0 ms and enters animate at 500. At 1200 the watchdog for prepare finds
  // its phase over and must neither warn nor end the motion. At 1700, 1200 ms into animate, the
  // second watchdog is due and finishes the docking as an acknowledgement would.
  clock->advance(500ms);
  ack(revision, "prepare");
  clock->advance(700ms);  // the prepare watchdog is due, but the phase has passed
  run_tasks();
  ASSERT_TRUE(fields().motion);
  EXPECT_FALSE(logs.contains(
      Level::warn, "tavolet_lib::pet_surface",
      "target:pet_surface;action:motion_timeout;phase:prepare;revision:" + std::to_string(revision)));
  clock->advance(500ms);
  run_tasks();
  EXPECT_FALSE(fields().motion);
  EXPECT_EQ(fields().mode, PetSurfaceMode::docked);
  EXPECT_TRUE(logs.contains(
      Level::warn, "tavolet_lib::pet_surface",
      "target:pet_surface;action:motion_timeout;phase:animate;revision:" + std::to_string(revision)));
  // The elapsed time is 500 + 700 + 500 = 1700 ms, measured from the start of the whole motion,
  // whereas 260 is its planned duration.
  EXPECT_TRUE(logs.contains(Level::info, "tavolet_lib::pet_surface",
                            "target:pet_surface;action:motion_complete;kind:dock;revision:" +
                                std::to_string(revision) + ";duration_ms:260;elapsed_ms:1700"));
}

TEST_F(PetSurfaceTest, AnAcknowledgementDuringACaptureBringsThePetBackToRest) {
  start();
  drop_at(2, 300);
  const auto revision = fields().revision;
  // The capture begins after the docking motion has started, so it is the acknowledgement that
  // notices it. The motion is dropped, not completed, and the new revision makes any later
  // acknowledgement of the old one stale.
  neighbours->capture_active = [] { return true; };
  auto answer = ack(revision, "prepare");
  EXPECT_EQ(answer["mode"], "normal");
  EXPECT_TRUE(answer["motion"].is_null());
  EXPECT_EQ(answer["revision"], revision + 1);
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{64, 300, 150, 150}));  // its revealed place
}

TEST_F(PetSurfaceTest, ADockedPetIsRevealedInsideTheEdge) {
  start();
  // The figure reaches 80 pixels past the right edge, 1850 + 150 - 1920, which docks just as a
  // near miss inside it does.
  drop_at(1850, 300);
  settle_motion();
  ASSERT_EQ(fields().mode, PetSurfaceMode::docked);
  neighbours->capture_active = [] { return true; };
  EXPECT_EQ(reveal_pet(*app, *state).error().code(), "pet_surface_busy");
  // An unset callback counts as no capture running.
  neighbours->capture_active = nullptr;

  auto revealing = reveal_pet(*app, *state);
  ASSERT_TRUE(revealing);
  EXPECT_EQ((*revealing)["motion"]["kind"], "reveal");
  EXPECT_EQ(shape(), std::vector<platform::PhysicalRect>{});  // hidden while the window jumps
  // The window is already at its final place during prepare: the revealed figure at 1920 - 150 -
  // 64 = 1706, less the margin of 120, and 150 + 240 = 390 on each side. Acknowledging prepare
  // then gives the figure its input shape back.
  EXPECT_EQ(window_rect(), (PetRect{1706 - 120, 300 - 120, 390, 390}));
  const auto revision = fields().revision;
  ack(revision, "prepare");
  EXPECT_EQ(shape(), (std::vector<platform::PhysicalRect>{{120, 120, 150, 150}}));
  ack(revision, "animate");
  EXPECT_EQ(fields().mode, PetSurfaceMode::normal);
  // A restore place belongs to a docked or moving pet, so it is cleared once the pet rests inside
  // the edge.
  EXPECT_FALSE(fields().restore_rect);
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{1706, 300, 150, 150}));
  // The surface's own jump is no drag.
  on_pet_window_moved(*app);
  EXPECT_EQ(fields().revision, revision);
  // Not docked: the snapshot, unchanged.
  EXPECT_EQ((*reveal_pet(*app, *state))["revision"], revision);
}

TEST_F(PetSurfaceTest, TheHoverMenuOpensWhereThereIsRoom) {
  // Ten pixels to the left and above cannot hold the menu's extra 120, so it opens to the right
  // and below. The region then starts at the figure's corner, (120, 120), and is 270 on each side.
  start(monitor(1.0), {10, 10, 150, 150});
  press_left(true);
  // With the button down the request is no error but leaves the pet as it is, so a drag does not
  // open the menu.
  EXPECT_EQ((*set_pet_hover_menu(*app, *state, true, true))["mode"], "normal");
  press_left(false);
  auto opened = set_pet_hover_menu(*app, *state, true, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["side"], "right");
  EXPECT_EQ((*opened)["below"], true);
  EXPECT_EQ((*opened)["motion"]["kind"], "menu-open");
  EXPECT_EQ(fields().mode, PetSurfaceMode::menu);
  EXPECT_EQ(shape(), (std::vector<platform::PhysicalRect>{{120, 120, 270, 270}}));
  // Closing with animate while the opening is still in prepare closes at once.
  auto closed = set_pet_hover_menu(*app, *state, false, true);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["mode"], "normal");
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{10, 10, 150, 150}));
}

TEST_F(PetSurfaceTest, ReopeningDuringTheCloseCancelsIt) {
  // Here the figure has more than 120 pixels free on every side, and the menu opens to the left
  // and above.
  start(monitor(1.0), {900, 500, 150, 150});
  ASSERT_TRUE(set_pet_hover_menu(*app, *state, true, true));
  EXPECT_EQ(fields().side, PetSide::left);
  EXPECT_FALSE(fields().below);
  settle_motion();
  // The opening has been acknowledged in full, so this close is a motion of its own. Reopening
  // drops it and goes straight back to the resting menu with a new revision, without a second
  // opening motion.
  ASSERT_TRUE(set_pet_hover_menu(*app, *state, false, true));
  ASSERT_EQ(fields().motion->kind, PetMotionKind::menu_close);
  const auto revision = fields().revision;
  auto reopened = set_pet_hover_menu(*app, *state, true, true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)["mode"], "menu");
  EXPECT_TRUE((*reopened)["motion"].is_null());
  EXPECT_EQ((*reopened)["revision"], revision + 1);
}

TEST_F(PetSurfaceTest, TheMenuStaysClosedForAFigurePartlyOffTheWorkArea) {
  // Five pixels beyond the left edge are enough to refuse the menu, though there is plenty of room
  // on the right. The missing restore place shows that the refusal left no trace.
  start(monitor(1.0), {-5, 500, 150, 150});
  EXPECT_EQ((*set_pet_hover_menu(*app, *state, true, true))["mode"], "normal");
  EXPECT_FALSE(fields().restore_rect);
}

// With no restore place there is nothing to lay out again, so the call succeeds and the revision
// stays the same.
TEST_F(PetSurfaceTest, RelayoutWithoutARestorePlaceOnlyPublishes) {
  start();
  const auto before = fields().revision;
  auto snapshot = relayout_pet_surface(*app);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["revision"], before);
}

TEST_F(PetSurfaceTest, FailuresOfTheWindowReachTheCaller) {
  start();
  // fail() lasts until clear(), unlike fail_once(), so each failure is cleared before the next
  // step to let that step's own error code come through.
  fake.windows->failures().fail("scale_factor", "gone");
  EXPECT_EQ(build_pet_surface_snapshot(*app, *state).error().code(), "pet_scale_read_failed");
  fake.windows->failures().clear();
  fake.windows->failures().fail("set_shape", "gone");
  EXPECT_EQ(publish_pet_surface(*app, *state).error().code(), "pet_region_failed");
  fake.windows->failures().clear();
  events->refuse(std::string(kPetSurfaceChanged));
  EXPECT_EQ(publish_pet_surface(*app, *state).error().code(), "pet_surface_emit_failed");
  // Nothing here undoes the poisoning, so it comes last. The event sink still refuses deliveries,
  // yet the lock error is the one reported.
  state->fields.poison_for_test();
  EXPECT_EQ(relayout_pet_surface(*app).error().code(), "pet_surface_lock_failed");
  // Readers degrade to the window's rectangle.
  EXPECT_EQ(*read_pet_bounds(*app), window_rect());
}

}  // namespace
}  // namespace tavolet::surfaces

/*
 * Tests the life of the workbench window: showing a page, placing the window, returning to tools,
 * hiding it, and the commands that depend on the page shown. A present first has to get past the
 * update gate, the capture, the window handles and the foreground watcher; then it shows the
 * window, stores the page under a higher revision and sends a notice. Page and revision live in
 * WorkbenchState, the armed flag and generation in WorkbenchForegroundState, and both carry over
 * between calls on one desk. The placement functions are also tested alone with plain rectangles.
 */
#include <gtest/gtest.h>

#include "settings/commands.h"
#include "settings/settings.h"
#include "shell/command_registry.h"
#include "support/temp_dir.h"
#include "surfaces/primary_surface/workbench.h"
#include "workbench_fixture.h"

namespace tavolet::surfaces {
namespace {

using platform::PhysicalPoint;
using platform::PhysicalRect;
using testing::WorkbenchDesk;

enum class Shown { hidden, visible, minimised };

struct PresentCase {
  const char* name;
  WorkbenchPage page;
  bool update;
  Shown before;
  // When false, the requested page is not kept: the stored page and its revision stay, and the
  // notice repeats them.
  bool store;
  bool activate;
  const char* code;  // nullptr: success
  bool visible_after;
  // The set-up leaves revision 1. Storing a page raises it to 2, while a refusal or a present
  // without store leaves 1.
  std::uint64_t revision_after;
  // Follows activate when the present succeeds, so the voice result shown without activation
  // leaves the tracker unarmed. A refused present leaves it unarmed too.
  bool armed_after;
};

class PresentTable : public ::testing::TestWithParam<PresentCase> {};

// A refusal has to leave the revision, the visibility and the tracker as they were and send no
// notice. A success sends exactly one.
TEST_P(PresentTable, ShowsStoresAndNotifiesOrRefusesWithoutChange) {
  const auto& c = GetParam();
  WorkbenchDesk d;
  // An earlier present that put the workbench on the recorder page (revision 1).
  ASSERT_TRUE(store_workbench_page(*d.app->find<WorkbenchState>(), WorkbenchPage::recorder));
  if (c.before != Shown::hidden) {
    ASSERT_TRUE(d.desk.windows->show_passive("launcher"));
  }
  // Minimising comes after the window is shown, so the window is both visible and minimised when
  // the present begins.
  if (c.before == Shown::minimised) {
    ASSERT_TRUE(d.desk.windows->minimize("launcher"));
  }
  d.update->store(c.update);

  auto result = present_workbench_page(*d.app, c.page, c.store, c.activate);

  if (c.code) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.code);
    EXPECT_TRUE(d.events->named(kWorkbenchPageEvent).empty());
  } else {
    ASSERT_TRUE(result) << result.error().text();
    auto notices = d.events->named(kWorkbenchPageEvent);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].label, "launcher");
    const auto shown_page = c.store ? c.page : WorkbenchPage::recorder;
    EXPECT_EQ(notices[0].payload, workbench_page_notice(c.revision_after, shown_page));
    EXPECT_EQ(d.window("launcher").focused, c.activate);
    // With activation a minimised window must have been restored. Without activation this check
    // asks for nothing.
    EXPECT_FALSE(d.window("launcher").minimized && c.activate);
  }
  EXPECT_EQ(d.window("launcher").visible, c.visible_after);
  EXPECT_EQ(d.page().revision, c.revision_after);
  EXPECT_EQ(d.tracker().armed, c.armed_after);
}

// The row name becomes part of the test name, so it has to be unique and may contain just letters,
// digits and underscores. The update rows show that the gate depends on the page: tools and
// quick_ai are refused, while settings still opens.
INSTANTIATE_TEST_SUITE_P(
    Workbench, PresentTable,
    ::testing::Values(PresentCase{"tools_hidden", WorkbenchPage::tools, false, Shown::hidden, true, true,
                                  nullptr, true, 2, true},
                      PresentCase{"voice_result_without_activation", WorkbenchPage::voice_result, false,
                                  Shown::hidden, true, false, nullptr, true, 2, false},
                      PresentCase{"visible_again", WorkbenchPage::quick_ai, false, Shown::visible, true, true,
                                  nullptr, true, 2, true},
                      PresentCase{"minimised_restored", WorkbenchPage::health, false, Shown::minimised, true,
                                  true, nullptr, true, 2, true},
                      PresentCase{"without_store_repeats_stored", WorkbenchPage::quick_ai, false,
                                  Shown::hidden, false, true, nullptr, true, 1, true},
                      PresentCase{"update_refuses_tools", WorkbenchPage::tools, true, Shown::hidden, true,
                                  true, "update_required", false, 1, false},
                      PresentCase{"update_refuses_visible_quick_ai", WorkbenchPage::quick_ai, true,
                                  Shown::visible, true, true, "update_required", true, 1, false},
                      PresentCase{"update_leaves_settings", WorkbenchPage::settings, true, Shown::hidden,
                                  true, true, nullptr, true, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// In the last row the window has already been shown when storing the page fails, so it stays
// visible although the present returns an error. In the other rows the present stops before the
// window is shown. No row sends a page notice, because the notice follows the store.
TEST(WorkbenchPresent, FailuresStopBeforeTheWindowIsShownOrThePageStored) {
  struct Case {
    const char* name;
    std::function<void(WorkbenchDesk&)> arrange;
    const char* code;
    bool visible_after;
  };
  const std::vector<Case> cases = {
      {"capture_export",
       [](WorkbenchDesk& d) {
         // Replaces the answer on the shared neighbours object, which the app already holds, so
         // nothing has to be registered again.
         d.neighbours->cancel_active_capture = [](std::string_view) -> core::Status {
           return core::fail("capture_export_in_progress");
         };
       },
       "capture_export_in_progress", false},
      {"no_workbench_window",
       [](WorkbenchDesk& d) { ASSERT_TRUE(d.desk.windows->destroy_window("launcher")); },
       "workbench_window_missing", false},
      {"no_pet_window", [](WorkbenchDesk& d) { ASSERT_TRUE(d.desk.windows->destroy_window("pet")); },
       "pet_window_missing", false},
      {"no_native_handle", [](WorkbenchDesk& d) { d.desk.windows->drop_native_handle("launcher"); },
       "passive_window_handle_failed", false},
      {"foreground_watcher_refuses",
       [](WorkbenchDesk& d) { d.desk.foreground->failures().fail("start", "x_failed"); },
       "workbench_foreground_hook_failed", false},
      {"state_poisoned_after_show",
       [](WorkbenchDesk& d) { d.app->find<WorkbenchState>()->fields.poison_for_test(); },
       "workbench_state_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbenchDesk d;
    c.arrange(d);
    auto result = present_workbench_page(*d.app, WorkbenchPage::recorder, true, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.code);
    // One row destroys the launcher, and looking up a window that is gone would leave nothing to
    // dereference.
    if (d.desk.windows->has_window("launcher")) {
      EXPECT_EQ(d.window("launcher").visible, c.visible_after);
    }
    EXPECT_TRUE(d.events->named(kWorkbenchPageEvent).empty());
  }
}

// A refused notice is tolerated: by then the page is stored and the window shown, and both stay
// that way.
TEST(WorkbenchPresent, ANoticeThatCannotBeDeliveredDoesNotFailThePresent) {
  WorkbenchDesk d;
  d.events->refuse(std::string(kWorkbenchPageEvent));
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::settings, true, true));
  EXPECT_EQ(d.page().page, WorkbenchPage::settings);
  EXPECT_TRUE(d.window("launcher").visible);
}

// A running watcher is kept, so the second present starts none. Releasing the hook stops it, and
// the next present starts a new one.
TEST(WorkbenchPresent, StartsTheForegroundWatcherOnceAcrossPresents) {
  WorkbenchDesk d;
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::quick_ai, true, true));
  auto starts = d.desk.foreground->failures().calls();
  // The recorded calls are counted because running() would be true after one start and after two.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "start"), 1);
  EXPECT_TRUE(d.window("launcher").skip_taskbar);
  // A destroyed and recreated workbench gets a watcher again.
  release_workbench_foreground_hook(*d.app);
  EXPECT_FALSE(d.desk.foreground->running());
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  EXPECT_TRUE(d.desk.foreground->running());
}

struct PlacementCase {
  const char* name;
  PhysicalRect work;
  PhysicalRect pet;
  std::uint32_t width;
  std::uint32_t height;
  PhysicalPoint expected;
};

// The first choice is to the left of the pet with a gap of 12 and the bottom edges aligned: x is
// 1500 - 800 - 12 = 688 and y is 700 + 200 - 600 = 300. If that crosses the left edge of the work
// area, the right side is used. The result is then held inside the area.
TEST(WorkbenchFit, AHiddenWorkbenchOpensBesideThePetInsideTheWorkArea) {
  const PhysicalRect work{0, 0, 1920, 1040};
  // In the right-clamped row the window would start at 312 and end at 1112, past 1000, so it moves
  // back to 200. On the second monitor the left position 1298 lies before 1920, that area's own
  // left edge, so the window goes right to 2062. In the last row the upper limit 500 - 800 is
  // negative, and the lower bound has to win so that the top left corner stays on screen.
  const std::vector<PlacementCase> cases = {
      {"left_of_pet_bottoms_aligned", work, {1500, 700, 200, 200}, 800, 600, {1500 - 800 - 12, 300}},
      {"right_when_left_crosses", work, {300, 700, 200, 200}, 800, 600, {300 + 200 + 12, 300}},
      {"exactly_fits_left", work, {812, 700, 200, 200}, 800, 600, {0, 300}},
      {"right_clamped_at_right_edge", {0, 0, 1000, 1040}, {100, 700, 200, 200}, 800, 600, {200, 300}},
      {"top_corner_clamped", work, {1500, 10, 200, 200}, 800, 600, {688, 0}},
      {"second_monitor_with_offset",
       {1920, 40, 1280, 984},
       {1950, 800, 100, 100},
       640,
       480,
       {1950 + 100 + 12, 420}},
      {"larger_than_area_lower_bound_wins", {0, 0, 500, 400}, {200, 100, 100, 100}, 800, 600, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hidden_workbench_position(c.work, c.pet, c.width, c.height), c.expected);
  }
}

// The pet plays no part here. An x of 1500 is lowered to 1920 - 800 = 1120 and a y of 900 to 1040
// - 600 = 440. Negative coordinates rise to 0, and a window larger than the area starts at its top
// left corner.
TEST(WorkbenchFit, AVisibleWorkbenchStaysAndIsOnlyKeptInsideItsWorkArea) {
  const PhysicalRect work{0, 0, 1920, 1040};
  EXPECT_EQ(visible_workbench_position(work, {400, 200}, 800, 600), (PhysicalPoint{400, 200}));
  EXPECT_EQ(visible_workbench_position(work, {1500, 900}, 800, 600), (PhysicalPoint{1120, 440}));
  EXPECT_EQ(visible_workbench_position(work, {-50, -10}, 800, 600), (PhysicalPoint{0, 0}));
  EXPECT_EQ(visible_workbench_position(work, {300, 300}, 2500, 1200), (PhysicalPoint{0, 0}));
}

TEST(WorkbenchFit, PresentingPlacesShrinksAndLeavesMaximisedAlone) {
  WorkbenchDesk d;
  // Larger than the work area in both directions, so the present cuts it to exactly 1920 by 1040
  // and puts it at the origin.
  ASSERT_TRUE(d.desk.windows->set_inner_size("launcher", {2400, 1300}));
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  auto shrunk = d.window("launcher");
  EXPECT_EQ(shrunk.outer, (PhysicalRect{0, 0, 1920, 1040}));

  WorkbenchDesk m;
  ASSERT_TRUE(m.desk.windows->set_outer_position("launcher", {5, 6}));
  // Maximised before the present, so its rectangle must come through unchanged: neither the
  // fitting nor the placing beside the pet may touch it.
  ASSERT_TRUE(m.desk.windows->maximize("launcher"));
  ASSERT_TRUE(present_workbench_page(*m.app, WorkbenchPage::tools, true, true));
  EXPECT_EQ(m.window("launcher").outer, (PhysicalRect{5, 6, 800, 600}));
  EXPECT_TRUE(m.window("launcher").visible);

  // An already placed workbench is not moved or resized again.
  WorkbenchDesk p;
  ASSERT_TRUE(present_workbench_page(*p.app, WorkbenchPage::tools, true, true));
  // Drops the calls of the first present, which did place the window, so that the loop sees the
  // second present alone.
  p.desk.windows->failures().clear_calls();
  ASSERT_TRUE(present_workbench_page(*p.app, WorkbenchPage::tools, true, true));
  for (const auto& call : p.desk.windows->calls()) {
    // Searching backwards from position 0 tests for a prefix, so a call is recognised by its name
    // whatever arguments follow it.
    EXPECT_NE(call.rfind("set_outer_position", 0), 0u) << call;
    EXPECT_NE(call.rfind("set_inner_size", 0), 0u) << call;
  }
}

// The caller names the page that has finished. If a different page is stored by then, the call
// succeeds without changing anything, so a late completion cannot pull the user away from the page
// now open.
TEST(WorkbenchComplete, ReturnsToToolsOnlyFromTheStoredPage) {
  WorkbenchDesk d;
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::voice_result, true, false));
  ASSERT_TRUE(complete_workbench_page(*d.app, WorkbenchPage::recorder));
  EXPECT_EQ(d.page().page, WorkbenchPage::voice_result);
  // This is the notice of the present; the completion that did not match sent none.
  EXPECT_EQ(d.events->named(kWorkbenchPageEvent).size(), 1u);

  ASSERT_TRUE(complete_workbench_page(*d.app, WorkbenchPage::voice_result));
  EXPECT_EQ(d.page().page, WorkbenchPage::tools);
  // Counted from 0: the present stored revision 1 and the return to tools revision 2.
  EXPECT_EQ(d.page().revision, 2u);
  auto notices = d.events->named(kWorkbenchPageEvent);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].payload, workbench_page_notice(2, WorkbenchPage::tools));

  // The update is reported even though tools is already the stored page.
  d.update->store(true);
  auto refused = complete_workbench_page(*d.app, WorkbenchPage::tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "update_required");
}

// minimize and close respect the update gate, while hide works during an update as well. minimize
// alone disarms the tracker, and hide alone cancels quick AI. When they succeed, all three leave a
// hidden window, one hidden notice and the stored page unchanged.
TEST(WorkbenchHide, TheThreeHidesDifferInGateTrackerAndQuickAi) {
  struct Case {
    const char* name;
    std::function<core::Status(shell::AppContext&)> hide;
    bool gated;
    bool disarms;
    bool cancels_quick_ai;
  };
  const std::vector<Case> cases = {
      {"minimize", [](shell::AppContext& app) { return minimize_workbench(app, "launcher"); }, true, true,
       false},
      {"close", [](shell::AppContext& app) { return close_workbench_window(app, "launcher"); }, true, false,
       false},
      {"hide", [](shell::AppContext& app) { return hide_workbench(app); }, false, false, true},
  };
  for (const auto& c : cases) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (update ? " during update" : ""));
      WorkbenchDesk d;
      int cancelled = 0;
      d.neighbours->cancel_quick_ai_on_hide = [&cancelled] { ++cancelled; };
      ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
      // Read after the present, so that the comparison below measures the effect of the hide
      // alone.
      const auto generation = d.tracker().generation;
      d.update->store(update);
      auto result = c.hide(*d.app);
      if (update && c.gated) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "update_required");
        EXPECT_TRUE(d.window("launcher").visible);
        continue;
      }
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_FALSE(d.window("launcher").visible);
      auto hidden = d.events->named(kWorkbenchHiddenEvent);
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(hidden[0].label, "launcher");
      EXPECT_EQ(d.tracker().armed, !c.disarms);
      // Disarming raises the generation by one; the hides that leave the tracker armed leave the
      // generation alone too.
      EXPECT_EQ(d.tracker().generation, generation + (c.disarms ? 1 : 0));
      EXPECT_EQ(cancelled, c.cancels_quick_ai ? 1 : 0);
      EXPECT_EQ(d.page().page, WorkbenchPage::tools);
    }
  }
  // Hiding a workbench that no longer exists counts as success, whereas a close request carrying
  // another window's label is refused.
  WorkbenchDesk none;
  ASSERT_TRUE(none.desk.windows->destroy_window("launcher"));
  EXPECT_TRUE(hide_workbench(*none.app));
  auto wrong = close_workbench_window(*none.app, "pet");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "workbench_window_required");
}

// One call serves both directions: it looks at whether the window is maximised now and does the
// opposite.
TEST(WorkbenchMaximize, TogglingTwiceRestores) {
  WorkbenchDesk d;
  ASSERT_TRUE(toggle_workbench_maximize(*d.app, "launcher"));
  EXPECT_TRUE(d.window("launcher").maximized);
  ASSERT_TRUE(toggle_workbench_maximize(*d.app, "launcher"));
  EXPECT_FALSE(d.window("launcher").maximized);
}

TEST(WorkbenchPages, TextFormsRoundTripAndEventNamesAreChecked) {
  // Covers the values 0 to 7. A page added after them needs a higher bound here to be tested.
  for (int i = 0; i < 8; ++i) {
    const auto page = static_cast<WorkbenchPage>(i);
    EXPECT_EQ(workbench_page_from_text(workbench_page_text(page)), page);
  }
  // The text form is case-sensitive and joins words with an underscore, so neither of these
  // spellings is accepted.
  EXPECT_EQ(workbench_page_from_text("Tools"), std::nullopt);
  EXPECT_EQ(workbench_page_from_text("quick-ai"), std::nullopt);
  EXPECT_EQ(workbench_page_notice(7, WorkbenchPage::audio_import).dump(),
            R"({"page":"audio_import","revision":7})");
  WorkbenchDesk d;
  EXPECT_TRUE(emit_to_workbench(*d.app, "quick-ai://launcher-draft-ready"));
  // A space or a quotation mark makes an event name invalid, and the emit reports failure.
  EXPECT_FALSE(emit_to_workbench(*d.app, "bad event"));
  EXPECT_FALSE(emit_to_workbench(*d.app, "x\"y"));
}

// The dictation bar's 去设置 opens the settings at the voice section; the page is told which section after it
// has been told the page. A section the settings page does not offer is refused before anything moves.
TEST(WorkbenchCommands, OpenSettingsNamesTheSectionToBringIntoViewAfterThePage) {
  struct Case {
    nlohmann::json body;
    bool ok;
    bool section;
  };
  // A null section is treated like a missing one and opens the settings without a section event.
  // An unknown name and a value that is not text are both errors.
  const Case cases[] = {{nlohmann::json::object(), true, false},
                        {{{"section", nullptr}}, true, false},
                        {{{"section", "voice"}}, true, true},
                        {{{"section", "shortcuts"}}, false, false},
                        {{{"section", 3}}, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    WorkbenchDesk d;
    ASSERT_TRUE(register_workbench_commands(d.app->commands()));
    shell::Invocation invocation;
    invocation.command = "open_settings";
    // The label is not the workbench's own: this command also serves a request from another
    // window.
    invocation.window_label = "voice-overlay";
    invocation.body = c.body;
    const auto answer = (*d.app->commands().find("open_settings"))(*d.app, invocation);
    EXPECT_EQ(bool(answer), c.ok);
    // The whole record is used, because filtering by event name would lose the order between the
    // page notice and the section event.
    const auto records = d.events->records();
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.event);
    if (!c.ok) {
      EXPECT_TRUE(names.empty());
      EXPECT_FALSE(d.window("launcher").visible);
      continue;
    }
    EXPECT_EQ(d.page().page, WorkbenchPage::settings);
    std::vector<std::string> expected{std::string(kWorkbenchPageEvent)};
    if (c.section) expected.push_back(std::string(kWorkbenchSettingsSectionEvent));
    EXPECT_EQ(names, expected);
    if (c.section) {
      EXPECT_EQ(records.back().payload, (nlohmann::json{{"section", "voice"}}));
    }
  }
}

// A shortcut recording starts only from the settings page of the focused workbench: asked from the tools
// page, the command refuses and every combination stays in force.
TEST(ShortcutRecordingFromTheWorkbench, StartsOnlyOnTheFocusedSettingsPage) {
  WorkbenchDesk d;
  test_support::TempDir folder;
  // The store gets the desk's own fake shortcuts, so the registrations made by the settings code
  // act on the same desktop the test uses.
  auto store = settings::open_settings_store(folder.path() / "launcher.sqlite3", d.desk.shortcuts.get());
  ASSERT_TRUE(store) << store.error().text();
  d.app->manage(*store);
  d.app->emplace<settings::SettingsDesktop>();
  ASSERT_TRUE(settings::register_settings_commands(d.app->commands()));
  // Puts the shortcuts in force. The baseline of four registered entries below depends on it.
  settings::register_startup_shortcuts(*d.app);
  // Connects the recording command to the workbench's page, which is kept in WorkbenchState and
  // not in the settings state.
  install_settings_page_check(*d.app);
  auto begin = [&d] {
    shell::Invocation invocation{
        "begin_shortcut_recording", "launcher", nlohmann::json::object(), {}, nullptr};
    return (*d.app->commands().find("begin_shortcut_recording"))(*d.app, invocation);
  };
  // Reads the registrations through the command a page would use. A failed call gives an empty
  // list, which cannot equal the four expected entries.
  auto statuses = [&d] {
    shell::Invocation invocation{"get_shortcut_settings", "launcher", nlohmann::json::object(), {}, nullptr};
    auto views = (*d.app->commands().find("get_shortcut_settings"))(*d.app, invocation);
    std::vector<std::string> out;
    if (views)
      for (const auto& view : *views) out.push_back(view.value("registrationStatus", ""));
    return out;
  };
  const std::vector<std::string> in_force(4, "registered");
  ASSERT_EQ(statuses(), in_force);

  // Hidden, then focused on the tools page.
  EXPECT_EQ(begin(), std::unexpected(std::string("settings_focus_required")));
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  // Rules out a missing focus, so that the next refusal can come from the page alone.
  ASSERT_TRUE(*d.desk.windows->is_focused("launcher"));
  EXPECT_EQ(begin(), std::unexpected(std::string("settings_page_required")));
  EXPECT_EQ(statuses(), in_force);

  // On the settings page, but another application has the focus.
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::settings, true, true));
  // The stored page is still settings, so this refusal is due to the focus alone.
  ASSERT_TRUE(d.desk.windows->focus("pet"));
  EXPECT_EQ(begin(), std::unexpected(std::string("settings_focus_required")));
  EXPECT_EQ(statuses(), in_force);

  // Giving the focus back is enough; the settings page does not have to be presented again.
  ASSERT_TRUE(d.desk.windows->focus("launcher"));
  // Success answers with JSON null. While the recording runs, all four shortcuts report
  // unavailable.
  EXPECT_EQ(begin(), nlohmann::json(nullptr));
  EXPECT_EQ(statuses(), std::vector<std::string>(4, "unavailable"));
  // Leaving the settings page ends it.
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  EXPECT_EQ(statuses(), in_force);
}

}  // namespace
}  // namespace tavolet::surfaces

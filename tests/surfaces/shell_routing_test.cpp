/*
 * Tests how user input reaches the pet and the workbench: global shortcuts, window events, the
 * pet's context menu and the app commands that pages call. The tests that need a desktop build a
 * WorkbenchDesk, install the routing or register the commands on it, send the input and then read
 * the outcome from the fakes. Work handed to spawn stays queued until a test takes it. A shared
 * update flag runs through many cases: while it is set, gated actions fail with update_required or
 * are dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "settings/settings.h"
#include "shell/command_registry.h"
#include "surfaces/shell_routing/routing.h"
#include "workbench_fixture.h"

namespace tavolet::surfaces {
namespace {

using platform::ShortcutState;
using platform::WindowEvent;
using platform::WindowEventKind;
using testing::WorkbenchDesk;

// Looks the handler up and calls it directly on the test thread. The window label matters, since
// commands use it to decide who may call them. The command must have been registered before,
// because the lookup result is dereferenced at once.
shell::Answer invoke(shell::AppContext& app, const std::string& command, const std::string& label,
                     nlohmann::json body = nlohmann::json::object()) {
  shell::Invocation invocation;
  invocation.command = command;
  invocation.window_label = label;
  invocation.body = std::move(body);
  return (*app.commands().find(command))(app, invocation);
}

// visible and minimized are separate flags: a minimised window still counts as visible on the fake
// desktop, so the minimised row sets both.
struct ToggleCase {
  const char* name;
  bool visible;
  bool minimized;
  bool focused;
  bool update;
  const char* code;  // nullptr: success
  bool visible_after;
  // True just for the opening of a hidden window; restoring or fronting one sends no refresh
  // request.
  bool refresh_requested;
};

// A hidden window opens, a minimised one is restored, an unfocused one comes to the front and a
// focused one is hidden. In the update rows the visibility stays as it was, so a focused window is
// not hidden either.
TEST(LauncherToggle, ShowsRestoresFrontsOrHidesByTheWindowsState) {
  const std::vector<ToggleCase> cases = {
      {"hidden_opens", false, false, false, false, nullptr, true, true},
      {"hidden_refused_during_update", false, false, false, true, "update_required", false, false},
      {"minimised_restored", true, true, false, false, nullptr, true, false},
      {"unfocused_brought_forward", true, false, false, false, nullptr, true, false},
      {"focused_hidden", true, false, true, false, nullptr, false, false},
      {"focused_during_update_stays", true, false, true, true, "update_required", true, false},
      {"unfocused_during_update_refused_by_present", true, false, false, true, "update_required", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbenchDesk d;
    // Starts on the settings page, so that finding the tools page afterwards proves the toggle
    // switched it.
    ASSERT_TRUE(store_workbench_page(*d.app->find<WorkbenchState>(), WorkbenchPage::settings));
    if (c.visible) {
      ASSERT_TRUE(d.desk.windows->show_passive("launcher"));
    }
    if (c.focused) {
      ASSERT_TRUE(d.desk.windows->focus("launcher"));
    }
    if (c.minimized) {
      ASSERT_TRUE(d.desk.windows->minimize("launcher"));
    }
    d.update->store(c.update);
    auto result = toggle_launcher_window(*d.app);
    if (c.code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.code);
    } else {
      ASSERT_TRUE(result) << result.error().text();
    }
    EXPECT_EQ(d.window("launcher").visible, c.visible_after);
    if (!c.code && c.visible_after) {
      EXPECT_EQ(d.page().page, WorkbenchPage::tools);
    }
    EXPECT_EQ(d.events->named("launcher-tools-refresh-requested").size(), c.refresh_requested ? 1u : 0u);
  }
  // A missing window is reported as an error; the toggle does not pass over it silently.
  WorkbenchDesk gone;
  ASSERT_TRUE(gone.desk.windows->destroy_window("launcher"));
  EXPECT_EQ(toggle_launcher_window(*gone.app).error().text(), "launcher_window_not_found");
}

// Capture and launcher have registered bindings, quick_ai has one in conflict, and Escape has no
// binding in the settings at all.
struct ShortcutDesk : WorkbenchDesk {
  std::shared_ptr<settings::SettingsState> settings;
  // The checks here are EXPECT, because the fatal ASSERT macros cannot be used in a constructor.
  ShortcutDesk() {
    settings::ShortcutBindings bindings;
    bindings[settings::ShortcutAction::capture] = {"Ctrl+Shift+A",
                                                   settings::ShortcutRegistrationStatus::registered};
    bindings[settings::ShortcutAction::launcher] = {"Alt+Space",
                                                    settings::ShortcutRegistrationStatus::registered};
    bindings[settings::ShortcutAction::quick_ai] = {"Ctrl+Alt+Q",
                                                    settings::ShortcutRegistrationStatus::conflict};
    settings = std::make_shared<settings::SettingsState>(nullptr, bindings);
    app->manage(settings);
    install_routing(*app);
    // The conflicting combination is registered with the fake desktop too, so that its press
    // reaches the routing and is turned down there because of the binding's status.
    for (auto accelerator : {"Ctrl+Shift+A", "Alt+Space", "Ctrl+Alt+Q", "Escape"})
      EXPECT_TRUE(desk.shortcuts->register_accelerator(accelerator));
  }
};

// One desk is used throughout, so the order of the steps matters: each press starts from the
// visibility the previous one left.
TEST(ShortcutRouting, PressesActOnlyOnRegisteredBindingsAndNeverDuringAnUpdate) {
  ShortcutDesk d;
  core::log::LogCapture logs;
  // A release does nothing.
  d.desk.shortcuts->press("Alt+Space", ShortcutState::kReleased);
  EXPECT_FALSE(d.window("launcher").visible);
  // The same combination written differently matches the same binding.
  EXPECT_TRUE(d.desk.shortcuts->register_accelerator("Space+Alt"));
  d.desk.shortcuts->press("Space+Alt");
  EXPECT_TRUE(d.window("launcher").visible);
  // Pressed again while focused: hidden.
  d.desk.shortcuts->press("Alt+Space");
  EXPECT_FALSE(d.window("launcher").visible);

  // A binding in conflict does not act; the press is unmatched.
  d.desk.shortcuts->press("Ctrl+Alt+Q");
  EXPECT_FALSE(d.window("launcher").visible);
  EXPECT_TRUE(logs.contains(core::log::Level::warn, "capture_shortcut",
                            "target:shortcut;action:dispatch;status:unmatched;recording_suspended:false"));

  // While an update is enforced every shortcut, Escape included, does nothing.
  int cancels = 0;
  // Registered after install_routing has already run. That works because the routing looks its
  // neighbours up when a key is pressed.
  auto neighbours = std::make_shared<RoutingNeighbours>();
  neighbours->request_scroll_capture_cancel = [&cancels]() -> core::Result<bool> {
    ++cancels;
    return true;
  };
  d.app->manage(neighbours);
  d.update->store(true);
  d.desk.shortcuts->press("Alt+Space");
  d.desk.shortcuts->press("Escape");
  d.desk.shortcuts->press("Ctrl+Shift+A");
  EXPECT_FALSE(d.window("launcher").visible);
  EXPECT_EQ(cancels, 0);
  // An empty queue shows that the capture press was dropped before it reached spawn.
  EXPECT_EQ(d.task_count(), 0u);
  d.update->store(false);
  // With the flag cleared the same key works at once, without installing the routing again.
  d.desk.shortcuts->press("Escape");
  EXPECT_EQ(cancels, 1);
}

// The dispatch has two steps: the press logs the page and the focus at that moment and queues a
// task, and the capture is started when the task runs. The workbench was never presented, hence
// the default tools page and no focus.
TEST(ShortcutRouting, TheCaptureShortcutRecordsThePageAndStartsItsTask) {
  ShortcutDesk d;
  core::log::LogCapture logs;
  d.desk.shortcuts->press("Ctrl+Shift+A");
  EXPECT_TRUE(
      logs.contains(core::log::Level::info, "capture_shortcut",
                    "target:capture;action:shortcut_dispatch;status:received;workbench_page:Some(Tools);"
                    "workbench_focused:false"));
  auto task = d.take_task();
  // Must hold before the optional is dereferenced.
  ASSERT_TRUE(task);
  (*task)();  // no capture subsystem: the start fails and is logged
  EXPECT_TRUE(logs.contains(core::log::Level::error, "capture_shortcut",
                            "target:capture;action:shortcut_start;status:error;detail:capture_unavailable"));
}

// Delivering a close request returns true when the handler prevented the close. The launcher and
// the pet are then hidden instead, except that the launcher stays visible during an update. For a
// label the routing does not handle, the close goes through.
TEST(WindowEvents, CloseRequestsAreHandledByLabel) {
  struct Case {
    const char* label;
    bool update;
    bool prevented;
    // For conversion-donut this says that the routing left the window alone: the fake desktop does
    // not destroy a window when an unprevented close is delivered to it.
    bool visible_after;
  };
  const std::vector<Case> cases = {
      {"launcher", false, true, false},
      {"launcher", true, true, true},
      // Closing the pet through the window manager hides it; the window stays for every later pet command.
      {"pet", false, true, false},
      {"conversion-donut", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.update ? " during update" : ""));
    WorkbenchDesk d;
    install_routing(*d.app);
    if (std::string(c.label) == "conversion-donut") {
      ASSERT_TRUE(d.desk.windows->create_window({.label = "conversion-donut"}));
    }
    ASSERT_TRUE(d.desk.windows->show(c.label));
    d.update->store(c.update);
    EXPECT_EQ(d.desk.windows->deliver({.kind = WindowEventKind::kCloseRequested, .label = c.label}),
              c.prevented);
    ASSERT_TRUE(d.desk.windows->has_window(c.label));
    EXPECT_EQ(d.window(c.label).visible, c.visible_after);
  }
}

// A minimised window is reported as hidden on a resize and again on a loss of focus, one notice
// each, which gives 2.
TEST(WindowEvents, AMinimisedWorkbenchCountsAsHiddenAndFocusRefitsIt) {
  WorkbenchDesk d;
  install_routing(*d.app);
  ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
  ASSERT_TRUE(d.desk.windows->minimize("launcher"));
  d.desk.windows->deliver({.kind = WindowEventKind::kResized, .label = "launcher"});
  d.desk.windows->deliver({.kind = WindowEventKind::kUnfocused, .label = "launcher"});
  EXPECT_EQ(d.events->named(kWorkbenchHiddenEvent).size(), 2u);

  // Moved away by hand, then focused again: back beside the pet's monitor work area.
  ASSERT_TRUE(d.desk.windows->unminimize("launcher"));
  ASSERT_TRUE(d.desk.windows->set_outer_position("launcher", {1700, 900}));
  d.desk.windows->deliver({.kind = WindowEventKind::kFocused, .label = "launcher"});
  // The window is pulled back just far enough to fit: 1700 + 800 passes 1920, so x becomes 1120,
  // and 900 + 600 passes 1040, so y becomes 440. It keeps the rule for visible windows; the
  // placement of a hidden one would give 688 and 300.
  EXPECT_EQ(d.window("launcher").outer.x, 1920 - 800);
  EXPECT_EQ(d.window("launcher").outer.y, 1040 - 600);
}

// An unknown item changes nothing. The blocked record is checked in both directions: it must be
// there during an update and must be absent otherwise.
TEST(PetMenu, ItemsActUnlessAnUpdateIsEnforced) {
  struct Case {
    const char* item;
    bool update;
    bool pet_visible_after;
    bool workbench_visible_after;
  };
  const std::vector<Case> cases = {
      {"pet_hide", false, false, false},   {"pet_quick_ai", false, true, true},
      {"pet_hide", true, true, false},     {"pet_quick_ai", true, true, false},
      {"pet_unknown", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + (c.update ? " during update" : ""));
    WorkbenchDesk d;
    core::log::LogCapture logs;
    ASSERT_TRUE(d.desk.windows->show("pet"));
    d.update->store(c.update);
    handle_pet_menu_event(*d.app, c.item);
    EXPECT_EQ(d.window("pet").visible, c.pet_visible_after);
    EXPECT_EQ(d.window("launcher").visible, c.workbench_visible_after);
    if (c.workbench_visible_after) {
      EXPECT_EQ(d.page().page, WorkbenchPage::quick_ai);
    }
    EXPECT_EQ(
        logs.contains(core::log::Level::info, "tavolet_lib", "target:updater;action:pet_menu;status:blocked"),
        c.update);
  }
}

// An interval of 0 falls back to 500. Other values are held between 200 and 900, so 150 gives 200
// and 1200 gives 900.
TEST(PetCommands, DoubleClickIntervalAndMenuWidthMappings) {
  const std::vector<std::pair<int, std::uint32_t>> intervals = {{0, 500},   {150, 200}, {200, 200},
                                                                {500, 500}, {900, 900}, {1200, 900}};
  for (auto [desktop, expected] : intervals)
    EXPECT_EQ(pet_double_click_interval_ms(std::chrono::milliseconds(desktop)), expected) << desktop;

  // The width is 144 times the scale, so 1.25 gives 180. A scale below 1 does not shrink it: 0.8
  // gives 144 and not 115. Not-a-number gives 0 and 1e12 stops at the largest 32-bit value, since
  // converting either straight to an integer would be undefined.
  const std::vector<std::pair<double, std::int32_t>> widths = {
      {1.0, 144}, {1.5, 216}, {0.8, 144}, {1.25, 180}, {std::nan(""), 0}, {1e12, INT32_MAX}};
  for (auto [scale, expected] : widths) {
    EXPECT_EQ(pet_menu_width(scale), expected) << scale;
  }

  // Right of the figure when it fits on the monitor, else left of it.
  EXPECT_EQ(pet_menu_relative_x(1000, 200, 1920, 144), 208);
  // The gap is 8, so the offset to the right is 200 + 8 = 208. From 1568 the menu ends at 1568 +
  // 208 + 144 = 1920 and just fits. One pixel further it would end at 1921, so it goes to the left
  // by 144 + 8 = 152.
  EXPECT_EQ(pet_menu_relative_x(1568, 200, 1920, 144), 208);
  EXPECT_EQ(pet_menu_relative_x(1569, 200, 1920, 144), -152);
}

// The popup position is relative to the pet window. With the pet at x 1800, a menu on its right
// would begin at 2008, beyond the monitor's 1920, so it opens at -152.
TEST(PetCommands, TheContextMenuPopsUpBesideTheFigure) {
  WorkbenchDesk d;
  ASSERT_TRUE(register_app_commands(d.app->commands()));
  auto run = [&d](const char* label) { return invoke(*d.app, "show_pet_context_menu", label); };
  auto refused = run("launcher");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pet_window_required");
  ASSERT_TRUE(d.desk.windows->set_outer_position("pet", {1800, 100}));
  ASSERT_TRUE(run("pet"));
  auto popups = d.desk.menus->shown();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].position, (platform::PhysicalPoint{-152, 0}));
  ASSERT_EQ(popups[0].items.size(), 2u);
  EXPECT_EQ(popups[0].items[0], (platform::MenuItem{"pet_quick_ai", "duRU", true}));
  EXPECT_EQ(popups[0].items[1], (platform::MenuItem{"pet_hide", "隐藏桌宠", true}));
  // A pet on no monitor answers the menu's own code; any other failure of the read is passed on.
  d.desk.windows->failures().fail("current_monitor", "monitor_not_found");
  EXPECT_EQ(run("pet").error(), "current_monitor_not_found");
  d.desk.windows->failures().fail("current_monitor", "display_gone");
  EXPECT_EQ(run("pet").error(), "display_gone");
  // Still the one popup from before: neither failed read opened a menu.
  EXPECT_EQ(d.desk.menus->shown().size(), 1u);
  d.desk.windows->failures().clear();
  d.update->store(true);
  // Earlier the launcher was refused for its label. Now the update is reported instead, so the
  // update gate is checked before the label.
  EXPECT_EQ(run("launcher").error(), "update_required");
}

// A write that would change nothing is skipped. The already-set row proves it by making the write
// fail and still expecting success.
TEST(AppCommands, AutostartIsVerifiedAfterEveryChange) {
  struct Case {
    const char* name;
    bool before;
    bool wanted;
    std::function<void(platform::fake::FakeAutostart&)> arrange;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"enable", false, true, {}, nullptr},
      {"already_set_writes_nothing", true, true,
       [](platform::fake::FakeAutostart& a) { a.failures().fail("set_enabled", "write_refused"); }, nullptr},
      {"write_fails", false, true,
       [](platform::fake::FakeAutostart& a) { a.failures().fail("set_enabled", "write_refused"); },
       "autostart_write_failed"},
      {"read_fails", false, true,
       [](platform::fake::FakeAutostart& a) { a.failures().fail("is_enabled", "read_refused"); },
       "autostart_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbenchDesk d;
    ASSERT_TRUE(register_app_commands(d.app->commands()));
    ASSERT_TRUE(d.desk.autostart->set_enabled(c.before));
    // Runs after the starting value is set, because an injected failure would break that step. An
    // empty function means there is nothing to arrange, and calling it would throw.
    if (c.arrange) c.arrange(*d.desk.autostart);
    auto answer = invoke(*d.app, "set_autostart_enabled", "launcher", nlohmann::json{{"enabled", c.wanted}});
    if (c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.code);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The text can be fixed because both successful rows ask for true, and the JSON library
      // writes object keys in alphabetical order.
      EXPECT_EQ(answer->dump(), R"({"available":true,"enabled":true})");
    }
  }
}

// A link has to name the cached policy's version, occur in its text exactly as given, and be a
// plain https address without user name or password.
TEST(AppCommands, PrivacyLinksMustOccurInTheCachedPolicy) {
  WorkbenchDesk d;
  ASSERT_TRUE(register_app_commands(d.app->commands()));
  auto neighbours = std::make_shared<RoutingNeighbours>();
  // The callback reads this variable by reference, so resetting it later in the test acts like a
  // cache that holds no policy.
  std::optional<CachedPrivacyPolicy> cached =
      CachedPrivacyPolicy{3, "See https://example.com/terms and https://example.com/privacy#data."};
  neighbours->load_cached_privacy_policy = [&cached]() -> core::Result<std::optional<CachedPrivacyPolicy>> {
    return cached;
  };
  d.app->manage(neighbours);
  auto open = [&d](std::uint64_t version, std::string url, const char* label = "launcher") {
    return invoke(*d.app, "open_privacy_policy_link", label,
                  nlohmann::json{{"version", version}, {"url", url}});
  };
  EXPECT_TRUE(open(3, "https://example.com/terms"));
  // All of these share one error code, so the caller does not learn which rule failed. The row
  // with the added slash shows that a listed address may not be extended, and the row with version
  // 4 that a listed address is refused under another version.
  const std::vector<std::pair<std::string, std::uint64_t>> refused = {
      {"http://example.com/terms", 3},
      {"https://user@example.com/terms", 3},
      {"https://:pw@example.com/terms", 3},
      {"https://example.com/terms/", 3},
      {"https://example.com/terms", 4},
      {"https://example.com/" + std::string(2029, 'a'), 3},
      {"not a url", 3}};
  for (const auto& [url, version] : refused) {
    auto answer = open(version, url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error(), "privacy_policy_link_invalid") << url;
  }
  // The calling window is checked separately and has its own code, even for a link that would
  // otherwise open.
  EXPECT_EQ(open(3, "https://example.com/terms", "pet").error(), "privacy_policy_window_denied");
  cached.reset();
  EXPECT_EQ(open(3, "https://example.com/terms").error(), "privacy_policy_link_invalid");
  auto opened = d.desk.opener->opened();
  // Just the first, accepted call reached the opener.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "open_url https://example.com/terms");
}

// The draft is stored before the workbench is opened, so when opening fails the stored draft has
// to be taken back.
TEST(AppCommands, TheQuickAiDraftIsTrimmedCountedAndDiscardedWhenTheWorkbenchCannotOpen) {
  WorkbenchDesk d;
  ASSERT_TRUE(register_app_commands(d.app->commands()));
  auto neighbours = std::make_shared<RoutingNeighbours>();
  std::vector<std::string> drafts;
  std::vector<std::uint64_t> discarded;
  // Returns the new count as the id: the first stored draft is 1 and the second is 2.
  neighbours->store_quick_ai_launcher_draft = [&drafts](std::string text) -> core::Result<std::uint64_t> {
    drafts.push_back(std::move(text));
    return drafts.size();
  };
  neighbours->discard_quick_ai_launcher_draft = [&discarded](std::uint64_t id) -> core::Status {
    discarded.push_back(id);
    return core::ok();
  };
  d.app->manage(neighbours);
  auto send = [&d](const std::string& input) {
    return invoke(*d.app, "open_quick_ai_with_draft", "launcher", nlohmann::json{{"input", input}});
  };
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so the text has 6000 bytes but 2000
  // characters. It is accepted below, which shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) han += "字";
  EXPECT_EQ(send(" \u3000\n").error(), "quick_ai_input_invalid");
  EXPECT_EQ(send(han + "字").error(), "quick_ai_input_invalid");
  // The surrounding white space, including the wide U+3000, takes the raw text above 2000
  // characters. It passes because trimming comes before counting.
  ASSERT_TRUE(send("\u3000 " + han + " \n"));
  // One entry: the two refused inputs were never stored.
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0], han);
  EXPECT_EQ(d.page().page, WorkbenchPage::quick_ai);
  EXPECT_EQ(d.events->named("quick-ai://launcher-draft-ready").size(), 1u);

  d.update->store(true);
  EXPECT_EQ(send("hello").error(), "update_required");
  // The text hello was stored as draft 2, the update then refused the workbench, and that id alone
  // was discarded. Draft 1 stays.
  EXPECT_EQ(discarded, (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace tavolet::surfaces

/*
 * Runs the settings commands as a window would, looking each one up by name, and checks the JSON
 * answer or error, the log records and the effect on the fakes. The fixture builds an app over a
 * fake platform and keeps its own pointers to the shortcut service, clipboard and keyboard, so a
 * test can steer and inspect what the commands touch. SetUp registers the commands, opens the
 * store and the trial ledger on one temporary database, and hands both to the app before the
 * startup shortcuts are registered. Tests then go through invoke(), whose label says which window
 * is asking.
 */
#include "settings/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include "core/log.h"
#include "platform/fake/fake_desktop_input.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_shell_services.h"
#include "platform/platform.h"
#include "settings/fake_shortcut_service.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/temp_folder.h"
#include "settings/trial_ledger.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace tavolet::settings {
namespace {

using core::log::Level;
using nlohmann::json;
using testing::FakeShortcutService;
using testing::TempFolder;

// A fixed positive start time in milliseconds, so the tests can compare times exactly. The usage
// summary, for one, must end its window at this very value.
constexpr std::int64_t kClockStartMs = 1'760'000'000'000;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Order matters here: the shortcuts are registered from the app, so the store, the ledger and
  // the desktop hooks are put into it first. A failed ASSERT leaves SetUp early, and gtest then
  // skips the test body.
  void SetUp() override {
    ASSERT_TRUE(register_settings_commands(app.commands()));
    auto opened = open_settings_store(folder.database(), service.get());
    ASSERT_TRUE(opened);
    state = *opened;
    app.manage(state);
    auto ledger = open_trial_ledger(folder.database(), kClockStartMs);
    ASSERT_TRUE(ledger);
    app.manage(*ledger);
    // Reads the fixture's field on each call, so a test changes the answer by assigning to focus,
    // without installing a new hook.
    desktop->check_settings_focus = [this] { return focus; };
    // Stores the text before answering, so the clipboard field changes even when clipboard_answer
    // is a failure.
    desktop->write_clipboard_text = [this](const std::string& text) {
      clipboard = text;
      return clipboard_answer;
    };
    app.manage(desktop);
    register_startup_shortcuts(app);
  }

  // Finds the handler and calls it directly with a hand-made invocation. An unknown command comes
  // back as an error naming it, so a mistyped name fails the comparison instead of dereferencing
  // null. The default label is a window the commands accept, while "pet" is one the settings and
  // trial commands refuse.
  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "launcher") {
    const auto* handler = app.commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(app, invocation);
  }

  // Declared first and so destroyed last, after the members that may still have the database
  // inside it open.
  TempFolder folder;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(kClockStartMs);
  std::shared_ptr<FakeShortcutService> service = std::make_shared<FakeShortcutService>();
  std::shared_ptr<platform::fake::FakeClipboard> platform_clipboard =
      std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeyboardObserver> keyboard =
      std::make_shared<platform::fake::FakeKeyboardObserver>();
  // Members are initialised in order of declaration. The lambda uses service, platform_clipboard
  // and keyboard, so they have to stay above it, and app, which takes the finished platform, has
  // to stay below.
  std::shared_ptr<platform::Platform> desktop_platform = [this] {
    auto p = platform::fake::make_fake_platform();
    p->shortcuts = service;
    p->clipboard = platform_clipboard;
    p->keyboard = keyboard;
    return p;
  }();
  shell::AppContext app{shell::AppServices{desktop_platform, nullptr, clock, nullptr, nullptr}};
  std::shared_ptr<SettingsDesktop> desktop = std::make_shared<SettingsDesktop>();
  std::shared_ptr<SettingsState> state;
  core::Status focus = core::ok();
  std::string clipboard;
  core::Status clipboard_answer = core::ok();
  core::log::LogCapture logs;
};

TEST_F(SettingsCommandsTest, WorkbenchOnlyCommandsRefuseOtherWindowsAndChangeNothing) {
  const json appearance = {
      {"theme", "dark"}, {"opacity", 60}, {"scale", 110}, {"cornerStyle", "large"}, {"reduceMotion", true}};
  struct Case {
    const char* command;
    json args;
    const char* code;
  };
  // The trial commands answer with a code of their own, so the two groups can't share one expected
  // string.
  const Case cases[] = {
      {"get_workbench_appearance", json::object(), "settings_window_required"},
      {"save_workbench_appearance", {{"appearance", appearance}}, "settings_window_required"},
      {"get_capture_settings", json::object(), "settings_window_required"},
      {"save_capture_settings", {{"settings", {{"keepWindowsVisible", false}}}}, "settings_window_required"},
      {"get_local_trial_summary", json::object(), "trial_settings_window_required"},
      {"clear_local_trial_events", json::object(), "trial_settings_window_required"},
      {"copy_anonymous_trial_report", json::object(), "trial_settings_window_required"},
  };
  // Drops what SetUp logged, so the empty check below speaks only for the refused commands.
  logs.clear();
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args, "pet"), std::unexpected(std::string(c.code))) << c.command;
  }
  EXPECT_TRUE(logs.records().empty());
  // Nothing has been saved in the new database, so loading has to give the defaults. A refused
  // save that wrote anyway would show up here.
  EXPECT_EQ(load_workbench_appearance(*state), WorkbenchAppearance{});
  EXPECT_EQ(load_capture_settings(*state), CaptureSettings{});
  EXPECT_TRUE(clipboard.empty());
}

TEST_F(SettingsCommandsTest, AppearanceAndCaptureSettingsRoundTrip) {
  const json appearance = {
      {"theme", "dark"}, {"opacity", 50}, {"scale", 150}, {"cornerStyle", "large"}, {"reduceMotion", true}};
  EXPECT_EQ(invoke("save_workbench_appearance", {{"appearance", appearance}}), appearance);
  EXPECT_EQ(invoke("get_workbench_appearance"), appearance);
  // The native menus and the pages of every window follow the theme at once: dark, then the desktop's own
  // for "system".
  auto menus = std::dynamic_pointer_cast<platform::fake::FakePopupMenus>(desktop_platform->menus);
  auto views = std::dynamic_pointer_cast<platform::fake::FakeWebViewHost>(desktop_platform->web_views);
  ASSERT_TRUE(menus && views);
  EXPECT_EQ(menus->dark(), std::optional<bool>(true));
  EXPECT_EQ(views->page_theme(), std::optional<std::string>("dark"));
  json system = appearance;
  system["theme"] = "system";
  EXPECT_EQ(invoke("save_workbench_appearance", {{"appearance", system}}), system);
  // The menus get a resolved yes or no, here false from the fake desktop, while the pages get the
  // word "system" itself.
  EXPECT_EQ(menus->dark(), std::optional<bool>(false));
  EXPECT_EQ(views->page_theme(), std::optional<std::string>("system"));
  // A refused appearance changes no window.
  json invalid = appearance;
  // The pages show "system" at this point, so asking for "dark" would make a wrongly applied theme
  // visible. The scale of 155 is what gets the request refused.
  invalid["theme"] = "dark";
  invalid["scale"] = 155;
  EXPECT_EQ(invoke("save_workbench_appearance", {{"appearance", invalid}}),
            std::unexpected(std::string("appearance_invalid")));
  EXPECT_EQ(views->page_theme(), std::optional<std::string>("system"));

  EXPECT_EQ(invoke("save_capture_settings", {{"settings", {{"keepWindowsVisible", false}}}}),
            json({{"keepWindowsVisible", false}}));
  EXPECT_TRUE(logs.contains(Level::info, "tavolet_lib::settings",
                            "target:capture_settings;action:save;status:success;keep_windows_visible:false"));
  EXPECT_EQ(invoke("get_capture_settings"), json({{"keepWindowsVisible", false}}));
}

TEST_F(SettingsCommandsTest, InvalidAppearanceIsRefusedByTheBodyOrTheArgumentReader) {
  json appearance = {
      {"theme", "light"}, {"opacity", 100}, {"scale", 155}, {"cornerStyle", "soft"}, {"reduceMotion", false}};
  // All fields are present and of the right type. Only the scale of 155 is out of bounds, so the
  // refusal comes from the command's body and is logged with its code.
  EXPECT_EQ(invoke("save_workbench_appearance", {{"appearance", appearance}}),
            std::unexpected(std::string("appearance_invalid")));
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib",
                            "target:appearance;action:save;status:error;code:appearance_invalid"));

  appearance.erase("reduceMotion");
  // Two things are wrong at once, a missing field and a window that isn't allowed. The error that
  // comes back shows which check ran first.
  auto missing = invoke("save_workbench_appearance", {{"appearance", appearance}}, "pet");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), "settings_window_required")
      << "the argument is read before the window is checked";
  appearance["reduceMotion"] = false;
  // A JSON number written as 100.0 is a float, and the reader refuses it even though its value
  // equals the accepted integer.
  appearance["opacity"] = 100.0;
  EXPECT_FALSE(invoke("save_workbench_appearance", {{"appearance", appearance}}));
  EXPECT_EQ(load_workbench_appearance(*state), WorkbenchAppearance{});
}

TEST_F(SettingsCommandsTest, ShortcutCommandsSetResetAndRecord) {
  auto listed = invoke("get_shortcut_settings");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["registrationStatus"], "registered");

  // The text is stored in a normalised form: "ctrl+alt+z" comes back, and is logged, as
  // "Ctrl+Alt+Z".
  auto set = invoke("set_shortcut_binding", {{"actionId", "capture"}, {"accelerator", "ctrl+alt+z"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["accelerator"], "Ctrl+Alt+Z");
  EXPECT_TRUE(
      logs.contains(Level::info, "tavolet_lib::settings",
                    "target:shortcut;action:update;status:success;action_id:capture;accelerator:Ctrl+Alt+Z"));

  auto reset = invoke("reset_shortcut_binding", {{"actionId", "capture"}});
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["accelerator"], "Ctrl+Shift+A");
  EXPECT_TRUE(logs.contains(
      Level::info, "tavolet_lib::settings",
      "target:shortcut;action:reset;status:success;action_id:capture;accelerator:Ctrl+Shift+A"));

  // Action ids are matched with case, so "Capture" does not find "capture".
  EXPECT_EQ(invoke("set_shortcut_binding", {{"actionId", "Capture"}, {"accelerator", "Ctrl+B"}}),
            std::unexpected(std::string("shortcut_action_not_found")));
  EXPECT_EQ(invoke("set_shortcut_binding", {{"actionId", "capture"}, {"accelerator", "Ctrl+Tab"}}),
            std::unexpected(std::string("shortcut_key_reserved")));
  EXPECT_TRUE(logs.contains(
      Level::error, "tavolet_lib::settings",
      "target:shortcut;action:update;status:error;action_id:capture;code:shortcut_key_reserved"));

  // The focus check's error becomes the command's answer unchanged, and no recording begins.
  focus = core::fail("settings_page_required");
  EXPECT_EQ(invoke("begin_shortcut_recording"), std::unexpected(std::string("settings_page_required")));
  focus = core::ok();
  EXPECT_EQ(invoke("begin_shortcut_recording"), json(nullptr));
  // Recording gives up the held shortcuts so that their keys can be typed into the page. Ending it
  // has to take all four back.
  EXPECT_TRUE(service->held.empty());
  EXPECT_EQ(invoke("end_shortcut_recording"), json(nullptr));
  EXPECT_EQ(service->held.size(), 4u);
  // The workbench ends a recording the same way when it hides.
  EXPECT_EQ(invoke("begin_shortcut_recording"), json(nullptr));
  EXPECT_TRUE(resume_shortcut_recording(app));
  EXPECT_EQ(service->held.size(), 4u);
}

TEST_F(SettingsCommandsTest, ClockBeforeTheEpochRefusesTheChange) {
  clock->set_unix_ms(-1);
  auto answer = invoke("set_shortcut_binding", {{"actionId", "capture"}, {"accelerator", "Ctrl+B"}});
  ASSERT_FALSE(answer);
  // rfind with position 0 tests only the start of the string, because the text after the colon is
  // not fixed.
  EXPECT_EQ(answer.error().rfind("system_time_failed:", 0), 0u) << answer.error();
}

TEST_F(SettingsCommandsTest, UsageSummaryClearAndReport) {
  // Recorded at the fake clock's current time, so the event falls inside the summary's window,
  // which ends at that same moment.
  record_trial_event(app, TrialEventKind::tool_launched, TrialOutcome::success, 5);
  auto summary = invoke("get_local_trial_summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["validActionCount"], 1);
  EXPECT_EQ((*summary)["windowEndMs"], kClockStartMs);

  EXPECT_EQ(invoke("copy_anonymous_trial_report"), json(nullptr));
  // The report is in Chinese. The piece looked for says one valid action and one active day out of
  // seven.
  EXPECT_NE(clipboard.find("有效动作: 1\n活跃天数: 1/7"), std::string::npos) << clipboard;
  EXPECT_TRUE(logs.contains(
      Level::info, "tavolet_lib::trial_ledger",
      "target:trial_ledger;action:copy_report;status:success;days:7;valid_actions:1;active_days:1"));

  // An error returned by the writer is passed on with its own code, while an exception thrown by
  // it, tried next, is caught and turned into clipboard_write_failed.
  clipboard_answer = core::fail("clipboard_busy");
  EXPECT_EQ(invoke("copy_anonymous_trial_report"), std::unexpected(std::string("clipboard_busy")));
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib::trial_ledger",
                            "target:trial_ledger;action:copy_report;status:error;code:clipboard_busy"));
  desktop->write_clipboard_text = [](const std::string&) -> core::Status {
    throw std::runtime_error("gone");
  };
  EXPECT_EQ(invoke("copy_anonymous_trial_report"), std::unexpected(std::string("clipboard_write_failed")));
  // Without voice input's writer the platform's clipboard takes the report.
  desktop->write_clipboard_text = nullptr;
  EXPECT_EQ(invoke("copy_anonymous_trial_report"), json(nullptr));
  auto pasted = platform_clipboard->read_text();
  // Two layers are checked: that the read succeeded, and that there was text to read.
  ASSERT_TRUE(pasted && *pasted);
  EXPECT_EQ(pasted->value().rfind("Tavolet匿名试用报告\n", 0), 0u);

  // Answers with the number of events removed. It is 1 although the report was requested four
  // times, so copying a report does not count as an event; the second call finds nothing left.
  EXPECT_EQ(invoke("clear_local_trial_events"), json(1));
  EXPECT_EQ(invoke("clear_local_trial_events"), json(0));
}

// The only test that starts the process's own trigger.
TEST_F(SettingsCommandsTest, RightAltBoundThroughTheCommandsTogglesDictation) {
  std::promise<void> toggled;
  auto trigger = start_right_alt_trigger(app, [&]() -> std::optional<core::Status> {
    // A promise accepts a value only once and throws on a second set_value, so this callback
    // allows for a single toggle.
    toggled.set_value();
    return core::ok();
  });
  ASSERT_TRUE(trigger) << trigger.error().text();
  // Handed to the app before the binding is set, so that the command can find the trigger there.
  app.manage(*trigger);
  auto set =
      invoke("set_shortcut_binding", {{"actionId", "voice_input_toggle"}, {"accelerator", "altright"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["registrationStatus"], "registered");
  // The action's former combination must be given up. Right Alt arrives through the keyboard
  // observer instead of the shortcut service.
  EXPECT_FALSE(service->held.contains("Alt+Q"));
  keyboard->deliver({platform::ObservedKey::kRightAlt, platform::KeyAction::kDown, false, 0});
  // The toggle may run on another thread. The wait ends as soon as the promise is set, and the
  // thirty seconds count only on failure.
  EXPECT_EQ(toggled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tavolet::settings

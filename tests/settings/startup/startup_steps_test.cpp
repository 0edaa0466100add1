// The settings subsystem inside the application's set-up: what it opens, manages, starts and registers, in
// an order where every step finds what it needs. A program of its own, since the right-Alt trigger can be
// started once per process.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <filesystem>

#include "platform/fake/fake_platform.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/single_key_shortcut.h"
#include "settings/temp_folder.h"
#include "settings/trial_ledger.h"
#include "shell/app_context.h"
#include "shell/startup.h"

namespace tavolet::settings {
namespace {

using testing::TempFolder;

struct StartedApp {
  TempFolder folder;
  platform::fake::FakePlatform desktop;
  std::unique_ptr<shell::AppContext> app;
  shell::StartupHooks hooks;
  std::atomic<int> toggles{0};

  StartedApp() {
    shell::AppServices services;
    services.platform = desktop.platform();
    app = std::make_unique<shell::AppContext>(std::move(services));
    hooks.resolve_roaming_folder = [this]() -> core::Result<std::filesystem::path> {
      return folder.path() / "roaming";
    };
    hooks.resolve_local_folder = [this]() -> core::Result<std::filesystem::path> {
      return folder.path() / "local";
    };
    add_settings_startup_steps(hooks, [this](shell::AppContext&) -> std::optional<core::Status> {
      ++toggles;
      return core::ok();
    });
  }
  core::Status setup() { return shell::setup_application(*app, {}, hooks); }
};

// The only test that starts the process's right-Alt trigger.
TEST(SettingsStartup, OpensTheStoresManagesTheirStatesAndRegistersTheSavedBindings) {
  StartedApp started;
  // A binding saved by an earlier run: right Alt alone for dictation.
  std::filesystem::create_directories(started.folder.path() / "roaming");
  {
    auto earlier = open_settings_store(started.folder.path() / "roaming" / "launcher.sqlite3");
    ASSERT_TRUE(earlier);
    auto connection = (*earlier)->connection.lock();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        save_shortcut_binding_row(***connection, nullptr, ShortcutAction::voice_input_toggle, "AltRight", 1));
    connection->unlock();
    WorkbenchAppearance dark;
    dark.theme = "dark";
    ASSERT_TRUE(store_workbench_appearance(**earlier, dark));
  }

  auto status = started.setup();
  ASSERT_TRUE(status) << status.error().text();
  auto& app = *started.app;
  auto settings = app.find<SettingsState>();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(app.has<TrialLedgerState>());
  EXPECT_TRUE(app.has<SettingsDesktop>());
  ASSERT_TRUE(app.has<RightAltShortcutState>());
  // The saved dark theme reaches the native menus and the windows' pages from the start.
  EXPECT_EQ(started.desktop.menus->dark(), std::optional<bool>(true));
  EXPECT_EQ(started.desktop.web_views->page_theme(), std::optional<std::string>("dark"));

  auto views = list_shortcut_views(*settings);
  ASSERT_TRUE(views);
  for (const auto& view : *views)
    EXPECT_EQ(view.registration_status, ShortcutRegistrationStatus::registered) << view.accelerator;
  for (const char* accelerator : {"Ctrl+Shift+A", "Ctrl+Shift+L", "Ctrl+Shift+Q"})
    EXPECT_TRUE(started.desktop.shortcuts->is_registered(accelerator)) << accelerator;
  EXPECT_FALSE(started.desktop.shortcuts->is_registered("Alt+Q"));

  // The trigger was managed before the bindings were registered, so the saved right Alt works.
  ASSERT_TRUE(started.desktop.keyboard->running());
  started.desktop.keyboard->deliver({platform::ObservedKey::kRightAlt, platform::KeyAction::kDown, false, 0});
  started.desktop.keyboard->deliver({platform::ObservedKey::kRightAlt, platform::KeyAction::kUp, false, 0});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && started.toggles.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return started.toggles.load() == 1;
  }());

  // The recording check asks for the focused workbench.
  auto desktop = app.find<SettingsDesktop>();
  ASSERT_TRUE(desktop && desktop->check_settings_focus);
  EXPECT_EQ(desktop->check_settings_focus().error().code(), "settings_focus_required");

  SQLite::Database db((started.folder.path() / "roaming" / "launcher.sqlite3").string());
  for (const char* table : {"shortcut_bindings", "workbench_appearance", "capture_settings", "trial_events"})
    EXPECT_TRUE(db.tableExists(table)) << table;
}

TEST(SettingsStartup, AStoreThatCannotBeOpenedStopsTheStartUpBeforeAnyTriggerStarts) {
  StartedApp started;
  // The database path is a folder.
  std::filesystem::create_directories(started.folder.path() / "roaming" / "launcher.sqlite3");
  auto status = started.setup();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text().rfind("settings_state_init_failed:", 0), 0u) << status.error().text();
  EXPECT_FALSE(started.app->has<SettingsState>());
  EXPECT_FALSE(started.app->has<RightAltShortcutState>());
  EXPECT_FALSE(started.desktop.keyboard->running());
}

}  // namespace
}  // namespace tavolet::settings

/*
 * Drives the pet's size, skin and click mode settings through the registered commands, with a real
 * settings store in a temporary folder and a fake platform under the windows. Each command is
 * checked by its answer and by what it leaves behind: the figure's bounds, the stored value, the
 * events sent and the log. Failures are provoked by poisoning the store's connection or refusing
 * an event, and the old value or place must then be back. The last test leaves the commands aside
 * and runs the startup steps one by one.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "surfaces/commands.h"
#include "surfaces/pet_fixture.h"

namespace tavolet::surfaces {
namespace {

using core::log::Level;
using nlohmann::json;
using testing::monitor;
using testing::PetFixture;

class PetAppearanceTest : public PetFixture {
 protected:
  // The app has to exist before the store can be handed to it, so start comes first. The app and
  // the test share one store, which lets a test poison the connection the commands use.
  void open(platform::Monitor m = monitor(1.0), PetRect figure = {800, 400, 150, 150}) {
    start(m, figure);
    auto opened = settings::open_settings_store(folder.path() / "launcher.sqlite3");
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
    app->manage(store);
    ASSERT_TRUE(register_surfaces_commands(app->commands()));
  }
  // Runs the handler directly with the given window label, by which the commands tell who is
  // calling. An unknown command comes back as an error, so a missing registration fails the test
  // instead of crashing it.
  shell::Answer call(std::string_view command, std::string label, json args = json::object()) {
    shell::Invocation invocation;
    invocation.command = std::string(command);
    invocation.window_label = std::move(label);
    invocation.body = std::move(args);
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("not registered");
    return (*handler)(*app, invocation);
  }
  // Declared before store, so the test's own hold on the store is released before the folder goes.
  test_support::TempDir folder;
  std::shared_ptr<settings::SettingsState> store;
};

TEST_F(PetAppearanceTest, ASizePresetResizesTheFigureAtTheMonitorsScale) {
  struct Case {
    double scale;
    const char* preset;
    PetRect figure;    // before
    PetRect expected;  // after
  };
  // Expected sizes are logical sizes times the scale: large is 190, so 190 * 1.5 = 285, and
  // standard is 150, so 150 * 1.25 = 187.5, rounded to 188. In the last case 1720 + 285 would pass
  // the right edge at 1920, so x becomes 1920 - 285 = 1635.
  const Case cases[] = {
      {1.5, "large", {300, 200, 225, 225}, {300, 200, 285, 285}},
      {1.25, "standard", {300, 200, 150, 150}, {300, 200, 188, 188}},
      // 200 pixels left of the right edge: pushed back so that its right edge meets the monitor's.
      {1.5, "large", {1720, 200, 225, 225}, {1635, 200, 285, 285}},
  };
  for (const auto& c : cases) {
    // Each round takes down the previous app and starts on a fresh fake platform. The folder
    // stays, so later rounds reopen the same database with the preset saved before; neighbouring
    // cases use different presets, so a save that did nothing would show.
    TearDown();
    fake = {};
    open(monitor(c.scale, {0, 0, 1920, 1080}), c.figure);
    auto answer = call("set_pet_size_setting", "launcher", {{"preset", c.preset}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.preset);
    EXPECT_EQ(*read_pet_bounds(*app), c.expected) << c.scale << " " << c.preset;
    EXPECT_EQ(settings::pet_size_preset_name(*settings::load_pet_size_preset(*store)), c.preset);
  }
}

TEST_F(PetAppearanceTest, RefusedNamesAndCallersChangeNothing) {
  open();
  const auto before = *read_pet_bounds(*app);
  struct Case {
    const char* command;
    const char* label;
    json args;
    const char* code;
  };
  // Names are matched with their case, so "Large" and "Xiaoya" are refused. The rows with a valid
  // name sent from "pet" fail on the caller alone.
  const Case cases[] = {
      {"set_pet_size_setting", "launcher", {{"preset", "Large"}}, "pet_size_invalid"},
      {"set_pet_size_setting", "launcher", {{"preset", "huge"}}, "pet_size_invalid"},
      {"set_pet_size_setting", "pet", {{"preset", "large"}}, "settings_window_required"},
      {"set_pet_skin_setting", "launcher", {{"skinId", "Xiaoya"}}, "pet_skin_invalid"},
      {"set_pet_skin_setting", "pet", {{"skinId", "porcelain"}}, "settings_window_required"},
      {"set_pet_click_mode_setting", "launcher", {{"mode", "single"}}, "pet_click_mode_invalid"},
      {"get_pet_skin_setting", "health-reminder", json::object(), "pet_or_settings_window_required"},
      {"get_pet_size_setting", "pet", json::object(), "settings_window_required"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.label, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.code) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(*read_pet_bounds(*app), before);
  // Nothing was stored, so these are the defaults. The skin is read as "pet", which may ask for it
  // although it may not set it.
  EXPECT_EQ(*call("get_pet_size_setting", "launcher"), "standard");
  EXPECT_EQ(*call("get_pet_skin_setting", "pet"), "xiaoya");
  EXPECT_EQ(*call("get_pet_click_mode_setting", "launcher"), "quick_single");
}

TEST_F(PetAppearanceTest, AFailedSaveOfTheSizePutsThePetBack) {
  open();
  const auto before = *read_pet_bounds(*app);
  store->connection.poison_for_test();
  auto answer = call("set_pet_size_setting", "launcher", {{"preset", "large"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "pet_size_lock_failed");
  // Large at scale 1.0 would be 190 pixels wide, so a resize left standing after the failed save
  // would show here.
  EXPECT_EQ(*read_pet_bounds(*app), before);
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib",
                            "target:pet_size;action:save;status:error;code:pet_size_lock_failed"));
}

TEST_F(PetAppearanceTest, SkinAndClickModeAreAnnouncedOrUndone) {
  open();
  ASSERT_TRUE(call("set_pet_skin_setting", "launcher", {{"skinId", "porcelain"}}));
  ASSERT_TRUE(call("set_pet_click_mode_setting", "launcher", {{"mode", "double_click"}}));
  auto skins = events->named("pet-skin-changed");
  ASSERT_EQ(skins.size(), 1u);
  EXPECT_EQ(skins[0].label, std::nullopt);  // every window
  EXPECT_EQ(skins[0].payload, "porcelain");
  auto modes = events->named("pet-click-mode-changed");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].label, std::optional<std::string>("pet"));  // the pet only
  EXPECT_EQ(*call("get_pet_click_mode_setting", "pet"), "double_click");

  // With the announcement refused, the command must restore the stored value as well as report the
  // error, which the read after it checks.
  events->refuse("pet-skin-changed");
  EXPECT_EQ(call("set_pet_skin_setting", "launcher", {{"skinId", "xiaoya"}}).error(),
            "pet_skin_notify_failed");
  EXPECT_EQ(*call("get_pet_skin_setting", "launcher"), "porcelain");
  events->refuse("pet-click-mode-changed");
  EXPECT_EQ(call("set_pet_click_mode_setting", "launcher", {{"mode", "quick_single"}}).error(),
            "pet_click_mode_notify_failed");
  EXPECT_EQ(*call("get_pet_click_mode_setting", "launcher"), "double_click");

  // When the undo itself fails, the new value stays unannounced and the caller gets the undo's code.
  events->refuse("pet-skin-changed", [this] { store->connection.poison_for_test(); });
  // The connection is poisoned only as the event is refused, so the save has already succeeded and
  // it is the undo that meets the lock failure.
  EXPECT_EQ(call("set_pet_skin_setting", "launcher", {{"skinId", "xiaoya"}}).error(), "pet_skin_lock_failed");
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib",
                            "target:pet_skin;action:rollback;status:error;code:pet_skin_lock_failed"));
}

TEST_F(PetAppearanceTest, StartUpPlacesTheFigureAtTheBottomRightAndKeepsItThereWithTheMargin) {
  // The app is put together by hand instead of through open, because the steps under test set the
  // pet's place and state themselves.
  fake.windows->set_monitors({monitor(1.0)});
  fake.ui->become_ui_thread();
  shell::AppServices services;
  services.platform = fake.platform();
  services.events = events;
  services.clock = clock;
  app = std::make_unique<shell::AppContext>(std::move(services));
  platform::WindowSpec spec;
  spec.label = "pet";
  spec.logical_width = 150;
  spec.logical_height = 150;
  ASSERT_TRUE(fake.windows->create_window(spec));
  auto opened = settings::open_settings_store(folder.path() / "launcher.sqlite3");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(settings::save_pet_size_preset(**opened, settings::PetSizePreset::large));
  (*opened)->connection.poison_for_test();  // the preset cannot be loaded: the place is still set
  shell::StartupScope scope{*app, {}};
  scope.pending.put(*opened);
  shell::StartupHooks hooks;
  add_surfaces_startup_steps(hooks);
  // The load fails although large was saved, so the figure keeps its 150 pixels below instead of
  // growing to 190.
  EXPECT_FALSE(hooks.pet.load_pet_size_preset(scope));
  ASSERT_TRUE(hooks.pet.apply_startup_pet_position(scope));
  EXPECT_EQ(window_rect(), (PetRect{1754, 874, 150, 150}));
  ASSERT_TRUE(hooks.steps[shell::StartupStep::kPetSurfaceState](scope));
  // The state can be looked up only after the step before has run.
  state = app->find<PetSurfaceState>();
  ASSERT_TRUE(hooks.steps[shell::StartupStep::kPetFrameGuard](scope));
  // The window grows by 120 pixels on every side: 1754 - 120 = 1634, 874 - 120 = 754 and 150 + 2 *
  // 120 = 390. The figure's own bounds must not move with it.
  EXPECT_EQ(window_rect(), (PetRect{1634, 754, 390, 390}));
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{1754, 874, 150, 150}));
}

}  // namespace
}  // namespace tavolet::surfaces

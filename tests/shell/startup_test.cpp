/*
 * Runs setup_application against hooks that mostly just record, and checks the order of the
 * start-up steps, which failures abort and which are merely logged, and when the ready gate opens.
 * The fixture fills a hook for each step of the table; a test replaces the few it is about and
 * then reads ran_, logs_ and the StartupState in app_. The folder steps work on a temporary
 * folder, and the fixture's time comes from a fake clock. The later tests cover the platform
 * steps, the clock conversion and the updater configuration by themselves.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "shell/startup.h"
#include "shell/startup_state.h"

namespace tavolet::shell {
namespace {

namespace fs = std::filesystem;

// The fixture and the updater checks both start from these values. manifest_host has to equal the
// host in manifest_url, and the path has to read owner, repository, raw, branch master or main,
// latest.json.
const UpdaterSettings kValidUpdater{
    .public_key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3",
    .manifest_url = "https://updates.example.test/owner/repo/raw/master/latest.json",
    .manifest_host = "updates.example.test",
    .service_origin = std::string("https://service.example.test/"),
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    // A fresh folder of its own, so that parallel runs never share one.
    std::string pattern = (fs::temp_directory_path() / "tavolet-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    app_.emplace<StartupState>();
    hooks_.updater = kValidUpdater;
    // Only the path is answered; start-up has to create the roaming folder itself, which a test
    // below checks.
    hooks_.resolve_roaming_folder = [this]() -> core::Result<fs::path> { return folder_ / "roaming"; };
    hooks_.resolve_local_folder = [this]() -> core::Result<fs::path> { return folder_ / "local"; };
    hooks_.log = [this](LogLevel level, std::string_view module, std::string_view message) {
      logs_.push_back(std::string(level == LogLevel::kError  ? "error "
                                  : level == LogLevel::kInfo ? "info "
                                                             : "debug ") +
                      std::string(module) + " " + std::string(message));
    };
    // Every hookable step records that it ran.
    for (const auto& spec : startup_steps()) {
      // The name is copied into each closure as a string of its own. Steps that the shell carries
      // out by itself get a hook here too, but those hooks leave nothing in ran_.
      hooks_.steps[spec.step] = [this, name = std::string(spec.name)](StartupScope&) -> core::Status {
        ran_.push_back(name);
        return core::ok();
      };
    }
  }
  ~StartupTest() override { fs::remove_all(folder_); }

  core::Status run() { return setup_application(app_, arguments_, hooks_); }
  bool ready() { return app_.find<StartupState>()->ready(); }
  bool logged(std::string_view line) { return std::ranges::find(logs_, line) != logs_.end(); }

  fs::path folder_;
  core::FakeClock clock_;
  // The deleter does nothing because clock_ is a member and not on the heap. clock_ is declared
  // before app_, so it is built first and destroyed later, and a test that sets clock_ changes the
  // time app_ sees.
  AppContext app_{AppServices{.clock = std::shared_ptr<core::Clock>(&clock_, [](core::Clock*) {})}};
  std::vector<std::string> arguments_ = {"/usr/bin/tavolet"};
  StartupHooks hooks_;
  std::vector<std::string> ran_;
  std::vector<std::string> logs_;
};

TEST_F(StartupTest, RunsEveryStepInOrderAndOpensTheGateBeforeThePetIsShown) {
  bool ready_when_pet_shown = false;
  hooks_.steps[StartupStep::kShowPet] = [&](StartupScope& scope) -> core::Status {
    ready_when_pet_shown = scope.app.find<StartupState>()->ready();
    return core::ok();
  };
  fs::path database;
  hooks_.steps[StartupStep::kToolStore] = [&](StartupScope& scope) -> core::Status {
    database = scope.database_path;
    return core::ok();
  };
  ASSERT_TRUE(run());
  EXPECT_TRUE(ready());
  EXPECT_TRUE(ready_when_pet_shown);
  EXPECT_EQ(database, folder_ / "roaming" / "launcher.sqlite3");
  EXPECT_TRUE(fs::is_directory(folder_ / "roaming"));

  // The shell's own steps (folders, clock, gate, records) run no hook; every other one runs once, in order.
  std::vector<std::string> expected;
  for (const auto& spec : startup_steps()) {
    using enum StartupStep;
    // kShowPet and kToolStore are left out only because their recording hooks were replaced above.
    // The others are done by the shell itself, the pet geometry through hooks_.pet.
    if (spec.step == kRoamingFolder || spec.step == kCreateRoamingFolder || spec.step == kTrialLedgerClock ||
        spec.step == kLocalFolder || spec.step == kMarkReady || spec.step == kSetupSuccessRecord ||
        spec.step == kPetStartupGeometry || spec.step == kShowPet || spec.step == kToolStore)
      continue;
    expected.push_back(std::string(spec.name));
  }
  EXPECT_EQ(ran_, expected);
  EXPECT_TRUE(logged("info tavolet_lib::updater target:updater;action:config;status:ready"));
  EXPECT_TRUE(logged("info tavolet_lib target:application;action:setup;status:success"));
  EXPECT_TRUE(logged("info tavolet_lib::windowing target:capture;action:startup_prewarm;status:scheduled"));
  EXPECT_TRUE(logged("debug tavolet_lib target:window_icon;action:apply;size:64x64"));
}

TEST(StartupStepsTest, TheTableListsEveryStepOnceInItsOrder) {
  int index = 0;
  for (const auto& spec : startup_steps()) {
    // The table position must equal the enum value, counted from 0. A step inserted in only one of
    // the two shifts the values after it and fails from there on.
    EXPECT_EQ(static_cast<int>(spec.step), index++) << spec.name;
    EXPECT_EQ(&startup_step(spec.step), &spec) << spec.name;
  }
  // kUpdateTask is taken as the last enumerator, which makes its value plus one the number of
  // steps. A step added behind it has to be named here instead.
  EXPECT_EQ(index, static_cast<int>(StartupStep::kUpdateTask) + 1);
}

TEST_F(StartupTest, AbortTable) {
  struct Case {
    StartupStep step;
    std::string answer;
  };
  using enum StartupStep;
  // Each hook fails with code boom and detail cause, which text() joins as boom:cause. Steps with
  // a code of their own put it in front, as in tool_state_init_failed:boom:cause; the plugin steps
  // and kConversionGestureState pass the text on as it is, and kLocalOcr answers with its code
  // alone.
  const Case cases[] = {
      {kAutostartPlugin, "boom:cause"},
      {kUpdaterPlugin, "boom:cause"},
      {kGlobalShortcutPlugin, "boom:cause"},
      {kToolStore, "tool_state_init_failed:boom:cause"},
      {kSettingsStore, "settings_state_init_failed:boom:cause"},
      {kTrialLedger, "trial_ledger_init_failed:boom:cause"},
      {kLocalTranslation, "local_translation_init_failed:boom:cause"},
      {kLocalOcr, "local_ocr_init_failed"},
      {kProviderSettings, "provider_settings_init_failed:boom:cause"},
      {kClientAccount, "client_account_init_failed:boom:cause"},
      {kNavigation, "navigation_state_init_failed:boom:cause"},
      {kVoiceStore, "voice_store_init_failed:boom:cause"},
      {kMeetingRecording, "meeting_recording_init_failed:boom:cause"},
      {kLlmGateway, "llm_gateway_init_failed:boom:cause"},
      {kConversionGestureState, "boom:cause"},
      {kQuickAi, "quick_ai_history_init_failed:boom:cause"},
      {kPetFrameGuard, "pet_canvas_init_failed:boom:cause"},
      {kHealthState, "health_init_failed:boom:cause"},
      {kRightAltTrigger, "right_alt_shortcut_init_failed:boom:cause"},
  };
  for (const auto& c : cases) {
    ran_.clear();
    // A copy for each row, so the failing hook does not stay in place for the next one. The copied
    // hooks still write to this fixture's ran_, which is why it is cleared.
    StartupHooks hooks = hooks_;
    const std::string name(startup_step(c.step).name);
    hooks.steps[c.step] = [&](StartupScope&) -> core::Status {
      ran_.push_back(name);
      return core::fail("boom", "cause");
    };
    AppContext app;
    app.emplace<StartupState>();
    auto status = setup_application(app, arguments_, hooks);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().text(), c.answer) << name;
    EXPECT_EQ(ran_.back(), name) << "nothing runs after the failed step";
    // This also fixes an order: each step in the table comes before the one that opens the gate.
    EXPECT_FALSE(app.find<StartupState>()->ready()) << name;
  }
}

// Several subsystems add their parts to one step; a failing part aborts the step as a whole.
TEST_F(StartupTest, ChainedPartsOfAStepRunInOrderAndTheFirstFailureEndsIt) {
  using enum StartupStep;
  std::vector<std::string> parts;
  // Drops the recording hook, so the step consists of the three chained parts alone.
  hooks_.steps.erase(kSettingsStore);
  hooks_.chain(kSettingsStore, [&](StartupScope&) -> core::Status {
    parts.push_back("first");
    return core::ok();
  });
  hooks_.chain(kSettingsStore, [&](StartupScope&) -> core::Status {
    parts.push_back("second");
    return core::fail("settings_store_open_failed");
  });
  hooks_.chain(kSettingsStore, [&](StartupScope&) -> core::Status {
    parts.push_back("third");
    return core::ok();
  });
  EXPECT_FALSE(run());
  EXPECT_EQ(parts, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(ready());
}

// Lets several steps fail in one run and checks that setup still succeeds and opens the gate. A
// refused updater configuration belongs to the same group: start-up logs it, skips the updater
// plugin and carries on without one.
TEST_F(StartupTest, LoggedFailuresLetStartUpGoOn) {
  using enum StartupStep;
  hooks_.steps[kWindowIcon] = [](StartupScope&) -> core::Status { return core::fail("window_icon_invalid"); };
  hooks_.steps[kLocalModelPreparation] = [](StartupScope&) -> core::Status { return core::fail("thread"); };
  hooks_.steps[kShowPet] = [](StartupScope&) -> core::Status { return core::fail("no display"); };
  hooks_.steps[kAccountHeartbeat] = [](StartupScope&) -> core::Status { return core::fail("ignored"); };
  hooks_.updater.manifest_url = "https://updates.example.test/owner/repo/raw/dev/latest.json";
  bool plugin_registered = false;
  hooks_.steps[kUpdaterPlugin] = [&](StartupScope&) -> core::Status {
    plugin_registered = true;
    return core::ok();
  };
  // Starts out holding a value, so nullopt at the end proves that the step ran and received an
  // empty configuration.
  std::optional<UpdaterConfig> state_config = UpdaterConfig{};
  hooks_.steps[kUpdateState] = [&](StartupScope& scope) -> core::Status {
    state_config = scope.updater_config;
    return core::ok();
  };
  hooks_.pet = PetStartupHooks{
      .has_pet_window = [](StartupScope&) { return true; },
      .load_pet_size_preset = [](StartupScope&) -> core::Result<std::string> {
        // A size that cannot be loaded does not stop the position from being tried: both errors
        // are expected in the log.
        return core::fail("pet_size_lock_failed");
      },
      .apply_startup_pet_size = [](StartupScope&, const std::string&) -> core::Status { return core::ok(); },
      .apply_startup_pet_position = [](StartupScope&) -> core::Status {
        return core::fail("pet_window_missing");
      },
  };

  ASSERT_TRUE(run());
  EXPECT_TRUE(ready());
  EXPECT_FALSE(plugin_registered);
  EXPECT_EQ(state_config, std::nullopt);
  const char* expected[] = {
      "error tavolet_lib::updater "
      "target:updater;action:config;status:error;code:update_manifest_path_invalid",
      "info tavolet_lib::updater target:updater;action:config;status:unavailable",
      "error tavolet_lib target:window_icon;action:apply;code:window_icon_invalid",
      "error tavolet_lib target:pet_size;action:startup_load;status:error;code:pet_size_lock_failed",
      "error tavolet_lib target:pet_window;action:startup_position;status:error;code:pet_window_missing",
      "error tavolet_lib target:local_ocr;action:startup_prepare;code:local_ocr_worker_unavailable",
      "error tavolet_lib target:pet_window;action:startup_show;status:error;detail:no display",
      "info tavolet_lib target:application;action:setup;status:success",
  };
  // Checks presence only, not order. The kLocalModelPreparation failure shows up as
  // local_ocr_worker_unavailable, not as thread, while kShowPet passes its own text on as detail.
  for (const char* line : expected) EXPECT_TRUE(logged(line)) << line;
}

TEST_F(StartupTest, PetSizeIsAppliedOnlyWithAPetWindowAndALoadedPreset) {
  std::vector<std::string> calls;
  hooks_.pet = PetStartupHooks{
      .has_pet_window = [&](StartupScope&) { return false; },
      .load_pet_size_preset = [&](StartupScope&) -> core::Result<std::string> {
        calls.push_back("load");
        return std::string("large");
      },
      .apply_startup_pet_size = [&](StartupScope&, const std::string& preset) -> core::Status {
        calls.push_back("size " + preset);
        return core::ok();
      },
      .apply_startup_pet_position = [&](StartupScope&) -> core::Status {
        calls.push_back("position");
        return core::ok();
      },
  };
  ASSERT_TRUE(run());
  EXPECT_TRUE(calls.empty());

  // Turning the answer to true and running setup again on the same context gives load, size and
  // position in that order, with the loaded preset handed to the size hook.
  hooks_.pet.has_pet_window = [](StartupScope&) { return true; };
  ASSERT_TRUE(setup_application(app_, arguments_, hooks_));
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "size large", "position"}));
  EXPECT_TRUE(logged("debug tavolet_lib target:pet_size;action:startup_restore;status:success;preset:large"));
}

TEST_F(StartupTest, ClockBefore1970AbortsWithTheLedgerClockText) {
  clock_.set_unix_ms(-5);
  auto status = run();
  ASSERT_FALSE(status);
  // The text is nested: the step's own trial_ledger_clock_failed comes first, then the code and
  // detail that NowUnixMsTest expects from now_unix_ms.
  EXPECT_EQ(status.error().text(),
            "trial_ledger_clock_failed:system_time_failed:second time provided was later than self");
}

TEST_F(StartupTest, FolderFailuresAbortWithTheirOwnText) {
  hooks_.resolve_local_folder = []() -> core::Result<fs::path> { return core::fail("no local folder"); };
  EXPECT_EQ(run().error().text(), "no local folder");

  // The local folder still fails from the lines above, so getting the roaming text shows that the
  // roaming folder is resolved first.
  hooks_.resolve_roaming_folder = []() -> core::Result<fs::path> { return core::fail("no roaming folder"); };
  EXPECT_EQ(run().error().text(), "no roaming folder");

  // A file where the folder should be cannot be created as a folder.
  fs::create_directories(folder_);
  std::FILE* file = std::fopen((folder_ / "blocked").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // blocked is a regular file, so no folder can be made beneath it. Resolving the path succeeds,
  // and creating it is what fails.
  hooks_.resolve_roaming_folder = [this]() -> core::Result<fs::path> {
    return folder_ / "blocked" / "roaming";
  };
  EXPECT_FALSE(run());
  EXPECT_FALSE(ready());
}

TEST(PlatformStepsTest, AutostartIsConfiguredAndThePetShownOnlyWhenItsWindowExists) {
  platform::fake::FakePlatform desktop;
  AppContext app(AppServices{.platform = desktop.platform()});
  app.emplace<StartupState>();
  std::string folder = (fs::temp_directory_path() / "tavolet-platform-steps-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  std::vector<std::string> logs;
  StartupHooks hooks;
  hooks.resolve_roaming_folder = [&]() -> core::Result<fs::path> { return fs::path(folder); };
  hooks.resolve_local_folder = hooks.resolve_roaming_folder;
  hooks.log = [&](LogLevel, std::string_view, std::string_view message) { logs.emplace_back(message); };
  // What is not set above keeps its default. add_platform_steps puts in steps that work on the
  // platform held by the AppContext, among them the autostart entry and showing the pet.
  add_platform_steps(hooks);
  const std::vector<std::string> arguments = {"tavolet"};

  ASSERT_TRUE(setup_application(app, arguments, hooks));
  EXPECT_EQ(desktop.autostart->launch_arguments(), std::vector<std::string>{"--from-autostart"});
  EXPECT_EQ(desktop.windows->calls(), std::vector<std::string>{}) << "no pet window, nothing shown";

  ASSERT_TRUE(desktop.windows->create_window({.label = "pet", .logical_width = 150, .logical_height = 150}));
  // Applies to one call: the next show fails and is merely logged, and the run of setup after that
  // shows the window.
  desktop.windows->failures().fail_once("show", "display gone");
  ASSERT_TRUE(setup_application(app, arguments, hooks));
  EXPECT_NE(std::ranges::find(logs, "target:pet_window;action:startup_show;status:error;detail:display gone"),
            logs.end());
  ASSERT_TRUE(setup_application(app, arguments, hooks));
  EXPECT_TRUE(*desktop.windows->is_visible("pet"));

  // Unlike the failed show, a failed autostart configuration aborts start-up, and its code comes
  // back without a prefix, as AbortTable expects for that step.
  desktop.autostart->failures().fail("configure", "autostart_entry_write_failed");
  EXPECT_EQ(setup_application(app, arguments, hooks).error().code(), "autostart_entry_write_failed");
  fs::remove_all(folder);
}

TEST(NowUnixMsTest, TruncatesAndRefusesTimesBefore1970) {
  core::FakeClock clock(0);
  EXPECT_EQ(now_unix_ms(clock), 0u);
  clock.set_unix_ms(1);
  EXPECT_EQ(now_unix_ms(clock), 1u);
  // Larger than 32 bits can hold, with 123 at the end to show that the milliseconds survive.
  clock.set_unix_ms(1'760'000'000'123);
  EXPECT_EQ(now_unix_ms(clock), 1'760'000'000'123u);
  // The boundary: 0 is still valid, and -1 is the first value refused.
  clock.set_unix_ms(-1);
  EXPECT_EQ(now_unix_ms(clock).error().text(), "system_time_failed:second time provided was later than self");
}

TEST(UpdaterConfigTest, ChecksInOrder) {
  struct Case {
    const char* what;
    UpdaterSettings settings;
    std::string code;  // empty: valid
  };
  auto with = [](auto change) {
    UpdaterSettings s = kValidUpdater;
    change(s);
    return s;
  };
  // The rows follow the parts of the configuration: key, address syntax, origin, path, service
  // origin. The origin needs https and the configured host, and allows no port such as 8443, user,
  // password, query or fragment. The path has exactly five segments, so a trailing slash fails as
  // an additional empty one. Owner o-1 and repository r.e_p show that hyphen, dot and underscore
  // are accepted, while o%20x is not.
  const Case cases[] = {
      {"valid master", kValidUpdater, ""},
      {"branch main",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o-1/r.e_p/raw/main/latest.json"; }),
       ""},
      {"blank key", with([](auto& s) { s.public_key = " \t\n"; }), "update_public_key_missing"},
      {"key checked before address", with([](auto& s) {
         // Both fields are wrong here, and the answer has to be the one about the key.
         s.public_key = "";
         s.manifest_url = "::";
       }),
       "update_public_key_missing"},
      {"not an address", with([](auto& s) { s.manifest_url = "not a url"; }), "update_manifest_url_invalid"},
      {"http",
       with([](auto& s) { s.manifest_url = "http://updates.example.test/o/r/raw/master/latest.json"; }),
       "update_manifest_origin_invalid"},
      {"other host", with([](auto& s) { s.manifest_url = "https://evil.test/o/r/raw/master/latest.json"; }),
       "update_manifest_origin_invalid"},
      {"explicit port",
       with([](auto& s) { s.manifest_url = "https://updates.example.test:8443/o/r/raw/master/latest.json"; }),
       "update_manifest_origin_invalid"},
      {"user name",
       with([](auto& s) { s.manifest_url = "https://u@updates.example.test/o/r/raw/master/latest.json"; }),
       "update_manifest_origin_invalid"},
      {"password",
       with([](auto& s) { s.manifest_url = "https://:p@updates.example.test/o/r/raw/master/latest.json"; }),
       "update_manifest_origin_invalid"},
      {"query",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/master/latest.json?x=1"; }),
       "update_manifest_origin_invalid"},
      {"fragment",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/master/latest.json#f"; }),
       "update_manifest_origin_invalid"},
      {"branch dev",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/dev/latest.json"; }),
       "update_manifest_path_invalid"},
      {"extra segment",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/master/x/latest.json"; }),
       "update_manifest_path_invalid"},
      {"trailing slash",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/master/latest.json/"; }),
       "update_manifest_path_invalid"},
      {"empty owner",
       with([](auto& s) { s.manifest_url = "https://updates.example.test//r/raw/master/latest.json"; }),
       "update_manifest_path_invalid"},
      {"odd owner",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o%20x/r/raw/master/latest.json"; }),
       "update_manifest_path_invalid"},
      {"not raw",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/blob/master/latest.json"; }),
       "update_manifest_path_invalid"},
      {"other file",
       with([](auto& s) { s.manifest_url = "https://updates.example.test/o/r/raw/master/latest.jsonx"; }),
       "update_manifest_path_invalid"},
      {"no service origin", with([](auto& s) { s.service_origin = ServiceOriginNotConfigured{}; }),
       "update_server_origin_missing"},
      {"invalid service origin", with([](auto& s) { s.service_origin = ServiceOriginInvalid{}; }),
       "update_server_origin_invalid"},
  };
  for (const auto& c : cases) {
    auto config = build_updater_config(c.settings);
    EXPECT_EQ(config ? std::string() : config.error().text(), c.code) << c.what;
  }

  // The key comes back without the blanks and line break around it. Owner and repository are the
  // first two path segments of the manifest address, and the service origin's closing slash is not
  // doubled when the endpoint path is joined to it.
  auto config = build_updater_config(with([](auto& s) { s.public_key = "  KEY \n"; }));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (UpdaterConfig{"https://updates.example.test/owner/repo/raw/master/latest.json", "owner",
                                    "repo", "https://service.example.test/api/v1/updates/latest", "KEY"}));
}

}  // namespace
}  // namespace tavolet::shell

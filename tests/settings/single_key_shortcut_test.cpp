#include "settings/single_key_shortcut.h"

#include <gtest/gtest.h>

#include <future>

#include "core/log.h"
#include "settings/fake_keyboard_source.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using testing::FakeKeyboardSource;
using testing::TempFolder;

struct Step {
  const char* name;
  HookEvent event;
  HookEnvironment env;
  HookDecision expected;
};

void run_steps(RightAltHookFlags& flags, const std::vector<Step>& steps) {
  for (const auto& step : steps)
    EXPECT_EQ(right_alt_keyboard_hook(flags, step.event, step.env), step.expected) << step.name;
}

constexpr HookEvent kAltDown{HookKey::right_alt, HookKeyAction::down};
constexpr HookEvent kAltUp{HookKey::right_alt, HookKeyAction::up};
constexpr HookEvent kEscDown{HookKey::escape, HookKeyAction::down};
constexpr HookEvent kEscUp{HookKey::escape, HookKeyAction::up};
constexpr HookDecision kPass{};
constexpr HookDecision kReport{false, true, std::nullopt};

TEST(RightAltHookTest, ReportsTheFirstKeyDownOfEachPressOnly) {
  RightAltHookFlags flags;
  flags.right_alt_enabled = true;
  flags.dispatch_sender_set = true;
  run_steps(flags, {
                       {"press", kAltDown, {}, kReport},
                       {"auto-repeat", kAltDown, {}, kPass},
                       {"auto-repeat with Ctrl held", kAltDown, {true, 3}, kPass},
                       {"release", kAltUp, {}, kPass},
                       {"other key", {HookKey::other, HookKeyAction::down}, {}, kPass},
                       {"next press", kAltDown, {}, kReport},
                   });
}

TEST(RightAltHookTest, ReportsNothingWhileDisabledOrBeforeTheDispatcherStarts) {
  RightAltHookFlags flags;
  flags.dispatch_sender_set = true;
  run_steps(flags, {{"disabled", kAltDown, {}, kPass}, {"disabled release", kAltUp, {}, kPass}});
  flags.right_alt_enabled = true;
  flags.dispatch_sender_set = false;
  run_steps(flags, {{"no dispatcher", kAltDown, {}, kPass}});
  // The press above left the key down; an enable in between starts afresh.
  flags.dispatch_sender_set = true;
  flags.right_alt_down = false;
  run_steps(flags, {{"after reset", kAltDown, {}, kReport}});
}

TEST(RightAltHookTest, CtrlEscapeBecomesAPlainEscapeForTheForegroundWindow) {
  RightAltHookFlags flags;
  run_steps(flags, {{"not intercepting", kEscDown, {true, 7}, kPass},
                    {"not intercepting up", kEscUp, {true, 7}, kPass}});
  flags.escape_intercept_active = true;
  run_steps(flags, {
                       {"Escape without Ctrl", kEscDown, {false, 7}, kPass},
                       {"Escape without Ctrl up", kEscUp, {false, 7}, kPass},
                   });
  EXPECT_FALSE(flags.escape_seen);
  run_steps(flags, {
                       {"Ctrl+Escape", kEscDown, {true, 7}, {true, false, PostedKey{7, true}}},
                       {"repeat while held", kEscDown, {true, 9}, {true, false, std::nullopt}},
                       {"release", kEscUp, {false, 9}, {true, false, PostedKey{7, false}}},
                       {"release again passes", kEscUp, {false, 9}, kPass},
                   });
  EXPECT_TRUE(flags.escape_seen.exchange(false));
}

TEST(RightAltHookTest, InterceptedEscapeWithoutAForegroundWindowIsStillTaken) {
  RightAltHookFlags flags;
  flags.escape_intercept_active = true;
  run_steps(flags, {
                       {"Ctrl+Escape, no window", kEscDown, {true, 0}, {true, false, std::nullopt}},
                       {"its release passes", kEscUp, {true, 0}, kPass},
                   });
  EXPECT_TRUE(flags.escape_seen);
}

class RightAltDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_settings_store(folder.database());
    ASSERT_TRUE(opened);
    state = *opened;
  }
  void bind(ShortcutAction action, std::string accelerator, ShortcutRegistrationStatus status) {
    (**state->bindings.lock())[action] = ShortcutBinding{std::move(accelerator), status};
  }
  RightAltDispatchTarget target() {
    return {[this] { return state; },
            [this]() -> std::optional<core::Status> {
              ++toggles;
              if (!voice_managed) return std::nullopt;
              return toggle_answer;
            }};
  }

  TempFolder folder;
  std::shared_ptr<SettingsState> state;
  int toggles = 0;
  bool voice_managed = true;
  core::Status toggle_answer = core::ok();
  core::log::LogCapture logs;
};

TEST_F(RightAltDispatchTest, TogglesOnlyForARegisteredVoiceBinding) {
  using S = ShortcutRegistrationStatus;
  struct Case {
    const char* name;
    ShortcutAction action;
    S status;
    int toggles;
  };
  const Case cases[] = {
      {"voice registered", ShortcutAction::voice_input_toggle, S::registered, 1},
      {"voice suspended", ShortcutAction::voice_input_toggle, S::unavailable, 0},
      {"voice in conflict", ShortcutAction::voice_input_toggle, S::conflict, 0},
      {"another action carries AltRight", ShortcutAction::capture, S::registered, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    toggles = 0;
    bind(c.action, "AltRight", c.status);
    dispatch_right_alt_press(target());
    EXPECT_EQ(toggles, c.toggles);
  }
}

TEST_F(RightAltDispatchTest, MissingStatesAndFailuresAreLogged) {
  bind(ShortcutAction::voice_input_toggle, "AltRight", ShortcutRegistrationStatus::registered);
  voice_managed = false;
  dispatch_right_alt_press(target());
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::single_key_shortcut",
                            "target:shortcut;action:right_alt;status:error;code:state_not_ready"));
  voice_managed = true;
  toggle_answer = core::fail("update_required");
  dispatch_right_alt_press(target());
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::single_key_shortcut",
                            "target:shortcut;action:right_alt;status:error;code:update_required"));
  state->bindings.poison_for_test();
  dispatch_right_alt_press(target());
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::settings",
                            "target:shortcut;action:match_single;status:error;code:state_lock_failed"));
  // Without a settings state the press is simply dropped.
  dispatch_right_alt_press({[] { return std::shared_ptr<SettingsState>(); }, nullptr});
}

TEST_F(RightAltDispatchTest, PressFromTheSourceReachesTheVoiceToggle) {
  bind(ShortcutAction::voice_input_toggle, "AltRight", ShortcutRegistrationStatus::registered);
  RightAltHookFlags flags;
  auto keyboard = std::make_shared<FakeKeyboardSource>();
  std::promise<void> toggled;
  auto started = start_right_alt_trigger(flags, keyboard,
                                         {[this] { return state; },
                                          [&]() -> std::optional<core::Status> {
                                            toggled.set_value();
                                            return core::ok();
                                          }});
  ASSERT_TRUE(started);
  auto& trigger = **started;

  keyboard->deliver(HookKey::right_alt, HookKeyAction::down);
  EXPECT_EQ(trigger.reported_presses(), 0u) << "a disabled trigger reports nothing";
  keyboard->deliver(HookKey::right_alt, HookKeyAction::up);

  ASSERT_TRUE(enable_right_alt_trigger(trigger));
  ASSERT_TRUE(enable_right_alt_trigger(trigger)) << "enabling twice changes nothing";
  keyboard->deliver(HookKey::right_alt, HookKeyAction::down);
  keyboard->deliver(HookKey::right_alt, HookKeyAction::down);
  EXPECT_EQ(trigger.reported_presses(), 1u);
  EXPECT_EQ(toggled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  ASSERT_TRUE(disable_right_alt_trigger(trigger));
  EXPECT_FALSE(flags.right_alt_enabled);
  EXPECT_FALSE(flags.right_alt_down);
  started->reset();
  EXPECT_TRUE(keyboard->stopped);
}

TEST(RightAltTriggerTest, StartsOncePerFlagsAndReportsSourceFailures) {
  RightAltHookFlags flags;
  auto first = start_right_alt_trigger(flags, std::make_shared<FakeKeyboardSource>(), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(start_right_alt_trigger(flags, std::make_shared<FakeKeyboardSource>(), {}).error().code(),
            "right_alt_trigger_already_initialized");

  RightAltHookFlags other;
  EXPECT_EQ(
      start_right_alt_trigger(other, std::make_shared<FakeKeyboardSource>("right_alt_hook_create_failed"), {})
          .error()
          .code(),
      "right_alt_hook_create_failed");
}

TEST(RightAltTriggerTest, BrokenLockRefusesEnableAndDisable) {
  RightAltHookFlags flags;
  auto trigger = start_right_alt_trigger(flags, std::make_shared<FakeKeyboardSource>(), {});
  ASSERT_TRUE(trigger);
  (*trigger)->enabled().poison_for_test();
  EXPECT_EQ(enable_right_alt_trigger(**trigger).error().code(), "right_alt_state_lock_failed");
  EXPECT_EQ(disable_right_alt_trigger(**trigger).error().code(), "right_alt_state_lock_failed");
}

}  // namespace
}  // namespace tavolet::settings

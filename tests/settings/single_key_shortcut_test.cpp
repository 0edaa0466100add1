/*
 * Exercises the right-Alt shortcut at three levels: the decision taken for a single key event, the
 * dispatch of a reported press to the voice toggle, and the started trigger that joins the two.
 * The hook tests feed events through one RightAltHookFlags, which remembers held keys between
 * events, so the order of steps matters. The dispatch tests put bindings into the state of a store
 * opened in a temporary folder and watch a toggle callback and the log. The trigger tests replace
 * the keyboard with a fake observer and go through start, enable, disable and release.
 */
#include "settings/single_key_shortcut.h"

#include <gtest/gtest.h>

#include <future>

#include "core/log.h"
#include "platform/fake/fake_desktop_input.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using platform::KeyAction;
using platform::KeyEvent;
using platform::ObservedKey;
using platform::fake::FakeKeyboardObserver;
using testing::TempFolder;

// The name is printed when a step fails; all steps are compared on one source line, so the line
// number alone would not tell them apart.
struct Step {
  const char* name;
  KeyEvent event;
  HookDecision expected;
};

// The flags are passed by reference and keep what each step left in them. A second call with the
// same flags therefore continues the sequence instead of starting a new one.
void run_steps(RightAltHookFlags& flags, const std::vector<Step>& steps) {
  for (const auto& step : steps)
    EXPECT_EQ(right_alt_keyboard_hook(flags, step.event), step.expected) << step.name;
}

// A foreground of 0 stands for no foreground window, which matters only to the Escape steps.
KeyEvent key(ObservedKey which, KeyAction action, bool ctrl = false, platform::NativeWindow foreground = 0) {
  return KeyEvent{which, action, ctrl, foreground};
}
const KeyEvent kAltDown = key(ObservedKey::kRightAlt, KeyAction::kDown);
const KeyEvent kAltUp = key(ObservedKey::kRightAlt, KeyAction::kUp);
KeyEvent esc_down(bool ctrl, platform::NativeWindow foreground) {
  return key(ObservedKey::kEscape, KeyAction::kDown, ctrl, foreground);
}
KeyEvent esc_up(bool ctrl, platform::NativeWindow foreground) {
  return key(ObservedKey::kEscape, KeyAction::kUp, ctrl, foreground);
}
constexpr HookDecision kPass{};
// Reporting does not take the key: the first value stays false, so right Alt still reaches the
// system, and no key is posted in its place.
constexpr HookDecision kReport{false, true, std::nullopt};

// Only the change from up to down is reported. A held key sends further key-downs, which pass
// until a release ends the press; Ctrl being held makes no difference to that.
TEST(RightAltHookTest, ReportsTheFirstKeyDownOfEachPressOnly) {
  RightAltHookFlags flags;
  flags.right_alt_enabled = true;
  flags.dispatch_sender_set = true;
  run_steps(flags,
            {
                {"press", kAltDown, kReport},
                {"auto-repeat", kAltDown, kPass},
                {"auto-repeat with Ctrl held", key(ObservedKey::kRightAlt, KeyAction::kDown, true, 3), kPass},
                {"release", kAltUp, kPass},
                {"other key", key(ObservedKey::kOther, KeyAction::kDown, true, 3), kPass},
                {"next press", kAltDown, kReport},
            });
}

// Both conditions are needed for a report, so each is switched off in turn while the other is on.
TEST(RightAltHookTest, ReportsNothingWhileDisabledOrBeforeTheDispatcherStarts) {
  RightAltHookFlags flags;
  flags.dispatch_sender_set = true;
  run_steps(flags, {{"disabled", kAltDown, kPass}, {"disabled release", kAltUp, kPass}});
  flags.right_alt_enabled = true;
  flags.dispatch_sender_set = false;
  run_steps(flags, {{"no dispatcher", kAltDown, kPass}});
  // The press above left the key down; an enable in between starts afresh.
  flags.dispatch_sender_set = true;
  // Left at true, the next key-down would count as an auto-repeat and pass unreported.
  flags.right_alt_down = false;
  run_steps(flags, {{"after reset", kAltDown, kReport}});
}

// The posted key goes to the window that was in front at the press. Here the press finds window 7
// and the repeat and release see window 9, yet the release is posted to 7, so that window gets a
// matching down and up. The release is taken although Ctrl is already up, because the press was.
TEST(RightAltHookTest, CtrlEscapeBecomesAPlainEscapeForTheForegroundWindow) {
  RightAltHookFlags flags;
  run_steps(flags, {{"not intercepting", esc_down(true, 7), kPass},
                    {"not intercepting up", esc_up(true, 7), kPass}});
  flags.escape_intercept_active = true;
  run_steps(flags, {
                       {"Escape without Ctrl", esc_down(false, 7), kPass},
                       {"Escape without Ctrl up", esc_up(false, 7), kPass},
                   });
  // Escape without Ctrl must leave no mark, even while interception is active.
  EXPECT_FALSE(flags.escape_seen);
  run_steps(flags, {
                       {"Ctrl+Escape", esc_down(true, 7), {true, false, PostedKey{7, true}}},
                       {"repeat while held", esc_down(true, 9), {true, false, std::nullopt}},
                       {"release", esc_up(false, 9), {true, false, PostedKey{7, false}}},
                       {"release again passes", esc_up(false, 9), kPass},
                   });
  // exchange reads the mark and clears it in one step, so one Ctrl+Escape can be consumed once.
  EXPECT_TRUE(flags.escape_seen.exchange(false));
}

// With no window there is nowhere to post to, but the press is still swallowed and marked as seen.
// No target is remembered, so the release is treated as an ordinary key.
TEST(RightAltHookTest, InterceptedEscapeWithoutAForegroundWindowIsStillTaken) {
  RightAltHookFlags flags;
  flags.escape_intercept_active = true;
  run_steps(flags, {
                       {"Ctrl+Escape, no window", esc_down(true, 0), {true, false, std::nullopt}},
                       {"its release passes", esc_up(true, 0), kPass},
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
  // Changes the map in memory under its lock. The guard is a temporary that ends with the
  // statement, so a dispatch that follows can take the same lock.
  void bind(ShortcutAction action, std::string accelerator, ShortcutRegistrationStatus status) {
    (**state->bindings.lock())[action] = ShortcutBinding{std::move(accelerator), status};
  }
  // The callbacks read the fixture when they are called, so a test may change state, voice_managed
  // or toggle_answer between dispatches. An empty optional means that the voice state is not
  // there, as opposed to a toggle that ran and failed.
  RightAltDispatchTarget target() {
    return {[this] { return state; },
            [this]() -> std::optional<core::Status> {
              ++toggles;
              if (!voice_managed) return std::nullopt;
              return toggle_answer;
            }};
  }

  // Declared before state, so it is destroyed after it and the fixture lets go of the store before
  // the folder is removed.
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
    // Opens the store again for a fresh state. Otherwise the capture case would still hold the
    // conflicting voice binding of the case before it.
    SetUp();
    toggles = 0;
    bind(c.action, "AltRight", c.status);
    dispatch_right_alt_press(target());
    // The count is read straight after the call, which relies on the dispatch running the toggle
    // before it returns.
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
  // Comes after the other two failures because the bindings cannot be locked from here on, and
  // matching the binding precedes the toggle.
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
  auto keyboard = std::make_shared<FakeKeyboardObserver>();
  // Declared before the trigger, like the flags, so that both outlive it: the callback refers to
  // the promise from wherever the press is dispatched. A second set_value would throw, so the test
  // also depends on a single press getting through.
  std::promise<void> toggled;
  auto started = start_right_alt_trigger(flags, keyboard,
                                         {[this] { return state; },
                                          [&]() -> std::optional<core::Status> {
                                            toggled.set_value();
                                            return core::ok();
                                          }});
  ASSERT_TRUE(started);
  auto& trigger = **started;

  keyboard->deliver(kAltDown);
  EXPECT_EQ(trigger.reported_presses(), 0u) << "a disabled trigger reports nothing";
  keyboard->deliver(kAltUp);

  ASSERT_TRUE(enable_right_alt_trigger(trigger));
  ASSERT_TRUE(enable_right_alt_trigger(trigger)) << "enabling twice changes nothing";
  auto decision = keyboard->deliver(kAltDown);
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->swallow) << "right Alt is never taken";
  // An auto-repeat, since no release came in between; the count below therefore stays at 1.
  keyboard->deliver(kAltDown);
  EXPECT_EQ(trigger.reported_presses(), 1u);
  // The toggle may run on another thread. The 30 seconds are only an upper limit; the wait ends as
  // soon as the value is set.
  EXPECT_EQ(toggled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  ASSERT_TRUE(disable_right_alt_trigger(trigger));
  EXPECT_FALSE(flags.right_alt_enabled);
  // The key was never released after the last press, so it is disabling that cleared this flag.
  EXPECT_FALSE(flags.right_alt_down);
  // The reference called trigger must not be used after this.
  started->reset();
  EXPECT_EQ(keyboard->deliver(kAltDown), std::nullopt) << "the observer is stopped with the trigger";
}

// The code given here is expected to come back unchanged from start_right_alt_trigger.
std::shared_ptr<FakeKeyboardObserver> failing_observer() {
  auto observer = std::make_shared<FakeKeyboardObserver>();
  observer->failures().fail("start", "right_alt_hook_create_failed");
  return observer;
}

TEST(RightAltTriggerTest, StartsOncePerFlagsAndReportsSourceFailures) {
  RightAltHookFlags flags;
  auto first = start_right_alt_trigger(flags, std::make_shared<FakeKeyboardObserver>(), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(start_right_alt_trigger(flags, std::make_shared<FakeKeyboardObserver>(), {}).error().code(),
            "right_alt_trigger_already_initialized");

  // Separate flags, since the first ones would be refused as already initialized and hide the
  // observer's failure.
  RightAltHookFlags other;
  EXPECT_EQ(start_right_alt_trigger(other, failing_observer(), {}).error().code(),
            "right_alt_hook_create_failed");
}

TEST(RightAltTriggerTest, BrokenLockRefusesEnableAndDisable) {
  RightAltHookFlags flags;
  auto trigger = start_right_alt_trigger(flags, std::make_shared<FakeKeyboardObserver>(), {});
  ASSERT_TRUE(trigger);
  (*trigger)->enabled().poison_for_test();
  // Enabling and disabling both go through the poisoned lock, and both must answer with an error
  // instead of changing the trigger.
  EXPECT_EQ(enable_right_alt_trigger(**trigger).error().code(), "right_alt_state_lock_failed");
  EXPECT_EQ(disable_right_alt_trigger(**trigger).error().code(), "right_alt_state_lock_failed");
}

}  // namespace
}  // namespace tavolet::settings

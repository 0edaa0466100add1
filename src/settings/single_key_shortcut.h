// The right-Alt single-key voice trigger. The keyboard observer of the desktop reports every key event to
// right_alt_keyboard_hook, which only touches the atomic flags and never waits; each new press of right
// Alt goes to the dispatch thread, which toggles dictation when "voice_input_toggle" is bound to "AltRight"
// and registered. The same hook turns Ctrl+Escape into a plain Escape while the conversion gesture asks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "core/guarded.h"
#include "platform/desktop_input.h"

namespace tavolet::settings {

struct SettingsState;

using platform::NativeWindow;

// The values the hook shares with the rest of the process, read and written without a lock.
struct RightAltHookFlags {
  std::atomic<bool> right_alt_enabled{false};
  std::atomic<bool> right_alt_down{false};
  std::atomic<bool> dispatch_sender_set{false};
  std::atomic<bool> escape_intercept_active{false};
  std::atomic<NativeWindow> escape_target_window{0};
  std::atomic<bool> escape_seen{false};
};

// The process's flags (the conversion gesture sets escape_intercept_active and exchanges escape_seen).
RightAltHookFlags& right_alt_hook_flags();

struct PostedKey {
  NativeWindow window;
  bool down;  // key-down, else key-up (Escape either way)
  bool operator==(const PostedKey&) const = default;
};

struct HookDecision {
  bool take_away = false;     // the event does not reach the focused application
  bool report_press = false;  // one message on the dispatch channel
  std::optional<PostedKey> post;
  bool operator==(const HookDecision&) const = default;
};

// The hook's decision for one event of the desktop; constant time, no lock, no wait.
HookDecision right_alt_keyboard_hook(RightAltHookFlags& flags, const platform::KeyEvent& event);

// What the dispatch thread acts on, looked up at each press.
struct RightAltDispatchTarget {
  // The settings state, or null when it is not managed.
  std::function<std::shared_ptr<SettingsState>()> settings;
  // Toggles dictation; nullopt when the voice input state is not managed.
  std::function<std::optional<core::Status>()> toggle_voice;
};

// One press as the dispatch thread handles it.
void dispatch_right_alt_press(const RightAltDispatchTarget& target);

class RightAltShortcutState {
 public:
  RightAltShortcutState(RightAltHookFlags& flags, std::shared_ptr<platform::KeyboardObserver> source,
                        RightAltDispatchTarget target);
  // Disables the trigger, stops the source and the dispatch thread.
  ~RightAltShortcutState();
  RightAltShortcutState(const RightAltShortcutState&) = delete;
  RightAltShortcutState& operator=(const RightAltShortcutState&) = delete;

  RightAltHookFlags& flags() const { return flags_; }
  core::Guarded<bool>& enabled() { return enabled_; }
  // Presses reported so far (also those the dispatcher ignored).
  std::uint64_t reported_presses() const { return reported_.load(); }

 private:
  friend core::Result<std::shared_ptr<RightAltShortcutState>> start_right_alt_trigger(
      RightAltHookFlags&, std::shared_ptr<platform::KeyboardObserver>, RightAltDispatchTarget);
  core::Status start();
  void report();
  void dispatch_loop(std::stop_token stop);

  RightAltHookFlags& flags_;
  std::shared_ptr<platform::KeyboardObserver> source_;
  RightAltDispatchTarget target_;
  core::Guarded<bool> enabled_{"right_alt_state_lock_failed", false};
  std::mutex queue_mutex_;
  std::condition_variable_any queue_cv_;
  std::uint64_t pending_ = 0;
  std::atomic<std::uint64_t> reported_{0};
  bool source_started_ = false;
  std::jthread dispatch_thread_;
};

// Starts the dispatch thread "voice-right-alt-dispatch" and the keyboard source. A second start on the same
// flags answers "right_alt_trigger_already_initialized" and starts nothing.
core::Result<std::shared_ptr<RightAltShortcutState>> start_right_alt_trigger(
    RightAltHookFlags& flags, std::shared_ptr<platform::KeyboardObserver> source,
    RightAltDispatchTarget target);

core::Status enable_right_alt_trigger(RightAltShortcutState& state);
core::Status disable_right_alt_trigger(RightAltShortcutState& state);

}  // namespace tavolet::settings

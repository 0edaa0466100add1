/*
 * Splits the handling of a right Alt press between two threads: the keyboard observer's callback
 * works on atomic flags and bumps a counter, while a dispatch thread takes the settings lock and
 * toggles dictation. A press is reported only while the trigger is enabled and the dispatcher flag
 * is set. What it does is decided when the dispatch thread reads the bindings, so a changed
 * binding counts without restarting the trigger. The Ctrl+Escape substitution runs in the same
 * callback but never involves the dispatch thread.
 */
#include "settings/single_key_shortcut.h"

#include <system_error>

#include "core/thread_name.h"
#include "settings/log_target.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"

namespace tavolet::settings {

RightAltHookFlags& right_alt_hook_flags() {
  static RightAltHookFlags flags;
  return flags;
}

HookDecision right_alt_keyboard_hook(RightAltHookFlags& flags, const platform::KeyEvent& event) {
  using platform::KeyAction;
  using platform::ObservedKey;
  HookDecision decision;
  if (event.key == ObservedKey::kEscape) {
    if (event.action == KeyAction::kDown) {
      if (!flags.escape_intercept_active.load() || !event.ctrl_held) return decision;
      // Zero means that no substituted Escape is held, so the first key-down claims the foreground
      // window and later repeats leave that claim alone.
      if (flags.escape_target_window.load() == 0) {
        flags.escape_target_window.store(event.foreground);
        flags.escape_seen.store(true);
        if (event.foreground != 0) decision.post = PostedKey{event.foreground, true};
      }
      // Repeats while a window holds the substituted Escape are taken away too.
      decision.take_away = true;
    } else {
      // The release goes to the window that got the key-down, even if the foreground changed or
      // Ctrl was let go first. A zero here means the key-down was not substituted, so its key-up
      // passes through.
      const auto target = flags.escape_target_window.exchange(0);
      if (target != 0) {
        decision.post = PostedKey{target, false};
        decision.take_away = true;
      }
    }
    return decision;
  }
  if (event.key == ObservedKey::kRightAlt) {
    // Right Alt always reaches the application; only its first key-down per press is reported, so
    // auto-repeat toggles once.
    if (event.action == KeyAction::kDown) {
      if (flags.right_alt_enabled.load()) {
        // The exchange returns the previous state: down, down, up, down gives false, true, then
        // false again, which makes two reports.
        const bool was_down = flags.right_alt_down.exchange(true);
        decision.report_press = !was_down && flags.dispatch_sender_set.load();
      }
    } else {
      flags.right_alt_down.store(false);
    }
  }
  return decision;
}

void dispatch_right_alt_press(const RightAltDispatchTarget& target) {
  auto settings = target.settings ? target.settings() : nullptr;
  if (!settings) return;
  // The bindings lock ends with the inner block, so the voice toggle runs without holding it.
  std::optional<ShortcutAction> bound;
  {
    auto bindings = settings->bindings.lock();
    if (!bindings) {
      core::log::error(kSettingsModule)
          .kv("target", "shortcut")
          .kv("action", "match_single")
          .kv("status", "error")
          .kv("code", "state_lock_failed");
      return;
    }
    for (const auto& [action, binding] : **bindings) {
      if (binding.status == ShortcutRegistrationStatus::registered && binding.accelerator == kAltRight) {
        bound = action;
        break;
      }
    }
  }
  // An empty optional also compares unequal, so this covers both no match and a match on another
  // action.
  if (bound != ShortcutAction::voice_input_toggle) return;
  auto toggled = target.toggle_voice ? target.toggle_voice() : std::nullopt;
  if (!toggled) {
    core::log::error(kSingleKeyShortcutModule)
        .kv("target", "shortcut")
        .kv("action", "right_alt")
        .kv("status", "error")
        .kv("code", "state_not_ready");
    return;
  }
  if (!*toggled)
    core::log::error(kSingleKeyShortcutModule)
        .kv("target", "shortcut")
        .kv("action", "right_alt")
        .kv("status", "error")
        .kv("code", toggled->error());
}

RightAltShortcutState::RightAltShortcutState(RightAltHookFlags& flags,
                                             std::shared_ptr<platform::KeyboardObserver> source,
                                             RightAltDispatchTarget target)
    : flags_(flags), source_(std::move(source)), target_(std::move(target)) {}

RightAltShortcutState::~RightAltShortcutState() {
  // The order matters: the hook stops reporting, then the source whose callback captures this
  // object is stopped, and only then does the consumer thread end.
  core::ignore_error(disable_right_alt_trigger(*this), "a state going away has no one to tell");
  if (source_started_) source_->stop();
  if (dispatch_thread_.joinable()) {
    dispatch_thread_.request_stop();
    dispatch_thread_.join();
  }
}

void RightAltShortcutState::report() {
  reported_.fetch_add(1);
  {
    std::lock_guard lock(queue_mutex_);
    ++pending_;
  }
  queue_cv_.notify_one();
}

void RightAltShortcutState::dispatch_loop(std::stop_token stop) {
  core::name_current_thread("voice-right-alt-dispatch");
  while (true) {
    {
      std::unique_lock lock(queue_mutex_);
      // The wait returns false only when a stop is requested and nothing is pending, so presses
      // already counted are still dispatched before the thread exits.
      if (!queue_cv_.wait(lock, stop, [this] { return pending_ > 0; })) return;
      --pending_;
    }
    // Runs after the queue lock is released, so the hook can report further presses while a toggle
    // is in progress.
    dispatch_right_alt_press(target_);
  }
}

core::Status RightAltShortcutState::start() {
  try {
    // The consumer starts before the source. If the source then fails, source_started_ stays false
    // and the destructor only has this thread to join.
    dispatch_thread_ = std::jthread([this](std::stop_token stop) { dispatch_loop(std::move(stop)); });
  } catch (const std::system_error& error) {
    return core::fail("right_alt_dispatch_start_failed", error.what());
  }
  TRY(source_->start([this](const platform::KeyEvent& event) {
    auto decision = right_alt_keyboard_hook(flags_, event);
    if (decision.report_press) report();
    // The observer sends the substituted Escape to the window the key-down found in the foreground.
    return platform::KeyDecision{decision.take_away, decision.post.has_value()};
  }));
  source_started_ = true;
  return core::ok();
}

core::Result<std::shared_ptr<RightAltShortcutState>> start_right_alt_trigger(
    RightAltHookFlags& flags, std::shared_ptr<platform::KeyboardObserver> source,
    RightAltDispatchTarget target) {
  // Testing and claiming the flag is one atomic step, so of two concurrent starts only one gets
  // past this line.
  if (flags.dispatch_sender_set.exchange(true)) return core::fail("right_alt_trigger_already_initialized");
  auto state = std::make_shared<RightAltShortcutState>(flags, std::move(source), std::move(target));
  TRY(state->start());
  return state;
}

core::Status enable_right_alt_trigger(RightAltShortcutState& state) {
  auto enabled = TRY_OR(state.enabled().lock(), "right_alt_state_lock_failed");
  if (!*enabled) {
    // Cleared before enabling, so a stale down state cannot swallow the first press.
    state.flags().right_alt_down.store(false);
    state.flags().right_alt_enabled.store(true);
    *enabled = true;
  }
  return core::ok();
}

core::Status disable_right_alt_trigger(RightAltShortcutState& state) {
  auto enabled = TRY_OR(state.enabled().lock(), "right_alt_state_lock_failed");
  if (*enabled) {
    state.flags().right_alt_enabled.store(false);
    state.flags().right_alt_down.store(false);
    *enabled = false;
  }
  return core::ok();
}

}  // namespace tavolet::settings

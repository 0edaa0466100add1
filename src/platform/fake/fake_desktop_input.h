// Desktop input in memory: shortcuts the test presses, key events it delivers, a foreground it moves and a
// pointer it places.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/desktop_input.h"
#include "platform/fake/fake_failures.h"

namespace tavolet::platform::fake {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  core::Status parse(std::string_view accelerator) override { return failures_.call("parse", accelerator); }
  core::Status register_accelerator(std::string_view accelerator) override {
    TRY(failures_.call("register", accelerator));
    std::lock_guard lock(mutex_);
    // As the desktop's service: a combination held already is a conflict, not a second registration.
    if (!held_.insert(std::string(accelerator)).second)
      return core::fail("shortcut_grab_conflict", std::string(accelerator) + " is held already");
    return core::ok();
  }
  core::Status unregister_accelerator(std::string_view accelerator) override {
    TRY(failures_.call("unregister", accelerator));
    std::lock_guard lock(mutex_);
    held_.erase(std::string(accelerator));
    return core::ok();
  }
  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    return held_.contains(std::string(accelerator));
  }
  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // A press (and release) of a registered combination reaches the handler; others are not grabbed.
  bool press(std::string_view accelerator, ShortcutState state = ShortcutState::kPressed) {
    ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (!held_.contains(std::string(accelerator))) return false;
      handler = handler_;
    }
    if (handler) handler(accelerator, state);
    return true;
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> held_;
  ShortcutHandler handler_;
  FakeFailures failures_;
};

class FakeKeyboardObserver final : public KeyboardObserver {
 public:
  core::Status start(Callback callback) override {
    TRY(failures_.call("start"));
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return core::ok();
  }
  void stop() override {
    core::ignore_error(failures_.call("stop"), "stop() reports nothing; the call is only recorded");
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  // Delivers a key event as the desktop would; no decision when the observer is not running.
  std::optional<KeyDecision> deliver(const KeyEvent& event) {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (!callback) return std::nullopt;
    return callback(event);
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(callback_);
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  Callback callback_;
  FakeFailures failures_;
};

class FakeForegroundWatcher final : public ForegroundWatcher {
 public:
  core::Status start(Callback callback) override {
    TRY(failures_.call("start"));
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return core::ok();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  NativeWindow foreground() const override {
    std::lock_guard lock(mutex_);
    return foreground_;
  }
  NativeWindow owner(NativeWindow window) const override {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(window);
    return it == owners_.end() ? 0 : it->second;
  }
  void set_owner(NativeWindow window, NativeWindow owner) {
    std::lock_guard lock(mutex_);
    owners_[window] = owner;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(callback_);
  }
  // Another window comes to the front; the watcher reports it when running.
  void set_foreground(NativeWindow window) {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      foreground_ = window;
      callback = callback_;
    }
    if (callback) callback(window);
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  Callback callback_;
  NativeWindow foreground_ = 0;
  std::map<NativeWindow, NativeWindow> owners_;
  FakeFailures failures_;
};

class FakePointer final : public Pointer {
 public:
  core::Result<PointerState> state() const override {
    TRY(failures_.call("state"));
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::chrono::milliseconds double_click_time() const override {
    std::lock_guard lock(mutex_);
    return double_click_;
  }
  void set_state(PointerState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  void set_double_click_time(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    double_click_ = time;
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  PointerState state_;
  std::chrono::milliseconds double_click_{500};
  mutable FakeFailures failures_;
};

// The paste keystroke: a test says whether a modifier is held and what the focused application does with a
// Ctrl+V (typically, read the fake clipboard).
class FakePasteKeystroke final : public PasteKeystroke {
 public:
  core::Result<bool> modifier_held() const override {
    TRY(failures_.call("modifier_held"));
    std::lock_guard lock(mutex_);
    if (held_ && held_checks_left_ > 0 && --held_checks_left_ == 0) held_ = false;
    return held_;
  }
  core::Status send_paste() override {
    TRY(failures_.call("send_paste"));
    std::function<void()> on_paste;
    {
      std::lock_guard lock(mutex_);
      ++pastes_;
      on_paste = on_paste_;
    }
    if (on_paste) on_paste();
    return core::ok();
  }
  void set_modifier_held(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    held_checks_left_ = 0;
  }
  // A modifier held for the next `checks` looks, then let go, as a person lets go of the shortcut.
  void hold_modifier_for_checks(int checks) {
    std::lock_guard lock(mutex_);
    held_ = checks > 0;
    held_checks_left_ = checks;
  }
  int modifier_checks_left() const {
    std::lock_guard lock(mutex_);
    return held_checks_left_;
  }
  void on_paste(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    on_paste_ = std::move(handler);
  }
  int pastes() const {
    std::lock_guard lock(mutex_);
    return pastes_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  mutable bool held_ = false;
  mutable int held_checks_left_ = 0;
  int pastes_ = 0;
  std::function<void()> on_paste_;
  mutable FakeFailures failures_;
};

}  // namespace tavolet::platform::fake

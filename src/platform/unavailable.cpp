/*
 * Implements the platform's facility interfaces with objects that do no work and answer at once
 * with a fixed result. The classes stay private to this source file; callers reach them only
 * through the factory functions, each of which makes a new object and returns it as a shared
 * pointer to its interface. Where a factory takes an error, the object keeps it and copies it into
 * the failures that have no fixed code of their own. Nothing changes after construction, so calls
 * may come in any order and a repeated call gets the same answer.
 */
#include "platform/unavailable.h"

namespace tavolet::platform {
namespace {

class UnavailableGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableGlobalShortcuts(core::Error why) : why_(std::move(why)) {}
  core::Status parse(std::string_view) override { return core::fail(why_); }
  core::Status register_accelerator(std::string_view) override { return core::fail(why_); }
  core::Status unregister_accelerator(std::string_view) override { return core::ok(); }
  bool is_registered(std::string_view) const override { return false; }
  // The handler is not kept: no registration succeeds here, so there is never a shortcut to report
  // to it.
  void set_handler(ShortcutHandler) override {}

 private:
  core::Error why_;
};

class UnavailableKeyboardObserver final : public KeyboardObserver {
 public:
  explicit UnavailableKeyboardObserver(core::Error why) : why_(std::move(why)) {}
  core::Status start(Callback) override { return core::fail(why_); }
  // Has nothing to undo, since start never succeeds; it may come before start or more than once.
  void stop() override {}

 private:
  core::Error why_;
};

class UnavailableForegroundWatcher final : public ForegroundWatcher {
 public:
  explicit UnavailableForegroundWatcher(core::Error why) : why_(std::move(why)) {}
  core::Status start(Callback) override { return core::fail(why_); }
  void stop() override {}
  NativeWindow foreground() const override { return 0; }
  // Zero for whatever handle is passed, so a walk up a chain of owners ends at its first step.
  NativeWindow owner(NativeWindow) const override { return 0; }

 private:
  core::Error why_;
};

class UnavailableWindowProbe final : public WindowProbe {
 public:
  // The braces take the report's member defaults, so a field added there with a nonzero default
  // would show up in this answer too.
  WindowProbeReport probe(NativeWindow) const override { return {}; }
};

class UnavailableAutostart final : public Autostart {
 public:
  core::Status configure(std::span<const std::string>) override { return core::ok(); }
  // A failure rather than false, which would claim that the entry was looked up and found to be
  // off.
  core::Result<bool> is_enabled() const override { return core::fail("autostart_unavailable"); }
  core::Status set_enabled(bool) override { return core::fail("autostart_unavailable"); }
};

class UnavailableCredentialProtection final : public CredentialProtection {
 public:
  core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t>,
                                                  std::span<const std::uint8_t>) override {
    // The input is never handed back unchanged, as a caller would then store plain bytes as if
    // they were protected.
    return core::fail("credential_encrypt_failed");
  }
  core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t>,
                                                    std::span<const std::uint8_t>) override {
    return core::fail("credential_decrypt_failed");
  }
  std::size_t blob_overhead() const override { return 0; }
};

}  // namespace

std::shared_ptr<GlobalShortcuts> unavailable_global_shortcuts(core::Error why) {
  return std::make_shared<UnavailableGlobalShortcuts>(std::move(why));
}
std::shared_ptr<KeyboardObserver> unavailable_keyboard_observer(core::Error why) {
  return std::make_shared<UnavailableKeyboardObserver>(std::move(why));
}
std::shared_ptr<ForegroundWatcher> unavailable_foreground_watcher(core::Error why) {
  return std::make_shared<UnavailableForegroundWatcher>(std::move(why));
}
std::shared_ptr<WindowProbe> unavailable_window_probe() {
  return std::make_shared<UnavailableWindowProbe>();
}
std::shared_ptr<FocusProbe> unavailable_focus_probe() {
  // Local to the function, so the next factory can use the same name for its own type without a
  // clash.
  struct Unavailable final : FocusProbe {
    core::Result<FocusedControl> focused_control() const override {
      return core::fail("voice_target_not_available");
    }
  };
  return std::make_shared<Unavailable>();
}
std::shared_ptr<PasteKeystroke> unavailable_paste_keystroke() {
  struct Unavailable final : PasteKeystroke {
    // A successful false, not a failure: a caller that checks the modifiers first goes on and
    // meets the error in send_paste.
    core::Result<bool> modifier_held() const override { return false; }
    core::Status send_paste() override { return core::fail("paste_input_failed"); }
  };
  return std::make_shared<Unavailable>();
}
std::shared_ptr<Autostart> unavailable_autostart() {
  return std::make_shared<UnavailableAutostart>();
}
std::shared_ptr<CredentialProtection> unavailable_credential_protection() {
  return std::make_shared<UnavailableCredentialProtection>();
}

namespace {
// Leaves recycle and prepare_grabs to the base class, which drops the buffer and builds nothing.
class UnavailableScreenCapture final : public ScreenCapture {
 public:
  explicit UnavailableScreenCapture(core::Error why) : why_(std::move(why)) {}
  core::Result<std::vector<ScreenMonitor>> list_monitors() override {
    return core::fail("monitor_enumeration_failed");
  }
  core::Result<ScreenImage> grab_direct(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    return core::fail(why_);
  }
  core::Result<ScreenImage> grab_fallback(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {
    return core::fail(why_);
  }
  core::Result<std::vector<ScreenWindow>> list_windows() override {
    return core::fail("window_enumeration_failed");
  }
  core::Status flush() override { return core::fail(why_); }
  // Fails instead of answering nullopt, which would mean that the lookup worked and no window
  // holds the point.
  core::Result<std::optional<PointedWindow>> window_at(std::int32_t, std::int32_t) override {
    return core::fail("window_lookup_failed");
  }
  bool activate_window(std::uint64_t) override { return false; }
  core::Status scroll_wheel(std::int32_t, std::int32_t, std::int32_t) override {
    return core::fail("scroll_input_failed");
  }

 private:
  core::Error why_;
};
}  // namespace

std::shared_ptr<ScreenCapture> unavailable_screen_capture(core::Error why) {
  return std::make_shared<UnavailableScreenCapture>(std::move(why));
}

}  // namespace tavolet::platform

// A keyboard source that the test drives: each delivered event runs the hook as the desktop source would.
#pragma once

#include <optional>
#include <string>

#include "settings/single_key_shortcut.h"

namespace tavolet::settings::testing {

class FakeKeyboardSource final : public KeyboardHookSource {
 public:
  explicit FakeKeyboardSource(std::optional<std::string> start_error = std::nullopt)
      : start_error_(std::move(start_error)) {}
  core::Status start(Hook hook) override {
    if (start_error_) return core::fail(*start_error_);
    hook_ = std::move(hook);
    return core::ok();
  }
  void stop() override {
    hook_ = nullptr;
    stopped = true;
  }
  HookDecision deliver(HookKey key, HookKeyAction action, HookEnvironment env = {}) {
    return hook_ ? hook_({key, action}, env) : HookDecision{};
  }
  bool stopped = false;

 private:
  std::optional<std::string> start_error_;
  Hook hook_;
};

}  // namespace tavolet::settings::testing

// A global shortcut service in memory that logs every call: holds the registered combinations, refuses the
// ones a test names, and treats a second registration of a held combination as done unless told otherwise.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/desktop_input.h"

namespace tavolet::settings::testing {

class FakeShortcutService final : public platform::GlobalShortcuts {
 public:
  core::Status parse(std::string_view accelerator) override {
    if (unparsable.contains(std::string(accelerator))) return core::fail("unknown key");
    return core::ok();
  }
  core::Status register_accelerator(std::string_view accelerator) override {
    const std::string text(accelerator);
    calls.push_back("register " + text);
    if (refuse_register.contains(text)) return core::fail("grab refused: " + text);
    if (refuse_held && held.contains(text)) return core::fail("already grabbed: " + text);
    held.insert(text);
    return core::ok();
  }
  core::Status unregister_accelerator(std::string_view accelerator) override {
    const std::string text(accelerator);
    calls.push_back("unregister " + text);
    if (refuse_unregister.contains(text)) return core::fail("ungrab refused: " + text);
    held.erase(text);
    return core::ok();
  }

  bool is_registered(std::string_view accelerator) const override {
    return held.contains(std::string(accelerator));
  }
  void set_handler(platform::ShortcutHandler) override {}

  std::set<std::string> held;
  std::set<std::string> refuse_register;
  std::set<std::string> refuse_unregister;
  std::set<std::string> unparsable;
  // A service that refuses to register a combination it already holds.
  bool refuse_held = false;
  std::vector<std::string> calls;
};

}  // namespace tavolet::settings::testing

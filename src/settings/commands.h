// The settings commands of the workbench: appearance and capture settings, the shortcut bindings with their
// recording, and the local usage summary.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "settings/global_shortcut_service.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::settings {

// What these commands need of the desktop and of neighbouring subsystems; start-up manages one.
struct SettingsDesktop {
  std::shared_ptr<GlobalShortcutService> shortcuts;
  // Whether the workbench window exists, has the keyboard focus and shows the settings page:
  // "settings_focus_required", "settings_page_required", the page read's code or the shell's text.
  std::function<core::Status()> check_settings_focus;
  // Puts a text on the clipboard: "clipboard_busy" or "clipboard_write_failed". Blocks while it retries.
  std::function<core::Status(const std::string&)> write_clipboard_text;
};

core::Status register_settings_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::settings

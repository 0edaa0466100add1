// The module paths of this subsystem's log records; the messages are composed key:value texts.
#pragma once

#include <string_view>

#include "core/log.h"

namespace tavolet::settings {

using LogLevel = core::log::Level;

inline constexpr std::string_view kRootModule = "tavolet_lib";
inline constexpr std::string_view kSettingsModule = "tavolet_lib::settings";
inline constexpr std::string_view kSingleKeyShortcutModule = "tavolet_lib::single_key_shortcut";
inline constexpr std::string_view kTrialLedgerModule = "tavolet_lib::trial_ledger";

inline void log_module(LogLevel level, std::string_view module, std::string_view message) {
  core::log::write(level, core::log::Target(module), message);
}
inline void log_settings(LogLevel level, std::string_view message) {
  log_module(level, kSettingsModule, message);
}

}  // namespace tavolet::settings

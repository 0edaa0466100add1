// The module paths of this subsystem's log records.
#pragma once

#include <string_view>

#include "core/log.h"

namespace tavolet::settings {

inline constexpr std::string_view kRootModule = "tavolet_lib";
inline constexpr std::string_view kSettingsModule = "tavolet_lib::settings";
inline constexpr std::string_view kSingleKeyShortcutModule = "tavolet_lib::single_key_shortcut";
inline constexpr std::string_view kTrialLedgerModule = "tavolet_lib::trial_ledger";

}  // namespace tavolet::settings

/*
 * Registers the commands of each subsystem with one registry, by calling their registration
 * functions in a fixed sequence and stopping at the first that fails.
 */
#include "app/commands.h"

#include "account/commands.h"
#include "ai/commands.h"
#include "ai/quick_ai_commands.h"
#include "capture/commands.h"
#include "community/commands.h"
#include "conversion/commands.h"
#include "health/commands.h"
#include "meeting/commands.h"
#include "navigation/snapshot_command.h"
#include "ocr/commands.h"
#include "settings/commands.h"
#include "shell/command_registry.h"
#include "surfaces/commands.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"
#include "tools/commands.h"
#include "tools/tool_icon_command.h"
#include "translation/commands.h"
#include "updater/updater.h"
#include "voice/commands.h"
#include "voice/dictation.h"

namespace tavolet::app {

// TRY hands the first error straight back to the caller. Subsystems further down are then not
// registered, while those above have already run and nothing here takes them back. After an error
// the registry is therefore only partly filled and should not be used as if it were complete. A
// new line needs the same TRY, otherwise its failure would not reach the caller.
core::Status register_commands(shell::CommandRegistry& registry) {
  TRY(settings::register_settings_commands(registry));
  TRY(surfaces::register_surfaces_commands(registry));
  TRY(surfaces::register_workbench_commands(registry));
  TRY(surfaces::register_app_commands(registry));
  TRY(account::register_account_commands(registry));
  TRY(ai::register_ai_commands(registry));
  TRY(ai::register_quick_ai_commands(registry));
  TRY(health::register_health_commands(registry));
  TRY(voice::register_voice_commands(registry));
  TRY(capture::register_capture_commands(registry));
  TRY(voice::register_dictation_commands(registry));
  TRY(ocr::register_ocr_commands(registry));
  TRY(translation::register_local_translation_commands(registry));
  TRY(tools::register_tool_icon_commands(registry));
  TRY(tools::register_tool_commands(registry));
  TRY(conversion::register_conversion_commands(registry));
  TRY(navigation::register_navigation_commands(registry));
  TRY(updater::register_updater_commands(registry));
  TRY(meeting::register_meeting_commands(registry));
  TRY(community::register_community_commands(registry));
  // Reached only when each call above has succeeded.
  return core::ok();
}

}  // namespace tavolet::app

// The health subsystem's commands and start-up steps. The workbench's health page reads and changes the
// state through get_health_status, save_health_settings, control_health_focus and configure_health_timer;
// the reminder window through get_health_reminder, health_reminder_ready and dismiss_health_reminder.
// Adding a command also means: its line in shell/command_table.cpp, its permission set and label check in
// shell/permission_sets.cpp, and its call in web/src/health/api.ts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "health/health_store.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::health {

enum class FocusAction { start, pause, reset };

// The page's view of the state, answered by all four workbench commands.
nlohmann::json health_status_json(const HealthRuntime& runtime);

core::Result<nlohmann::json> get_health_status(HealthState& state);
core::Result<nlohmann::json> save_health_settings(shell::AppContext& app, HealthState& state,
                                                  const HealthSettings& settings);
core::Result<nlohmann::json> control_health_focus(shell::AppContext& app, HealthState& state,
                                                  FocusAction action, std::optional<TimerMode> mode);
core::Result<nlohmann::json> configure_health_timer(shell::AppContext& app, HealthState& state,
                                                    const std::string& title, std::uint32_t minutes);

core::Status register_health_commands(shell::CommandRegistry& registry);

// Opens the health store and registers both health states at their step, then starts the timer and hands
// the reminder window's close to this subsystem.
void add_health_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::health

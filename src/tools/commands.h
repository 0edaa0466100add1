// The launcher's workbench commands (the tool list, launching, favourites, selection, onboarding and
// relinking) and its desktop state at start-up.
#pragma once

#include <memory>

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell
namespace tavolet::platform {
class ProgramWindows;
class ProgramStarter;
}  // namespace tavolet::platform

namespace tavolet::tools {

inline constexpr std::string_view kRelinkDialogTitlePrefix = "选择 ";
inline constexpr std::string_view kRelinkDialogTitleSuffix = " 可执行文件";

core::Status register_tool_commands(shell::CommandRegistry& registry);

// Manages LauncherDesktopState once the launcher store is registered, and the dialog relinking asks with.
void add_launcher_startup_step(shell::StartupHooks& hooks, std::shared_ptr<platform::ProgramWindows> windows,
                               std::shared_ptr<platform::ProgramStarter> starter);

}  // namespace tavolet::tools

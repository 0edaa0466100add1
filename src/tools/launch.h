// Launching a tool by its id: the id resolved to an address (opened with the desktop's default handler) or
// a program (its running window brought to the front, else started), the usage event, the tool's recency
// in the namespace, and the workbench hidden afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"
#include "core/guarded.h"
#include "desktop_programs/desktop_detection.h"
#include "platform/program_windows.h"
#include "tools/desktop_checks.h"

namespace SQLite {
class Database;
}
namespace tavolet::core {
class Clock;
}
namespace tavolet::platform {
class Opener;
}
namespace tavolet::navigation {
struct NavigationState;
}
namespace tavolet::account {
class ClientAccountState;
}

namespace tavolet::desktop_programs {
struct ToolState;
}

namespace tavolet::tools {

inline constexpr std::string_view kAppLaunchFailed = "app_launch_failed";
inline constexpr std::string_view kAppNotInstalled = "app_not_installed";

// The launcher's hold on the desktop: the rules of desktop detection, other programs' windows, the start of
// a program, and the sessions of the programs it started (a script runs as its interpreter, so the windows
// of the session it was started in count as its own).
struct LauncherDesktopState {
  LauncherDesktopState(DesktopToolChecks checks, std::shared_ptr<platform::ProgramWindows> windows,
                       std::shared_ptr<platform::ProgramStarter> starter, std::int64_t own_pid);
  DesktopToolChecks checks;
  std::shared_ptr<platform::ProgramWindows> windows;
  std::shared_ptr<platform::ProgramStarter> starter;
  std::int64_t own_pid;
  core::Guarded<std::map<std::string, std::vector<std::int64_t>>> started_sessions;
};

struct WebAddress {
  std::string address;
  bool operator==(const WebAddress&) const = default;
};
struct Executable {
  std::string path;
  bool operator==(const Executable&) const = default;
};
using LaunchTarget = std::variant<WebAddress, Executable>;

struct LaunchSources {
  desktop_programs::ToolState& tools;
  navigation::NavigationState& navigation;
  const DesktopToolChecks& checks;
  std::string defaults_origin;
};

core::Result<LaunchTarget> resolve_launch_target(const LaunchSources& sources,
                                                 const account::AccountIdentity& identity,
                                                 const std::string& tool_id);

// The canonical path in full lower case; none when the path cannot be canonicalised.
std::optional<std::string> executable_match_key(const std::filesystem::path& path);

// The window to bring forward for the key: not a tool or owned window, at least 120 x 80 restored, not ours,
// of the program (or of a session it was started in); the foreground, then the visible, then the largest
// wins; the first of equals stays.
std::optional<platform::ProgramWindow> best_app_window(const std::vector<platform::ProgramWindow>& windows,
                                                       const std::string& key,
                                                       const std::vector<std::int64_t>& sessions,
                                                       std::int64_t own_pid);

core::Status launch_desktop_app(LauncherDesktopState& desktop, const std::string& path);

core::Status record_tool_launch(SQLite::Database& db, std::string_view namespace_name, std::string_view tool_id,
                                std::int64_t time_ms);

struct LaunchRequest {
  LaunchSources sources;
  account::ClientAccountState& account;
  LauncherDesktopState& desktop;
  platform::Opener& opener;
  const core::Clock& clock;
  // The usage ledger's "tool_launched" with its outcome and duration.
  std::function<void(bool success, std::uint64_t duration_ms)> record_event;
  // Hides the workbench when it exists.
  std::function<core::Status()> hide_workbench;
};

core::Status launch_tool(const LaunchRequest& request, const std::string& tool_id, bool market);

}  // namespace tavolet::tools

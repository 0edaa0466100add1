// Desktop discovery: the programs of the application menu and the desktop offered as candidates for the
// catalogue's desktop applications. On Linux the Start Menu and desktop shortcuts are desktop entries: the
// applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS (five levels deep) and the user-dirs desktop
// folder (top level). An entry is a candidate when it is of Type=Application, neither Hidden nor NoDisplay
// nor run in a terminal (the console programs that Windows' GUI check leaves out), named by Name[zh_CN],
// Name[zh] or Name, and its Exec's program, found on PATH, is a program. Of two entries of one program the
// one whose Exec takes only field codes wins: a launch passes no argument, so it is the one that starts as
// listed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"
#include "desktop_programs/builtin_tools.h"
#include "platform/desktop_entries.h"

namespace SQLite {
class Database;
}
namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::desktop_programs {
struct ToolState;
}
namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kDiscoveryModule = "navigation::discovery";
inline constexpr std::string_view kDesktopDiscoveryFailed = "desktop_discovery_failed";
inline constexpr std::string_view kDesktopDiscoveryBusy = "desktop_discovery_busy";

struct DesktopCandidate {
  std::string id;  // a version 4 UUID made for this run
  std::string name;
  bool added = false;
  bool operator==(const DesktopCandidate&) const = default;
};
// {"id","name","added"}.
nlohmann::ordered_json desktop_candidates_json(const std::vector<DesktopCandidate>& candidates);

struct ShortcutScan {
  std::vector<DesktopCandidate> candidates;        // by lower-cased name
  std::map<std::string, std::string> executables;  // candidate id -> canonical program path
};

struct DesktopCandidateSet {
  account::AccountIdentity identity;
  std::map<std::string, std::string> executables;
};

struct ScanLimits {
  std::chrono::milliseconds budget{5000};
  std::size_t max_entries = 1500;
  std::size_t max_candidates = 500;
  std::size_t max_name = 80;
};

using ShortcutScanner = std::function<core::Result<ShortcutScan>()>;

// The scan over the given folders; `path_variable` none: the process's PATH.
core::Result<ShortcutScan> scan_start_menu_shortcuts(
    const std::vector<platform::DesktopEntryRoot>& roots,
    std::optional<std::string_view> path_variable = std::nullopt, const ScanLimits& limits = {});
// Over the desktop's own folders.
core::Result<ShortcutScan> scan_start_menu_shortcuts();

// The program an entry starts, canonical; none when it is no program.
std::optional<std::string> resolve_shortcut_executable(const platform::DesktopEntry& entry);

struct BuiltinDesktopTool {
  std::string_view id;
  const desktop_programs::DesktopToolSpec* spec = nullptr;
};
std::vector<BuiltinDesktopTool> builtin_desktop_tools();
// Links each tool without a matching saved program to the first scanned program that matches it; the count.
core::Result<std::size_t> bind_builtin_tools_from_shortcuts(
    SQLite::Database& db, std::span<const BuiltinDesktopTool> tools,
    const std::map<std::string, std::string>& executables, std::int64_t now_ms);

// Under the account's generation lock, after checking the identity once more; the old set stays on failure.
core::Status store_desktop_candidates(NavigationState& navigation, account::ClientAccountState& account,
                                      const account::AccountIdentity& captured,
                                      std::map<std::string, std::string> executables);
std::optional<std::string> find_candidate_executable(const DesktopCandidateSet& set, std::string_view id);

struct DiscoveryContext {
  NavigationState& navigation;
  desktop_programs::ToolState& tools;
  account::ClientAccountState& account;
  ShortcutScanner scan;  // empty: scan_start_menu_shortcuts()
};
core::Result<std::vector<DesktopCandidate>> run_desktop_discovery(const DiscoveryContext& context,
                                                                  std::uint64_t generation);
// The command's body after its window check: the run, with a run that throws answered as a failed discovery.
core::Result<nlohmann::json> list_desktop_app_candidates(const DiscoveryContext& context,
                                                         std::uint64_t generation);

core::Status register_desktop_discovery_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation

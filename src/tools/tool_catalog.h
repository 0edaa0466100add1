// The launcher's one flat list of tools for a namespace: the built-in programs, the browsers found on the
// machine, the catalogue's desktop applications, its entries and the default catalogue's, each marked with
// the namespace's favourites, selection and recency; and the worker of "list_tools" that runs the detection
// pass (at most one in the process, at most once a minute) before building it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"
#include "tools/desktop_checks.h"

namespace SQLite {
class Database;
}
namespace tavolet::core {
class Clock;
}
namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::navigation {
struct NavigationState;
}

namespace tavolet::tools {

inline constexpr std::string_view kToolCatalogWorkerFailed = "tool_catalog_worker_failed";
inline constexpr std::chrono::seconds kDetectionInterval{60};

struct LauncherTool {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> keywords;
  std::string category;
  std::string kind;  // "web" or "app"
  bool available = false;
  bool favorite = false;
  std::optional<std::uint64_t> recent_rank;
  bool custom = false;
  bool selected = false;
  bool relinkable = false;
  std::string status;  // "web", "installed", "missing_path", "not_installed"
  std::optional<std::string> detection_source;  // "linked" or "system"
  std::optional<std::string> icon_host;
  bool operator==(const LauncherTool&) const = default;
};

// The page's record: fifteen keys in their order, "iconHost" only when there is one.
nlohmann::ordered_json launcher_tool_json(const LauncherTool& tool);

struct ToolPreference {
  std::string tool_id;
  bool favorite = false;
  std::optional<std::int64_t> last_launched_at;
  bool selected = false;
  bool operator==(const ToolPreference&) const = default;
};

// Latest launch first, never-launched last, then by id; "navigation_storage_failed". Caller holds the lock.
core::Result<std::vector<ToolPreference>> load_navigation_preferences(SQLite::Database& db,
                                                                      std::string_view namespace_name);

// The host of a plain https address (no credentials, no explicit port); none for anything else.
std::optional<std::string> icon_host_for_url(std::string_view url);

struct CatalogSources {
  desktop_programs::ToolState& tools;
  navigation::NavigationState& navigation;
  const DesktopToolChecks& checks;
  std::string defaults_origin;  // the service origin whose cached default catalogue is read
};

core::Result<std::vector<LauncherTool>> build_tool_catalog(const CatalogSources& sources,
                                                           const account::AccountIdentity& identity,
                                                           bool detect);

struct CatalogWorkerRequest {
  CatalogSources sources;
  account::ClientAccountState& account;
  const core::Clock& clock;
  bool cache_only = false;
};

// Runs the detection pass when it is due and no other pass runs; true when this call ran it.
bool run_detection_pass_if_due(const CatalogWorkerRequest& request);

core::Result<std::vector<LauncherTool>> run_tool_catalog_worker(const CatalogWorkerRequest& request);

}  // namespace tavolet::tools

// The user's relation to each tool outside launching: favourite, chosen ("selected") and the first-run
// choice of tools, per account namespace. The list reads selection from the catalogue's preferences, so
// every write of a choice lands there; a guest's choice is also kept in the launcher's own tables, which
// say whether onboarding was completed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "navigation/store.h"
#include "tools/launch.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::tools {

inline constexpr std::string_view kSelectionChangedEvent = "launcher-tools-selection-changed";
inline constexpr std::string_view kToolSelectionNotAllowed = "tool_selection_not_allowed";
inline constexpr std::string_view kAtLeastThreeTools = "at_least_three_tools_required";

// The 27 built-in ids and every detected browser's id; "browser_cache_failed". Caller holds the lock.
core::Result<std::set<std::string>> load_onboarding_tool_ids(SQLite::Database& db);

core::Status store_tool_selected(SQLite::Database& db, std::string_view namespace_name, std::string_view tool_id,
                                 bool selected);

// The guest's choice in one transaction: the launcher's tables and the guest namespace's selection of every
// onboarding tool. "at_least_three_tools_required", "tool_not_found", "storage_error" (nothing changed).
core::Status save_launcher_onboarding(SQLite::Database& launcher_db, const std::vector<std::string>& tool_ids);

struct PreferenceRequest {
  LaunchSources sources;
  account::ClientAccountState& account;
  // Emits to the workbench; an error is logged, never answered.
  std::function<core::Status(std::string_view event, const nlohmann::json& payload)> emit_to_workbench;
};

core::Status set_tool_favorite(const PreferenceRequest& request, const std::string& tool_id, bool favorite,
                               std::optional<std::uint64_t> generation);
core::Status set_tool_selected(const PreferenceRequest& request, const std::string& tool_id, bool selected);
core::Result<navigation::LauncherOnboardingState> get_launcher_onboarding_state(const PreferenceRequest& request);
core::Status complete_launcher_onboarding(const PreferenceRequest& request,
                                          const std::vector<std::string>& tool_ids);

}  // namespace tavolet::tools

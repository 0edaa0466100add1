// The catalogue store: the one connection of the catalogue to "launcher.sqlite3" and three shared values,
// each behind its own lock; the schema of every catalogue table; and the one-time move of the launcher's
// older data (selected built-in web tools, custom tools, favourites, recent launches) into the guest
// namespace.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"

namespace SQLite {
class Database;
}

namespace tavolet::navigation {

inline constexpr std::string_view kNavigationModule = "navigation";
inline constexpr std::string_view kNavigationStoreModule = "navigation::store";
inline constexpr std::string_view kNavigationStorageFailed = "navigation_storage_failed";
inline constexpr std::string_view kNavigationStorageCorrupt = "navigation_storage_corrupt";
inline constexpr std::string_view kNavigationStoreOpenFailed = "navigation_store_open_failed";
inline constexpr std::string_view kNavigationStoreInitFailed = "navigation_store_init_failed";
inline constexpr std::string_view kLauncherStorageError = "storage_error";
inline constexpr std::string_view kGuestNamespace = "guest";

// The ten statements, each after a line break.
extern const char* const kNavigationSchema;

// Filled by desktop discovery and by the market command; declared here so that the state can hold them.
struct DesktopCandidateSet;
struct MarketEntry;

struct NavigationState {
  explicit NavigationState(std::unique_ptr<SQLite::Database> db);
  ~NavigationState();
  NavigationState(const NavigationState&) = delete;
  NavigationState& operator=(const NavigationState&) = delete;

  // The last desktop discovery's candidates; none before the first.
  core::Guarded<std::shared_ptr<const DesktopCandidateSet>> desktop_candidates;
  core::Guarded<std::unique_ptr<SQLite::Database>> store;
  // Market entry id -> the entry of the last market answer.
  core::Guarded<std::map<std::string, std::shared_ptr<const MarketEntry>>> market_entries;
  // When the launcher's last detection pass started.
  core::Guarded<std::optional<std::chrono::steady_clock::time_point>> last_tool_detection;
};

struct LauncherOnboardingState {
  bool completed = false;
  std::vector<std::string> selected_tool_ids;  // ascending
  bool operator==(const LauncherOnboardingState&) const = default;
};
// {"completed", "selectedToolIds"}.
nlohmann::ordered_json launcher_onboarding_state_json(const LauncherOnboardingState& state);

// Schema, position columns and the guest migration; a failure leaves the file as it was after the schema
// batch and answers its code, so the next start tries again.
core::Result<std::shared_ptr<NavigationState>> open_navigation_store(const std::filesystem::path& path);

// "storage_error" on any failure. The caller holds a connection to the file.
core::Result<LauncherOnboardingState> load_launcher_onboarding_state(SQLite::Database& db);

// The database's own text is dropped: the page only learns that storage failed.
core::Error navigation_storage_error(const std::exception& error);

core::Result<bool> navigation_table_exists(SQLite::Database& db, std::string_view name);
core::Result<bool> guest_migration_completed(SQLite::Database& db);

// The name of a guest entry stored with exactly this canonical address (and, for the second, another id).
core::Result<std::optional<std::string>> find_guest_entry_name_by_url(SQLite::Database& db,
                                                                      std::string_view url);
core::Result<std::optional<std::string>> find_other_guest_entry_name_by_url(SQLite::Database& db,
                                                                            std::string_view url,
                                                                            std::string_view entry_id);

}  // namespace tavolet::navigation

// The catalogue's desktop applications: programs the user added by path, from the file dialog or from the
// candidates of the last discovery, kept per namespace in this database only. One command adds, renames or
// recategorises, relinks and deletes them; every change is announced to every window.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_identity.h"
#include "core/error.h"

namespace SQLite {
class Database;
}
namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::desktop_programs {
struct ToolState;
}
namespace tavolet::platform {
class SaveFileDialog;
class UiThread;
}  // namespace tavolet::platform
namespace tavolet::shell {
class CommandRegistry;
class EventSink;
}  // namespace tavolet::shell

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kDesktopModule = "navigation::desktop";
inline constexpr std::string_view kDesktopInvalidFields = "desktop_invalid_fields";
inline constexpr std::string_view kDesktopCandidateExpired = "desktop_candidate_expired";
inline constexpr std::string_view kDesktopAlreadyAdded = "desktop_already_added";
inline constexpr std::string_view kDesktopLimitReached = "desktop_limit_reached";
inline constexpr std::size_t kMaxDesktopApps = 100;
inline constexpr std::size_t kMaxDesktopPathBytes = 32768;
inline constexpr std::string_view kDesktopDialogTitle = "选择本机程序";
inline constexpr std::string_view kDesktopDialogFilter = "程序";

enum class DesktopNavigationAction { add, edit, relink, del };
std::optional<DesktopNavigationAction> parse_desktop_action(std::string_view text);
// "Add", "Edit", "Relink", "Delete".
std::string_view desktop_action_log_name(DesktopNavigationAction action);

struct DesktopNavigationRequest {
  std::string action;
  std::optional<std::string> tool_id;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> path;
  std::optional<std::string> candidate_id;
  std::uint64_t generation = 0;
};

struct DesktopAppsContext {
  NavigationState& navigation;
  desktop_programs::ToolState& tools;
  account::ClientAccountState& account;
  shell::EventSink& events;
  platform::UiThread& ui;
  std::shared_ptr<platform::SaveFileDialog> dialog;
  std::string_view window_label;
};

// The application's id, or null when the user closed the dialog without a file.
core::Result<nlohmann::json> manage_desktop_navigation(const DesktopAppsContext& context,
                                                       const DesktopNavigationRequest& request);

// Trimmed; 1..limit characters, no control character; else "desktop_invalid_fields".
core::Result<std::string> clean_desktop_text(const std::optional<std::string>& text, std::size_t limit);

core::Result<bool> desktop_app_exists(SQLite::Database& db, std::string_view namespace_name,
                                      std::string_view id);

struct DesktopAppChange {
  DesktopNavigationAction action = DesktopNavigationAction::add;
  std::string id;  // for add: made inside when empty
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> executable_path;
};
// The one transaction of a change; answers the id.
core::Result<std::string> apply_desktop_app_change(SQLite::Database& db, std::string_view namespace_name,
                                                   const DesktopAppChange& change);

core::Status register_desktop_apps_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation

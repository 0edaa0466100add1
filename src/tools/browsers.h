// The web browsers of this machine as launcher tools. On Linux the registered browsers are the desktop
// entries that handle both x-scheme-handler/http and x-scheme-handler/https, the user's folder first (the
// registry's StartMenuInternet and RegisteredApplications); menu candidates that are known browsers come
// after them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace SQLite {
class Database;
}

namespace tavolet::tools {

inline constexpr std::string_view kBrowserRegistryUnavailable = "browser_registry_unavailable";
inline constexpr std::size_t kMaxSavedBrowsers = 128;
inline constexpr std::size_t kMaxBrowserName = 80;

struct DetectedBrowser {
  std::string id;               // "browser:" + SHA-256 hex of the lower-cased canonical path
  std::string name;             // at most 80 characters
  std::string executable_path;  // canonical
  bool operator==(const DetectedBrowser&) const = default;
};

// The display name of a known browser program by its file name (ASCII case ignored); none else.
std::optional<std::string_view> known_browser_name(std::string_view executable_path);
// Programs that are never browsers, whatever registers them (openers, wrappers, installers).
bool is_excluded_browser_program(std::string_view file_name);
// "browser:" + lower-case hex SHA-256 of the path lower-cased (full Unicode).
std::string browser_id_for_path(std::string_view canonical_path);
// The program of an open command: a quoted first word, or the command's first word; none when it holds
// control characters, quotes or "%" in the program part.
std::optional<std::string> executable_from_command_line(std::string_view command);
// A browser record for a program with a display name (the table's name when the given one is unusable).
std::optional<DetectedBrowser> browser_candidate_from_path(std::string_view display_name,
                                                           std::string_view executable_path);

// The registered browsers of the entry folders, in order; "browser_registry_unavailable" when an existing
// folder cannot be listed. `roots` none: the desktop's own folders.
core::Result<std::vector<DetectedBrowser>> enumerate_registered_browsers(
    std::optional<std::vector<std::filesystem::path>> roots = std::nullopt,
    std::optional<std::string_view> path_variable = std::nullopt);

// Menu candidates (id, display name) and their programs by candidate id: the known browsers among them.
struct BrowserCandidateInput {
  std::string id;
  std::string name;
};
std::vector<DetectedBrowser> collect_browser_candidates(const std::vector<BrowserCandidateInput>& candidates,
                                                        const std::map<std::string, std::string>& targets);

// What a detection saves: the registered browsers, then the known browsers among the menu candidates; the
// walk's "browser_registry_unavailable" when it failed, and then nothing is to be saved (the cache stays).
core::Result<std::vector<DetectedBrowser>> detect_browsers(
    const std::vector<BrowserCandidateInput>& candidates, const std::map<std::string, std::string>& targets,
    std::optional<std::vector<std::filesystem::path>> roots = std::nullopt,
    std::optional<std::string_view> path_variable = std::nullopt);

// Replaces the cache with the first 128 distinct ids, sorted by lower-cased name then id;
// "browser_cache_failed".
core::Status save_detected_browsers(SQLite::Database& db, const std::vector<DetectedBrowser>& browsers);

}  // namespace tavolet::tools

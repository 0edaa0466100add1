// What the launcher needs of desktop detection: the executable rules, the stored and detected paths of the
// built-in programs, and the machine-wide detection pass. Kept as a managed state of functions so that the
// tool list, launching and relinking are written against what these rules answer, and tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop_programs/builtin_tools.h"

namespace SQLite {
class Database;
}

namespace tavolet::desktop_programs {
struct ToolState;
}

namespace tavolet::tools {

struct DesktopToolChecks {
  // The canonical path, or "desktop_invalid_executable" / "desktop_missing_executable".
  std::function<core::Result<std::string>(const std::string& path)> validate_desktop_executable;
  // A program this desktop can start as a windowed application.
  std::function<bool(const std::string& path)> is_windows_executable;
  std::function<bool(const std::string& path, const desktop_programs::DesktopToolSpec& spec)>
      tool_executable_matches;
  std::function<std::optional<std::string>(const desktop_programs::DesktopToolSpec& spec)>
      detect_builtin_tool_path;
  // The saved path of a built-in program, none, or "storage_error". The caller holds the store lock.
  std::function<core::Result<std::optional<std::string>>(SQLite::Database& db, std::string_view tool_id)>
      load_desktop_tool_path;
  // Checks the file against the tool and upserts it; "tool_not_found", "tool_not_relinkable",
  // "app_path_mismatch", "storage_error".
  std::function<core::Status(SQLite::Database& db, std::string_view tool_id, const std::string& path,
                             std::int64_t now_ms)>
      save_desktop_tool_path;
  // The detection pass after its throttle: the missing built-in programs, the browser walk, the shortcut
  // scan, the binding and the browser cache. The code of a pass that ended early, for the log.
  std::function<core::Status(desktop_programs::ToolState& tools)> detection_pass;
};

// Nothing found, nothing valid: what the launcher sees of a desktop without detection.
DesktopToolChecks no_desktop_detection();
struct DetectedBrowser;
}  // namespace tavolet::tools
namespace tavolet::navigation {
struct ShortcutScan;
}
namespace tavolet::tools {

// Where the detection pass looks: the browser walk and the menu scan; unset, the desktop's own folders.
struct DetectionSources {
  std::function<core::Result<std::vector<DetectedBrowser>>()> browsers;
  std::function<core::Result<navigation::ShortcutScan>()> menu;
};

// This desktop's rules: programs judged and found as desktop detection does, browsers from the desktop
// entries, the saved paths of desktop_tool_paths.
DesktopToolChecks desktop_detection(DetectionSources sources = {});

}  // namespace tavolet::tools

// The launcher's own store: one connection to "launcher.sqlite3" behind one lock, and the seven launcher
// tables. Per-namespace preferences live in the catalogue store now; three of these tables are only read
// once, by the catalogue's move of the older launcher data.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/guarded.h"

namespace SQLite {
class Database;
}

namespace tavolet::desktop_programs {

inline constexpr std::string_view kToolStoreLockFailed = "tool_store_lock_failed";
inline constexpr std::string_view kBrowserCacheFailed = "browser_cache_failed";

// The seven CREATE statements, one column definition a line.
extern const char* const kLauncherSchema;

struct ToolState {
  explicit ToolState(std::unique_ptr<SQLite::Database> db);
  ~ToolState();
  ToolState(const ToolState&) = delete;
  ToolState& operator=(const ToolState&) = delete;

  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
};

// Opens (creating when absent) the file and creates the launcher tables in one batch; the error is the
// SQLite text, which start-up puts after its own prefix.
core::Result<std::shared_ptr<ToolState>> open_launcher_store(const std::filesystem::path& path);

// Browser id -> executable path as browser detection last saved them. The caller holds the lock.
core::Result<std::map<std::string, std::string>> load_detected_browser_paths(SQLite::Database& db);

}  // namespace tavolet::desktop_programs

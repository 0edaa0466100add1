/*
 * Opens the launcher's database, makes sure its tables exist and hands the connection over inside
 * a ToolState, which owns it from then on. Opening and creating both finish before the state is
 * built, so a caller never receives one whose schema failed. Reading the saved browser paths is a
 * separate step on a connection the caller already holds.
 */
#include "desktop_programs/tool_state.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "settings/connection.h"

namespace tavolet::desktop_programs {

// Runs at every opening; IF NOT EXISTS leaves present tables untouched, so a column changed here
// does not reach an existing store.
const char* const kLauncherSchema =
    "CREATE TABLE IF NOT EXISTS recent_tools (\n"
    "tool_id TEXT PRIMARY KEY,\n"
    "last_launched_at INTEGER NOT NULL,\n"
    "launch_count INTEGER NOT NULL DEFAULT 1\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS favorites (\n"
    "tool_id TEXT PRIMARY KEY\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS custom_tools (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "name TEXT NOT NULL,\n"
    "url TEXT NOT NULL,\n"
    "keywords TEXT NOT NULL DEFAULT '',\n"
    "created_at INTEGER NOT NULL,\n"
    "updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tool_preferences (\n"
    "tool_id TEXT PRIMARY KEY,\n"
    "selected INTEGER NOT NULL DEFAULT 0 CHECK(selected IN (0, 1))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS launcher_preferences (\n"
    "key TEXT PRIMARY KEY,\n"
    "value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS desktop_tool_paths (\n"
    "tool_id TEXT PRIMARY KEY,\n"
    "executable_path TEXT NOT NULL,\n"
    "updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS detected_browser_apps (\n"
    "id TEXT PRIMARY KEY,\n"
    "name TEXT NOT NULL,\n"
    "executable_path TEXT NOT NULL\n"
    ");\n";

ToolState::ToolState(std::unique_ptr<SQLite::Database> db)
    : connection(std::string(kToolStoreLockFailed), std::move(db)) {}
// Defined here because the header only forward-declares SQLite::Database, and destroying the
// unique_ptr needs the full type.
ToolState::~ToolState() = default;

core::Result<std::shared_ptr<ToolState>> open_launcher_store(const std::filesystem::path& path) {
  auto db = TRY(settings::open_store_connection(path));
  try {
    db->exec(kLauncherSchema);
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  return std::make_shared<ToolState>(std::move(db));
}

core::Result<std::map<std::string, std::string>> load_detected_browser_paths(SQLite::Database& db) {
  try {
    SQLite::Statement query(db, "SELECT id,executable_path FROM detected_browser_apps");
    std::map<std::string, std::string> paths;
    while (query.executeStep()) {
      auto id = query.getColumn(0);
      auto executable = query.getColumn(1);
      // A TEXT column in SQLite can still hold a blob, so the type is checked; one bad row fails
      // the whole load rather than giving a partial map.
      if (!id.isText() || !executable.isText()) return core::fail(std::string(kBrowserCacheFailed));
      paths[id.getString()] = executable.getString();
    }
    return paths;
  } catch (const std::exception&) {
    return core::fail(std::string(kBrowserCacheFailed));
  }
}

}  // namespace tavolet::desktop_programs

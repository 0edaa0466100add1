/*
 * Builds the table of desktop functions in two ways: one behaves like a desktop where nothing is
 * found, the other forwards to the desktop_programs rules and the navigation scans. Code that asks
 * through the table stays the same with either. The load and save functions work on a connection
 * the caller has already locked, whereas the detection pass locks the tool store itself and so
 * must be called without that lock. It holds the lock in two short stretches, with the browser
 * walk and the menu scan between them.
 */
#include "tools/desktop_checks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/clock.h"
#include "core/log.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/tool_state.h"
#include "navigation/desktop_discovery.h"
#include "tools/browsers.h"

namespace tavolet::tools {

DesktopToolChecks no_desktop_detection() {
  DesktopToolChecks checks;
  checks.validate_desktop_executable = [](const std::string&) -> core::Result<std::string> {
    return core::fail("desktop_missing_executable");
  };
  checks.is_windows_executable = [](const std::string&) { return false; };
  checks.tool_executable_matches = [](const std::string&, const desktop_programs::DesktopToolSpec&) {
    return false;
  };
  checks.detect_builtin_tool_path = [](const desktop_programs::DesktopToolSpec&) {
    return std::optional<std::string>();
  };
  // Saved paths are still read from the real table. Because tool_executable_matches answers false
  // here, launching passes over such a path and goes on to the download page.
  checks.load_desktop_tool_path = [](SQLite::Database& db,
                                     std::string_view tool_id) -> core::Result<std::optional<std::string>> {
    try {
      SQLite::Statement query(db, "SELECT executable_path FROM desktop_tool_paths WHERE tool_id = ?1");
      query.bind(1, std::string(tool_id));
      // A tool without a row is a success with an empty value; "storage_error" is kept for a query
      // that threw.
      if (!query.executeStep()) return std::optional<std::string>();
      return std::optional<std::string>(query.getColumn(0).getString());
    } catch (const std::exception&) {
      return core::fail("storage_error");
    }
  };
  checks.save_desktop_tool_path = [](SQLite::Database&, std::string_view, const std::string&,
                                     std::int64_t) -> core::Status { return core::fail("app_path_mismatch"); };
  checks.detection_pass = [](desktop_programs::ToolState&) -> core::Status { return core::ok(); };
  return checks;
}

DesktopToolChecks desktop_detection(DetectionSources sources) {
  // Defaults go in before the pass copies sources below. Calling an unset std::function would
  // throw std::bad_function_call.
  if (!sources.browsers) sources.browsers = [] { return enumerate_registered_browsers(); };
  if (!sources.menu) sources.menu = [] { return navigation::scan_start_menu_shortcuts(); };
  DesktopToolChecks checks;
  checks.validate_desktop_executable = [](const std::string& path) {
    return desktop_programs::validate_desktop_executable(path);
  };
  checks.is_windows_executable = [](const std::string& path) {
    return desktop_programs::is_windows_executable(path);
  };
  checks.tool_executable_matches = [](const std::string& path,
                                      const desktop_programs::DesktopToolSpec& spec) {
    return desktop_programs::tool_executable_matches(path, spec);
  };
  checks.detect_builtin_tool_path = [](const desktop_programs::DesktopToolSpec& spec) {
    return desktop_programs::detect_builtin_tool_path(spec);
  };
  checks.load_desktop_tool_path = [](SQLite::Database& db, std::string_view tool_id) {
    return desktop_programs::load_desktop_tool_path(db, tool_id);
  };
  checks.save_desktop_tool_path = [](SQLite::Database& db, std::string_view tool_id, const std::string& path,
                                     std::int64_t now_ms) {
    return desktop_programs::save_desktop_tool_path(db, tool_id, path, now_ms);
  };
  // The missing built-in programs, the browser walk, the menu scan, the binding of missing programs to menu
  // entries, then the browsers of the walk and the known browsers of the menu as the new cache. A failed
  // scan binds nothing; a failed walk keeps the cache.
  checks.detection_pass = [sources](desktop_programs::ToolState& tools) -> core::Status {
    std::vector<navigation::BuiltinDesktopTool> missing;
    {
      // The lock ends with this block, so the walk and the scan, which need no database, do not
      // hold up other users of the store.
      auto db = tools.connection.lock();
      if (!db) return core::fail("storage_error");
      for (const auto& tool : desktop_programs::missing_builtin_desktop_tools(
               ***db, desktop_programs::builtin_tools(), desktop_programs::current_detection_environment()))
        missing.push_back({tool.id, tool.spec});
    }
    // The result is kept unopened on purpose: a failed walk is reported only after the binding, so
    // menu shortcuts are still bound in that pass.
    auto registered = sources.browsers();
    // A failed scan leaves here, before the second lock, so the browser cache also stays as it
    // was.
    const auto scan = TRY(sources.menu());
    auto db = tools.connection.lock();
    if (!db) return core::fail("storage_error");
    const auto bound = TRY(navigation::bind_builtin_tools_from_shortcuts(***db, missing, scan.executables,
                                                                         core::now_unix_ms()));
    if (!registered) return std::unexpected(registered.error());
    std::vector<BrowserCandidateInput> menu;
    for (const auto& candidate : scan.candidates) menu.push_back({candidate.id, candidate.name});
    // The walk's browsers come first and those recognised in the menu are appended, in one list
    // saved by a single call.
    auto browsers = std::move(*registered);
    for (auto& browser : collect_browser_candidates(menu, scan.executables))
      browsers.push_back(std::move(browser));
    TRY(save_detected_browsers(***db, browsers));
    core::log::debug(navigation::kDiscoveryModule)
        .kv("target", "desktop_discovery")
        .kv("action", "match_builtin")
        .kv("status", "success")
        .kv("count", bound);
    return core::ok();
  };
  return checks;
}

}  // namespace tavolet::tools

#include "tools/desktop_checks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/log.h"
#include "tools/browsers.h"
#include "tools/desktop_detection.h"
#include "tools/tool_state.h"

namespace tavolet::tools {

DesktopToolChecks no_desktop_detection() {
  DesktopToolChecks checks;
  checks.validate_desktop_executable = [](const std::string&) -> core::Result<std::string> {
    return core::fail("desktop_missing_executable");
  };
  checks.is_windows_executable = [](const std::string&) { return false; };
  checks.tool_executable_matches = [](const std::string&, const DesktopToolSpec&) { return false; };
  checks.detect_builtin_tool_path = [](const DesktopToolSpec&) { return std::optional<std::string>(); };
  checks.load_desktop_tool_path = [](SQLite::Database& db,
                                     std::string_view tool_id) -> core::Result<std::optional<std::string>> {
    try {
      SQLite::Statement query(db, "SELECT executable_path FROM desktop_tool_paths WHERE tool_id = ?1");
      query.bind(1, std::string(tool_id));
      if (!query.executeStep()) return std::optional<std::string>();
      return std::optional<std::string>(query.getColumn(0).getString());
    } catch (const std::exception&) {
      return core::fail("storage_error");
    }
  };
  checks.save_desktop_tool_path = [](SQLite::Database&, std::string_view, const std::string&,
                                     std::int64_t) -> core::Status { return core::fail("app_path_mismatch"); };
  checks.detection_pass = [](ToolState&) -> core::Status { return core::ok(); };
  return checks;
}

DesktopToolChecks desktop_detection() {
  DesktopToolChecks checks;
  checks.validate_desktop_executable = [](const std::string& path) { return validate_desktop_executable(path); };
  checks.is_windows_executable = [](const std::string& path) { return is_windows_executable(path); };
  checks.tool_executable_matches = [](const std::string& path, const DesktopToolSpec& spec) {
    return tool_executable_matches(path, spec);
  };
  checks.detect_builtin_tool_path = [](const DesktopToolSpec& spec) { return detect_builtin_tool_path(spec); };
  checks.load_desktop_tool_path = [](SQLite::Database& db, std::string_view tool_id) {
    return load_desktop_tool_path(db, tool_id);
  };
  checks.save_desktop_tool_path = [](SQLite::Database& db, std::string_view tool_id, const std::string& path,
                                     std::int64_t now_ms) { return save_desktop_tool_path(db, tool_id, path, now_ms); };
  // The browser walk over the desktop entries replaces the cache; a failed walk keeps it. The menu scan and
  // the binding of built-in tools to menu entries join here once desktop discovery has them.
  checks.detection_pass = [](ToolState& tools) -> core::Status {
    auto browsers = enumerate_registered_browsers();
    if (!browsers) return std::unexpected(browsers.error());
    auto db = tools.connection.lock();
    if (!db) return core::fail("storage_error");
    return save_detected_browsers(***db, *browsers);
  };
  return checks;
}

}  // namespace tavolet::tools

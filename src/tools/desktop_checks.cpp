#include "tools/desktop_checks.h"

#include <SQLiteCpp/SQLiteCpp.h>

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

}  // namespace tavolet::tools

// What the desktop tests of meeting recordings read besides the page: a value of the program's database,
// and a picture of the screen kept for a person to look at when a variable names where.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/x_harness.h"

namespace tavolet::test_support::recordings {

// The first column of the first row of `sql`, read-only; nothing when there is no such row. The program
// writes the file meanwhile: a read that meets its write lock waits a little for it.
inline std::optional<std::string> query_text(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// Writes the area as `name` into the folder that `variable` names, when it names one.
inline void keep_screenshot(const x::XSession& session, const char* variable, const std::string& name, int x = 0,
                            int y = 0, int width = 1920, int height = 1080) {
  if (const char* folder = std::getenv(variable))
    if (auto shot = session.capture(x, y, width, height)) shot->write_ppm(std::filesystem::path(folder) / name);
}

}  // namespace tavolet::test_support::recordings

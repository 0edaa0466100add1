// The capture settings a desktop test starts the program with: the program's own windows are hidden while
// the screen is frozen, as a user's default desktop has them.
#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace tavolet::test_support {

inline bool hide_windows_during_capture(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  const char* sql =
      "CREATE TABLE capture_settings(singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), value TEXT "
      "NOT NULL);"
      "INSERT INTO capture_settings(singleton_id, value) VALUES(1, '{\"keepWindowsVisible\":false}');";
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

}  // namespace tavolet::test_support

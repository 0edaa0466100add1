// A program's SQLite file as another process reads and writes it while the program runs: each call opens the
// file, waits for the program's write lock as the program's own connections do (instead of failing at once
// with SQLITE_BUSY), and closes it again.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavolet::test_support {

inline constexpr int kDatabaseLockWaitMs = 10000;

// Runs the statements; false when the file cannot be opened or a statement fails.
inline bool run_sql(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, kDatabaseLockWaitMs) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// The first column of every row of the query ("NULL" for a null), read without writing.
inline std::vector<std::string> first_column(const std::filesystem::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kDatabaseLockWaitMs);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace tavolet::test_support

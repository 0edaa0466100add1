// What the meeting recordings' desktop tests seed and read beside the program as it runs: its database,
// read and written with SQLite as another client does, the recordings table as the store creates it, and
// the files it writes.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tavolet::test_support {

// The first column of the first row, or nothing; a read that meets the program's write lock waits for it.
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

// Runs the statements on the database, creating its folder and file when there are none yet.
inline bool run_sql(const std::filesystem::path& database, const std::string& sql) {
  std::filesystem::create_directories(database.parent_path());
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// The recordings table as the store creates it, for rows seeded before the program starts.
constexpr const char* kMeetingRecordingsSchema =
    "CREATE TABLE meeting_recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT "
    "NOT NULL CHECK(status IN ('saved','recoverable')), duration_ms INTEGER NOT NULL, bytes "
    "INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, file_ext TEXT NOT NULL DEFAULT 'wav');";

// The whole file, or nothing when there is none.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavolet::test_support

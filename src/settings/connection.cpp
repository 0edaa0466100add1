#include "settings/connection.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "core/file_ops.h"

namespace tavolet::settings {

core::Error sqlite_error(const std::exception& error) {
  return core::Error(error.what());
}

core::Result<std::unique_ptr<SQLite::Database>> open_store_connection(const std::filesystem::path& path) {
  // The stores hold the user's transcripts, conversations and hotwords: for the user alone. SQLite gives its
  // journal and WAL files the database's own mode, so a database made 0600 before SQLite first opens it
  // keeps them private too; files left readable by an older version are narrowed. A failure here is left
  // to SQLite's open to report.
  const std::string name = path.string();
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    (void)core::make_private_file(path);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      std::error_code ec;
      if (std::filesystem::exists(name + suffix, ec)) (void)core::make_private_file(name + suffix);
    }
  }
  try {
    auto db = std::make_unique<SQLite::Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        static_cast<int>(kStoreBusyTimeout.count()));
    sqlite3_extended_result_codes(db->getHandle(), 1);
    return db;
  } catch (const std::exception& error) {
    return std::unexpected(sqlite_error(error));
  }
}

}  // namespace tavolet::settings

#include "settings/connection.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace tavolet::settings {

core::Error sqlite_error(const std::exception& error) {
  return core::Error(error.what());
}

core::Result<std::unique_ptr<SQLite::Database>> open_store_connection(const std::filesystem::path& path) {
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

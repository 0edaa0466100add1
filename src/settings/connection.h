// The one way every store opens its connection to the shared database file: read-write, created when
// missing, URI names allowed, no SQLite mutex (each store's own lock serialises its connection), extended
// result codes, a busy time-out of 5000 ms and no pragma.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace SQLite {
class Database;
}

namespace tavolet::settings {

inline constexpr const char* kDatabaseFileName = "launcher.sqlite3";
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{5000};

// On failure the error's code is the SQLite error text, which start-up reports after its area prefix.
core::Result<std::unique_ptr<SQLite::Database>> open_store_connection(const std::filesystem::path& path);

// An exception of SQLiteCpp as an Error carrying the SQLite text.
core::Error sqlite_error(const std::exception& error);

}  // namespace tavolet::settings

// The one read of a namespace's stored catalogue: its entries, categories and state as a snapshot.
#pragma once

#include <string_view>

#include "core/error.h"
#include "navigation/records.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tavolet::navigation {

// The caller holds the store lock. Entries and categories come by position, then by id or name; rows
// without a position last. "navigation_storage_failed", or "navigation_storage_corrupt" for a negative
// revision in the state row.
core::Result<NavigationSnapshot> load_navigation_snapshot(SQLite::Database& db,
                                                          std::string_view namespace_name);

// id, name, url, note, cat (texts) and revision (a non-negative integer), else "navigation_storage_failed".
core::Result<NavigationRecord> read_navigation_entry_row(SQLite::Statement& row);

}  // namespace tavolet::navigation

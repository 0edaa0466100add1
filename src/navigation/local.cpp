/*
 * Reads a namespace's stored catalogue into a snapshot: first the state row, then the entries,
 * then the categories, through one connection. A row of the wrong type fails the whole read
 * instead of being left out. The fields that do not come from the tables are filled in at the end.
 */
#include "navigation/local.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "navigation/store.h"

namespace tavolet::navigation {
namespace {

core::Error storage_failed() {
  return core::Error(std::string(kNavigationStorageFailed));
}

}  // namespace

core::Result<NavigationRecord> read_navigation_entry_row(SQLite::Statement& row) {
  NavigationRecord record;
  std::string* texts[] = {&record.entry.id, &record.entry.name, &record.entry.url, &record.entry.note,
                          &record.entry.cat};
  // The order of the pointers above must match the first columns of the caller's SELECT. The type
  // is checked because SQLite would otherwise convert: a NULL would read as an empty text and a
  // number as its digits.
  for (int i = 0; i < 5; ++i) {
    auto column = row.getColumn(i);
    if (!column.isText()) return std::unexpected(storage_failed());
    *texts[i] = column.getString();
  }
  auto revision = row.getColumn(5);
  if (!revision.isInteger() || revision.getInt64() < 0) return std::unexpected(storage_failed());
  record.revision = static_cast<std::uint64_t>(revision.getInt64());
  return record;
}

core::Result<NavigationSnapshot> load_navigation_snapshot(SQLite::Database& db,
                                                          std::string_view namespace_name) {
  const std::string name(namespace_name);
  NavigationSnapshot snapshot;
  auto& page = snapshot.page;
  try {
    SQLite::Statement state(
        db, "SELECT initialized,revision,cleanup_notice FROM navigation_state WHERE namespace=?");
    state.bind(1, name);
    // Without a state row the page keeps the defaults of its type, and the entries and categories
    // are still read.
    if (state.executeStep()) {
      const auto revision = state.getColumn(1).getInt64();
      if (revision < 0) return core::fail(std::string(kNavigationStorageCorrupt));
      page.initialized = state.getColumn(0).getInt64() != 0;
      page.revision = static_cast<std::uint64_t>(revision);
      page.cleanup_notice = state.getColumn(2).getInt64() != 0;
    }

    // A missing position sorts as 2147483647, so positions 0, NULL and 3 come out as 0, 3, NULL;
    // the id settles ties and keeps the order stable.
    SQLite::Statement entries(
        db,
        "SELECT id,name,url,note,cat,revision FROM navigation_entries WHERE namespace=? "
        "ORDER BY COALESCE(position,2147483647),id");
    entries.bind(1, name);
    while (entries.executeStep()) page.records.push_back(TRY(read_navigation_entry_row(entries)));

    SQLite::Statement categories(db,
                                 "SELECT name FROM navigation_categories WHERE namespace=? "
                                 "ORDER BY COALESCE(position,2147483647),name");
    categories.bind(1, name);
    while (categories.executeStep()) {
      auto column = categories.getColumn(0);
      if (!column.isText()) return std::unexpected(storage_failed());
      page.categories.push_back(column.getString());
    }
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  const bool guest = namespace_name == kGuestNamespace;
  snapshot.namespace_name = name;
  // Not taken from any account: the generation is a fixed 0 here, and signed_in follows from the
  // namespace alone.
  snapshot.generation = 0;
  snapshot.signed_in = !guest;
  page.total = page.records.size();
  page.page = 1;
  // The records are not cut to this size: with 250 entries the snapshot holds 250 and still says
  // page 1 of size 100.
  page.page_size = 100;
  page.source = guest ? "local" : "cache";
  return snapshot;
}

}  // namespace tavolet::navigation

/*
 * Opens the catalogue's SQLite connection, brings its tables up to date and moves the older
 * launcher data once. Control runs from the schema batch into one transaction, which adds the
 * position columns, makes the guest state row and then either commits at once or copies the
 * launcher tables and commits together with the completed mark. A failure inside that transaction
 * is rolled back by the opening function. On success the connection passes to the shared state
 * object. The lookups at the end borrow a connection from their caller and turn database
 * exceptions into error codes.
 */
#include "navigation/store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "desktop_programs/builtin_tools.h"
#include "navigation/entry_rules.h"
#include "settings/connection.h"

namespace tavolet::navigation {

// Runs on each opening, so every statement must tolerate objects that already exist. The position
// columns are missing here on purpose of order: ensure_position_column adds them afterwards, to
// new and old files alike.
const char* const kNavigationSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS navigation_entries(namespace TEXT NOT NULL,id TEXT NOT NULL,name TEXT NOT "
    "NULL,"
    "url TEXT NOT NULL,note TEXT NOT NULL,cat TEXT NOT NULL,revision INTEGER NOT NULL DEFAULT 1,"
    "PRIMARY KEY(namespace,id));\n"
    "CREATE INDEX IF NOT EXISTS idx_navigation_local_url ON navigation_entries(namespace,url);\n"
    "CREATE TABLE IF NOT EXISTS navigation_state(namespace TEXT PRIMARY KEY,initialized INTEGER NOT NULL "
    "DEFAULT 0,"
    "revision INTEGER NOT NULL DEFAULT 0,cleanup_notice INTEGER NOT NULL DEFAULT 0,"
    "migration_completed INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS navigation_categories(namespace TEXT NOT NULL,name TEXT NOT NULL,"
    "PRIMARY KEY(namespace,name));\n"
    "CREATE TABLE IF NOT EXISTS navigation_preferences(namespace TEXT NOT NULL,tool_id TEXT NOT NULL,"
    "favorite INTEGER NOT NULL DEFAULT 0,last_launched_at INTEGER,selected INTEGER NOT NULL DEFAULT 1,"
    "PRIMARY KEY(namespace,tool_id));\n"
    "CREATE TABLE IF NOT EXISTS navigation_manual_orders(namespace TEXT NOT NULL,kind TEXT NOT NULL,"
    "category TEXT NOT NULL,ids TEXT NOT NULL,revision INTEGER NOT NULL,PRIMARY "
    "KEY(namespace,kind,category));\n"
    "CREATE TABLE IF NOT EXISTS navigation_operations(namespace TEXT NOT NULL,operation_id TEXT NOT NULL,"
    "body_hash TEXT NOT NULL,payload TEXT NOT NULL,receipt TEXT,PRIMARY KEY(namespace,operation_id));\n"
    "CREATE TABLE IF NOT EXISTS navigation_merge_choices(namespace TEXT NOT NULL,guest_revision INTEGER NOT "
    "NULL,"
    "operation_id TEXT NOT NULL,decision TEXT NOT NULL,completed INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(namespace,guest_revision));\n"
    "CREATE TABLE IF NOT EXISTS navigation_desktop_apps(namespace TEXT NOT NULL,id TEXT NOT NULL,"
    "name TEXT NOT NULL,category TEXT NOT NULL,executable_path TEXT NOT NULL,PRIMARY KEY(namespace,id),"
    "UNIQUE(namespace,executable_path));\n"
    "CREATE TABLE IF NOT EXISTS navigation_defaults_cache(origin TEXT PRIMARY KEY,payload TEXT NOT NULL);\n";

namespace {

// A launcher tool on its way to becoming a guest entry, with its texts as they were before
// cleaning.
struct MigrationRecord {
  std::string id;
  std::string name;
  std::string url;
  std::string note;
  std::string cat;
};

core::Error storage_failed() {
  return core::Error(std::string(kNavigationStorageFailed));
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (const auto word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// A missing `position` is added and the rows numbered once, across namespaces, in key order.
core::Status ensure_position_column(SQLite::Database& db, const std::string& table, std::string_view keys) {
  // The table name is joined into the SQL because a name cannot be bound as a parameter; callers
  // must pass fixed names.
  const bool present =
      db.execAndGet("SELECT COUNT(*)>0 FROM pragma_table_info('" + table + "') WHERE name='position'")
          .getInt() != 0;
  if (present) return core::ok();
  // Existing rows hold NULL in the new column until the loop below numbers them from 0. An empty
  // table just gains the column.
  db.exec("ALTER TABLE " + table + " ADD COLUMN position INTEGER");
  // The row ids are all read before the first update, so the updates cannot disturb the ordered
  // read. Rows with the keys (guest,a), (guest,b) and (user,a) get 0, 1 and 2.
  std::vector<std::int64_t> rowids;
  SQLite::Statement rows(db, "SELECT rowid FROM " + table + " ORDER BY " + std::string(keys));
  while (rows.executeStep()) rowids.push_back(rows.getColumn(0).getInt64());
  SQLite::Statement update(db, "UPDATE " + table + " SET position=? WHERE rowid=?");
  for (std::size_t n = 0; n < rowids.size(); ++n) {
    update.bind(1, static_cast<std::int64_t>(n));
    update.bind(2, rowids[n]);
    update.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    update.reset();
  }
  return core::ok();
}

// Inside the opening transaction; ends with its commit. Throws on a database failure; answers
// "storage_error" when the onboarding state cannot be read.
core::Status migrate_launcher_tables(SQLite::Database& db) {
  std::vector<MigrationRecord> records;
  bool initialized = false;
  bool cleanup = false;
  // Both tables must exist for the copy. Without them no records are gathered, but the migration
  // is still marked completed, with initialized and revision at 0.
  const bool have_tables = TRY(navigation_table_exists(db, "tool_preferences")) &&
                           TRY(navigation_table_exists(db, "custom_tools"));
  if (have_tables) {
    const auto onboarding = TRY(load_launcher_onboarding_state(db));
    // A finished onboarding or a single selected tool is enough, and a custom tool found below
    // also sets the flag. A user with no selection and one custom tool therefore counts as
    // initialized.
    initialized = onboarding.completed || !onboarding.selected_tool_ids.empty();
    const std::set<std::string, std::less<>> selected(onboarding.selected_tool_ids.begin(),
                                                      onboarding.selected_tool_ids.end());
    // The selected column defaults to 1, so a tool that was not chosen needs its explicit 0. These
    // rows must be inserted before the favourites and recent launches: were a row already there,
    // OR IGNORE would skip this one and leave the default 1 in place.
    SQLite::Statement preference(
        db, "INSERT OR IGNORE INTO navigation_preferences(namespace,tool_id,selected) VALUES('guest',?,?)");
    for (const auto& tool : desktop_programs::builtin_tools()) {
      const bool chosen = selected.contains(tool.id);
      // Only a chosen tool with a web address becomes an entry; the others just get their
      // preference row.
      if (const auto url = tool.web_url(); url && chosen)
        records.push_back({std::string(tool.id), std::string(tool.name), std::string(*url),
                           join_words(tool.keywords), std::string(tool.category)});
      preference.bind(1, std::string(tool.id));
      preference.bind(2, chosen ? 1 : 0);
      preference.exec();
      preference.reset();
    }
    SQLite::Statement custom(db, "SELECT id,name,url,keywords FROM custom_tools ORDER BY id");
    while (custom.executeStep()) {
      // The prefix turns the numeric key into a text id, for example 7 into "custom:7".
      records.push_back({"custom:" + std::to_string(custom.getColumn(0).getInt64()),
                         custom.getColumn(1).getString(), custom.getColumn(2).getString(),
                         custom.getColumn(3).getString(), "自定义"});
      initialized = true;
    }
    // SQLite needs the WHERE in an upsert fed by a SELECT, otherwise it reads ON as the start of a
    // join condition. On conflict only favorite changes, so the selected value stored above
    // survives.
    db.exec(
        "INSERT INTO navigation_preferences(namespace,tool_id,favorite) SELECT 'guest',tool_id,1 FROM "
        "favorites "
        "WHERE true ON CONFLICT(namespace,tool_id) DO UPDATE SET favorite=1");
    // Same upsert form; excluded names the row that was about to be inserted, here the one from
    // recent_tools.
    db.exec(
        "INSERT INTO navigation_preferences(namespace,tool_id,last_launched_at) SELECT "
        "'guest',tool_id,last_launched_at FROM recent_tools WHERE true ON CONFLICT(namespace,tool_id) DO "
        "UPDATE "
        "SET last_launched_at=excluded.last_launched_at");
  }

  // A plain INSERT, unlike the category one: a repeated id breaks the primary key, throws and
  // makes the opener undo the whole move. Categories repeat among entries, so there a duplicate is
  // ignored.
  SQLite::Statement insert_entry(
      db, "INSERT INTO navigation_entries(namespace,id,name,url,note,cat) VALUES('guest',?,?,?,?,?)");
  SQLite::Statement insert_category(
      db, "INSERT OR IGNORE INTO navigation_categories(namespace,name) VALUES('guest',?)");
  // Serves only to log repeated addresses. Both entries are stored, which the address index allows
  // because it is not unique.
  std::set<std::string, std::less<>> stored_urls;
  for (const auto& record : records) {
    const auto name = clean_generated_text(record.name);
    auto normalized = normalize_navigation_url(record.url);
    // An address the rule refuses is kept as the user wrote it: the move loses nothing.
    const auto url = normalized ? *normalized : record.url;
    const auto note = clean_generated_text(record.note);
    const auto cat = canonical_navigation_category(record.cat);
    // One changed text in any record is enough to raise the cleanup notice for the whole move.
    if (name != record.name || url != record.url || note != record.note || cat != record.cat) cleanup = true;
    if (!stored_urls.insert(url).second)
      core::log::debug(kNavigationStoreModule)
          .kv("target", "navigation")
          .kv("action", "migrate")
          .kv("status", "duplicate_preserved");
    insert_entry.bind(1, record.id);
    insert_entry.bind(2, name);
    insert_entry.bind(3, url);
    insert_entry.bind(4, note);
    insert_entry.bind(5, cat);
    insert_entry.exec();
    insert_entry.reset();
    insert_category.bind(1, cat);
    insert_category.exec();
    insert_category.reset();
  }

  // An UPDATE changes nothing when its row is missing, so upgrade_and_migrate must have inserted
  // the guest row first. Initialized data starts at revision 1, otherwise the revision stays 0.
  SQLite::Statement state(
      db,
      "UPDATE navigation_state SET initialized=?,revision=?,cleanup_notice=?,migration_completed=1 "
      "WHERE namespace='guest'");
  state.bind(1, initialized ? 1 : 0);
  state.bind(2, initialized ? 1 : 0);
  state.bind(3, cleanup ? 1 : 0);
  state.exec();
  // Entries, preferences and the completed mark become permanent together. A stop before this
  // point leaves none of them, and the next opening repeats the move from the start.
  db.exec("COMMIT");
  core::log::info(kNavigationStoreModule)
      .kv("target", "navigation")
      .kv("action", "migrate")
      .kv("status", "success")
      .kv("count", records.size())
      .kv("initialized", initialized);
  return core::ok();
}

// Steps 5 to 8 of opening, inside the transaction.
core::Status upgrade_and_migrate(SQLite::Database& db) {
  // Exceptions thrown by migrate_launcher_tables are caught here too. Error values returned
  // through TRY leave with the transaction still open, and open_navigation_store ends it.
  try {
    TRY(ensure_position_column(db, "navigation_entries", "namespace,id"));
    TRY(ensure_position_column(db, "navigation_categories", "namespace,name"));
    // A new row takes the column defaults, so migration_completed is 0 and the move runs. On later
    // openings the row is kept with its mark.
    db.exec("INSERT OR IGNORE INTO navigation_state(namespace) VALUES('guest')");
    if (TRY(guest_migration_completed(db))) {
      // Still needed when the move was done earlier, since the position columns may have been
      // added just now.
      db.exec("COMMIT");
      return core::ok();
    }
    return migrate_launcher_tables(db);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

}  // namespace

NavigationState::NavigationState(std::unique_ptr<SQLite::Database> db)
    : desktop_candidates(std::string(kNavigationStorageFailed)),
      store(std::string(kNavigationStorageFailed), std::move(db)),
      market_entries(std::string(kNavigationStorageFailed)),
      last_tool_detection(std::string(kNavigationStorageFailed)) {}
// Defined here because the header only forward-declares the database class, and destroying its
// unique_ptr needs the complete type.
NavigationState::~NavigationState() = default;

nlohmann::ordered_json launcher_onboarding_state_json(const LauncherOnboardingState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["completed"] = state.completed;
  out["selectedToolIds"] = state.selected_tool_ids;
  return out;
}

core::Error navigation_storage_error(const std::exception&) {
  return storage_failed();
}

// Counts tables only; a view of the same name answers false.
core::Result<bool> navigation_table_exists(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement query(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    query.bind(1, std::string(name));
    // COUNT answers one row even for no match, so a missing row is a failure and not a "no".
    if (!query.executeStep()) return std::unexpected(storage_failed());
    return query.getColumn(0).getInt64() > 0;
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

core::Result<bool> guest_migration_completed(SQLite::Database& db) {
  try {
    SQLite::Statement query(db, "SELECT migration_completed FROM navigation_state WHERE namespace='guest'");
    // Without a guest row the migration has not run.
    if (!query.executeStep()) return false;
    return query.getColumn(0).getInt64() != 0;
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

core::Result<LauncherOnboardingState> load_launcher_onboarding_state(SQLite::Database& db) {
  try {
    LauncherOnboardingState state;
    SQLite::Statement completed(db,
                                "SELECT value FROM launcher_preferences WHERE key = 'onboarding_completed'");
    // A missing row keeps the default false, and any value other than the text "1" also means not
    // completed.
    if (completed.executeStep()) state.completed = completed.getColumn(0).getString() == "1";
    SQLite::Statement selected(
        db, "SELECT tool_id FROM tool_preferences WHERE selected = 1 ORDER BY tool_id ASC");
    while (selected.executeStep()) state.selected_tool_ids.push_back(selected.getColumn(0).getString());
    return state;
  } catch (const std::exception&) {
    // During migration this code passes through TRY unchanged, so opening can answer it instead of
    // the navigation code.
    return core::fail(std::string(kLauncherStorageError));
  }
}

core::Result<std::shared_ptr<NavigationState>> open_navigation_store(const std::filesystem::path& path) {
  auto opened = settings::open_store_connection(path);
  // The connection's own error is replaced, so callers see one code for every failure to open.
  if (!opened) return core::fail(std::string(kNavigationStoreOpenFailed));
  auto db = std::move(*opened);
  try {
    // Set before the first statement, so that the schema batch already waits for a lock held by
    // another connection instead of failing at once.
    db->setBusyTimeout(static_cast<int>(settings::kStoreBusyTimeout.count()));
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStoreInitFailed));
  }
  try {
    // Runs before BEGIN, so each statement commits by itself and a later rollback keeps the
    // tables. The deferred transaction takes no lock until its first statement touches the
    // database.
    db->exec(kNavigationSchema);
    db->exec("BEGIN DEFERRED");
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  if (auto upgraded = upgrade_and_migrate(*db); !upgraded) {
    // Autocommit is 0 while a transaction is open. SQLite ends the transaction itself after some
    // errors, such as a full disk, and a ROLLBACK would then fail with nothing to undo.
    if (sqlite3_get_autocommit(db->getHandle()) == 0) {
      try {
        db->exec("ROLLBACK");
      } catch (const std::exception&) {
        // The failure that brought us here is the one to report.
      }
    }
    return std::unexpected(upgraded.error());
  }
  core::log::info(kNavigationModule).kv("target", "navigation").kv("action", "open").kv("status", "success");
  return std::make_shared<NavigationState>(std::move(db));
}

namespace {

// No row is a success with an empty optional, which callers can tell from a database failure.
// Exceptions pass on to the calling lookup, which must have bound its parameters already.
core::Result<std::optional<std::string>> first_name(SQLite::Statement& query) {
  if (!query.executeStep()) return std::optional<std::string>();
  return std::optional<std::string>(query.getColumn(0).getString());
}

}  // namespace

// When several entries share the address, one of their names is answered; the query sets no order
// among them.
core::Result<std::optional<std::string>> find_guest_entry_name_by_url(SQLite::Database& db,
                                                                      std::string_view url) {
  try {
    SQLite::Statement query(db, "SELECT name FROM navigation_entries WHERE namespace='guest' AND url=?");
    query.bind(1, std::string(url));
    return first_name(query);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

core::Result<std::optional<std::string>> find_other_guest_entry_name_by_url(SQLite::Database& db,
                                                                            std::string_view url,
                                                                            std::string_view entry_id) {
  try {
    // Leaving out the given id lets an entry be compared with the rest while it keeps its own
    // address: if only e1 has the address, asking for others than e1 finds nothing.
    SQLite::Statement query(
        db, "SELECT name FROM navigation_entries WHERE namespace='guest' AND url=? AND id!=?");
    query.bind(1, std::string(url));
    query.bind(2, std::string(entry_id));
    return first_name(query);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

}  // namespace tavolet::navigation

/*
 * Checks the opening of the navigation store on a launcher database and the reads made from it.
 * Opening creates the navigation tables, numbers the positions, and moves the launcher's
 * selections, favourites, recent launches and custom tools into the guest namespace once, noting
 * that in the guest's state row. The tests seed a temporary file, open the store, and then look at
 * the rows through connections of their own, so what they see has been committed. The later ones
 * put rows in by hand and read them back as a snapshot.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/log.h"
#include "desktop_programs/tool_state.h"
#include "navigation/local.h"
#include "navigation/store.h"
#include "support/temp_dir.h"

namespace tavolet::navigation {
namespace {

using test_support::TempDir;

// A database file as the launcher left it: its tables (made by the launcher store) and the given rows.
struct LauncherFile {
  TempDir dir;
  // Built from dir, so dir must stay declared first: members are initialised in the order of their
  // declaration.
  std::filesystem::path path = dir.path() / "launcher.sqlite3";

  // Without the launcher tables the seed runs on a new, empty file, which lets a test write older
  // or incomplete tables itself. The check is an EXPECT because the ASSERT macros cannot be used
  // in a constructor.
  explicit LauncherFile(const std::string& seed = {}, bool launcher_tables = true) {
    if (launcher_tables) {
      auto tools = desktop_programs::open_launcher_store(path);
      EXPECT_TRUE(tools) << tools.error().text();
    }
    if (!seed.empty()) db().exec(seed);
  }
  // Each call opens a connection of its own, which closes with the returned object. That keeps
  // these reads and writes apart from the store's connection.
  SQLite::Database db() const {
    return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }

  std::vector<std::string> rows(const std::string& sql) const {
    // The statement uses this database, so it is a named local: declared first, it is destroyed
    // last.
    auto database = db();
    SQLite::Statement query(database, sql);
    std::vector<std::string> out;
    while (query.executeStep()) {
      std::string row;
      for (int i = 0; i < query.getColumnCount(); ++i) {
        if (i > 0) row += '|';
        // NULL is spelled out, so a null column and an empty text give different rows.
        row += query.getColumn(i).isNull() ? "NULL" : query.getColumn(i).getString();
      }
      out.push_back(row);
    }
    return out;
  }
  std::string one(const std::string& sql) const {
    auto all = rows(sql);
    // A query without rows gives a marker, so that it differs from a row whose value is empty.
    return all.empty() ? "<none>" : all.front();
  }
};

// Four values in this order, so 1|1|0|1 reads as initialised, revision 1, no cleanup notice, move
// completed.
constexpr const char* kGuestState =
    "SELECT initialized,revision,cleanup_notice,migration_completed FROM navigation_state WHERE "
    "namespace='guest'";
// Sorting by rowid gives the order of insertion for these rows, so the order in which the move
// writes its entries is checked too.
constexpr const char* kGuestEntries =
    "SELECT id,name,url,note,cat,revision,COALESCE(position,'NULL') FROM navigation_entries WHERE "
    "namespace='guest' "
    "ORDER BY rowid";

TEST(NavigationStoreMigration, MovesTheOlderLauncherDataOnce) {
  struct Case {
    const char* name;
    std::string seed;
    std::string state;
    std::vector<std::string> entries;
    std::string log;  // the migration's success line
  };
  // Only the onboarding value 1 counts as done; the text true leaves the catalogue uninitialised.
  // A custom tool is enough to initialise it without onboarding. In the second case four
  // preferences and one custom tool give three entries, because kimi is not selected and cursor is
  // a desktop tool. The last two cases keep their names and addresses as written, and their
  // cleanup notice stays 0.
  const std::vector<Case> cases{
      {"fresh file", "", "0|0|0|1", {}, "count:0;initialized:false"},
      {"onboarding done, two web tools and a custom tool",
       "INSERT INTO launcher_preferences VALUES('onboarding_completed','1');"
       "INSERT INTO tool_preferences VALUES('claude',1),('chatgpt',1),('kimi',0),('cursor',1);"
       "INSERT INTO custom_tools(id,name,url,keywords,created_at,updated_at) "
       "VALUES(7,'我的 工具','mytool.com/','k1 k2',1,1);",
       "1|1|1|1",
       {"chatgpt|ChatGPT|https://chatgpt.com|对话 写作 推理 问答|AI助手|1|NULL",
        "claude|Claude|https://claude.ai|对话 写作 编程 长文本|AI助手|1|NULL",
        "custom:7|我的 工具|https://mytool.com|k1 k2|自定义|1|NULL"},
       "count:3;initialized:true"},
      {"another onboarding value, nothing selected",
       "INSERT INTO launcher_preferences VALUES('onboarding_completed','true');",
       "0|0|0|1",
       {},
       "count:0;initialized:false"},
      {"an address the rule refuses is kept as written",
       "INSERT INTO custom_tools(id,name,url,created_at,updated_at) VALUES(1,'x','http://x.com',1,1);",
       "1|1|0|1",
       {"custom:1|x|http://x.com||自定义|1|NULL"},
       "count:1;initialized:true"},
      {"two custom tools on one address",
       "INSERT INTO custom_tools(id,name,url,created_at,updated_at) VALUES(1,'a','https://a.com',1,1),"
       "(2,'b','https://a.com',1,1);",
       "1|1|0|1",
       {"custom:1|a|https://a.com||自定义|1|NULL", "custom:2|b|https://a.com||自定义|1|NULL"},
       "count:2;initialized:true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFile file(c.seed);
    // Capturing starts after the seeding and before the opening, so the lines searched for come
    // from this opening.
    core::log::LogCapture log;
    auto state = open_navigation_store(file.path);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(file.one(kGuestState), c.state);
    EXPECT_EQ(file.rows(kGuestEntries), c.entries);
    EXPECT_TRUE(log.contains(core::log::Level::info, "tavolet_lib::navigation::store",
                             "target:navigation;action:migrate;status:success;" + c.log));
    EXPECT_TRUE(log.contains(core::log::Level::info, "tavolet_lib::navigation",
                             "target:navigation;action:open;status:success"));
    // Two tools on one address are both kept, and the clash is logged once at debug level.
    // Counting also shows that the other cases log none.
    int duplicates = 0;
    for (const auto& record : log.records())
      if (record.message == "target:navigation;action:migrate;status:duplicate_preserved") {
        EXPECT_EQ(record.level, core::log::Level::debug);
        EXPECT_EQ(record.target, "tavolet_lib::navigation::store");
        ++duplicates;
      }
    EXPECT_EQ(duplicates, std::string(c.name) == "two custom tools on one address" ? 1 : 0);
    // Every built-in tool has a preference row; only the selected ones are selected.
    EXPECT_EQ(
        file.one("SELECT count(*) FROM navigation_preferences WHERE namespace='guest' AND tool_id NOT LIKE "
                 "'custom:%'"),
        "27");
  }
}

TEST(NavigationStoreMigration, CopiesSelectionFavouritesAndRecentLaunches) {
  LauncherFile file(
      "INSERT INTO tool_preferences VALUES('chatgpt',1),('cursor',1);"
      "INSERT INTO favorites VALUES('kimi'),('custom:3');"
      "INSERT INTO recent_tools(tool_id,last_launched_at) VALUES('chatgpt',123),('browser:ab',456);");
  ASSERT_TRUE(open_navigation_store(file.path));
  // Each row reads as id, favourite, last launch and selected. Built-in tools keep their own
  // selection, so kimi is a favourite but not selected, while custom:3 and browser:ab have no
  // selection row in the launcher and come out as selected. custom:3 gets its row although the
  // seed has no custom tool with that id.
  EXPECT_EQ(
      file.rows(
          "SELECT tool_id,favorite,COALESCE(last_launched_at,'NULL'),selected FROM navigation_preferences "
          "WHERE tool_id IN ('chatgpt','cursor','kimi','custom:3','browser:ab','claude') ORDER BY tool_id"),
      (std::vector<std::string>{"browser:ab|0|456|1", "chatgpt|0|123|1", "claude|0|NULL|0", "cursor|0|NULL|1",
                                "custom:3|1|NULL|1", "kimi|1|NULL|0"}));
  // The selection alone initialises the catalogue; the selected desktop tool makes no entry.
  EXPECT_EQ(file.one(kGuestState), "1|1|1|1");
  EXPECT_EQ(file.rows("SELECT id FROM navigation_entries"), std::vector<std::string>{"chatgpt"});
  // The one entry brings its category; the favourites and the desktop tool add none.
  EXPECT_EQ(file.rows("SELECT name FROM navigation_categories"), std::vector<std::string>{"AI助手"});
  // The launcher's tables keep their rows.
  EXPECT_EQ(file.one("SELECT count(*) FROM favorites"), "2");
}

TEST(NavigationStoreMigration, ASecondOpeningChangesNoRow) {
  LauncherFile file(
      "INSERT INTO tool_preferences VALUES('chatgpt',1);"
      "INSERT INTO custom_tools(id,name,url,created_at,updated_at) VALUES(1,'a','a.com',1,1);");
  ASSERT_TRUE(open_navigation_store(file.path));
  const auto dump = [&] {
    auto all = file.rows(kGuestEntries);
    // Preferences, state and categories are taken with all their columns, so a changed flag or
    // time shows as well as a changed number of rows.
    for (auto& row : file.rows("SELECT * FROM navigation_preferences ORDER BY tool_id")) all.push_back(row);
    for (auto& row : file.rows("SELECT * FROM navigation_state")) all.push_back(row);
    for (auto& row : file.rows("SELECT * FROM navigation_categories")) all.push_back(row);
    return all;
  };
  const auto before = dump();
  // A custom tool added afterwards is not moved: the move ran once.
  file.db().exec("INSERT INTO custom_tools(id,name,url,created_at,updated_at) VALUES(2,'b','b.com',1,1)");
  core::log::LogCapture log;
  ASSERT_TRUE(open_navigation_store(file.path));
  EXPECT_EQ(dump(), before);
  // A skipped move logs no migrate line at all, unlike the first opening of an empty file, which
  // logs a count of 0.
  for (const auto& record : log.records())
    EXPECT_EQ(record.message.find("action:migrate"), std::string::npos);
}

TEST(NavigationStoreSchema, TenStatementsInOneBatch) {
  // The length in bytes is pinned, so an edit that makes the schema text longer or shorter has to
  // be repeated here.
  EXPECT_EQ(std::string_view(kNavigationSchema).size(), 1861u);
  EXPECT_TRUE(
      std::string_view(kNavigationSchema).starts_with("\nCREATE TABLE IF NOT EXISTS navigation_entries("));
  LauncherFile file;
  ASSERT_TRUE(open_navigation_store(file.path));
  // The leading wildcard lets the index in. Names starting with sqlite_ are left out because
  // SQLite names its automatic indexes after their tables. The inner query sorts the names so that
  // the joined text has a fixed order.
  EXPECT_EQ(
      file.one("SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE name LIKE "
               "'%navigation_%' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
      "idx_navigation_local_url,navigation_categories,navigation_defaults_cache,navigation_desktop_apps,"
      "navigation_entries,navigation_manual_orders,navigation_merge_choices,navigation_operations,"
      "navigation_preferences,navigation_state");
}

TEST(NavigationStoreMigration, WithoutTheLauncherTablesNothingIsRead) {
  // A custom_tools table alone does not make this a launcher file, so its row is not moved.
  LauncherFile file(
      "CREATE TABLE custom_tools(id INTEGER PRIMARY KEY,name TEXT,url TEXT,keywords TEXT);"
      "INSERT INTO custom_tools VALUES(1,'a','a.com','');",
      false);
  ASSERT_TRUE(open_navigation_store(file.path));
  // The move is still marked as completed, although nothing was read.
  EXPECT_EQ(file.one(kGuestState), "0|0|0|1");
  EXPECT_EQ(file.one("SELECT count(*) FROM navigation_entries"), "0");
  // Not even the built-in tools get preference rows here, against 27 on a launcher file.
  EXPECT_EQ(file.one("SELECT count(*) FROM navigation_preferences"), "0");
}

TEST(NavigationStoreMigration, AFailedMoveLeavesTheFileAsItWasAndIsTriedAgain) {
  // The schema goes in first because the trigger needs navigation_entries to exist. The trigger
  // lets the first entry in and aborts the second, so the move fails halfway.
  LauncherFile file(
      std::string(kNavigationSchema) +
      "INSERT INTO custom_tools(id,name,url,created_at,updated_at) "
      "VALUES(1,'a','a.com',1,1),(2,'b','b.com',1,1);"
      "CREATE TRIGGER refuse_second BEFORE INSERT ON navigation_entries "
      "WHEN (SELECT count(*) FROM navigation_entries)>=1 BEGIN SELECT RAISE(ABORT,'refused'); END;");
  auto failed = open_navigation_store(file.path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "navigation_storage_failed");
  // The first entry had gone in before the second failed, so 0 shows that the move was rolled
  // back. There is no state row either, and without its completed mark the next opening tries
  // again.
  EXPECT_EQ(file.one("SELECT count(*) FROM navigation_entries"), "0");
  EXPECT_EQ(file.one("SELECT count(*) FROM navigation_state"), "0");
  EXPECT_EQ(file.one("SELECT count(*) FROM navigation_preferences"), "0");
  // The position column is not part of the schema text. A successful opening adds it, and this
  // failed one leaves the table without it.
  EXPECT_EQ(file.one("SELECT count(*) FROM pragma_table_info('navigation_entries') WHERE name='position'"),
            "0");

  file.db().exec("DROP TRIGGER refuse_second");
  // With the trigger gone the same file opens, and both tools are moved in the order of their ids.
  ASSERT_TRUE(open_navigation_store(file.path));
  EXPECT_EQ(file.rows("SELECT id FROM navigation_entries ORDER BY rowid"),
            (std::vector<std::string>{"custom:1", "custom:2"}));
  EXPECT_EQ(file.one(kGuestState), "1|1|1|1");
}

TEST(NavigationStoreMigration, OpeningFailuresAnswerTheirCodes) {
  struct Case {
    const char* name;
    std::string seed;
    bool launcher_tables;
    const char* code;
    const char* left;  // what the file holds afterwards
    const char* expected;
  };
  // In the first case the navigation tables exist, but no state row marks the move as done. In the
  // second a table has taken the name of the index, and navigation_entries, created before the
  // failure, remains: the schema batch is not undone as a whole.
  for (const auto& c : std::vector<Case>{
           {"the onboarding state cannot be read", "DROP TABLE launcher_preferences;", true, "storage_error",
            "SELECT count(*) FROM navigation_state", "0"},
           // The statements before the failing one stay.
           {"the schema batch fails", "CREATE TABLE idx_navigation_local_url(x);", true,
            "navigation_storage_failed",
            "SELECT group_concat(name) FROM sqlite_master WHERE name LIKE 'navigation_%'",
            "navigation_entries"},
       }) {
    SCOPED_TRACE(c.name);
    LauncherFile file(c.seed, c.launcher_tables);
    auto opened = open_navigation_store(file.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.code);
    EXPECT_EQ(file.one(c.left), c.expected);
  }
  // SQLite can create a missing file but not a missing directory, so the connection itself fails.
  TempDir dir;
  EXPECT_EQ(open_navigation_store(dir.path() / "missing" / "launcher.sqlite3").error().text(),
            "navigation_store_open_failed");
}

TEST(NavigationStorePositions, NumberedOnceAcrossNamespacesInKeyOrder) {
  // These tables have no position column yet, and their rows are inserted out of key order so that
  // numbering by insertion would give another result.
  LauncherFile file(
      "CREATE TABLE navigation_entries(namespace TEXT NOT NULL,id TEXT NOT NULL,name TEXT NOT NULL,url TEXT "
      "NOT "
      "NULL,note TEXT NOT NULL,cat TEXT NOT NULL,revision INTEGER NOT NULL DEFAULT 1,PRIMARY "
      "KEY(namespace,id));"
      "CREATE TABLE navigation_categories(namespace TEXT NOT NULL,name TEXT NOT NULL,PRIMARY "
      "KEY(namespace,name));"
      "INSERT INTO navigation_entries(namespace,id,name,url,note,cat) VALUES('guest','b','','','',''),"
      "('account:o:1','z','','','',''),('guest','a','','','','');"
      "INSERT INTO navigation_categories VALUES('guest','乙'),('guest','甲'),('account:o:1','x');",
      false);
  ASSERT_TRUE(open_navigation_store(file.path));
  // Numbers run on through the namespaces: the account's entry takes 0 and the guest's continue
  // with 1 and 2, sorted by namespace and then by id.
  EXPECT_EQ(file.rows("SELECT namespace,id,position FROM navigation_entries ORDER BY position"),
            (std::vector<std::string>{"account:o:1|z|0", "guest|a|1", "guest|b|2"}));
  // Text sorts by its bytes, which puts 乙 (U+4E59) before 甲 (U+7532).
  EXPECT_EQ(file.rows("SELECT namespace,name,position FROM navigation_categories ORDER BY position"),
            (std::vector<std::string>{"account:o:1|x|0", "guest|乙|1", "guest|甲|2"}));
  // A position that is already set survives the next opening; numbering again would bring it back
  // to 0.
  file.db().exec("UPDATE navigation_entries SET position=9 WHERE id='z'");
  ASSERT_TRUE(open_navigation_store(file.path));
  EXPECT_EQ(file.one("SELECT position FROM navigation_entries WHERE id='z'"), "9");
}

TEST(NavigationStoreLookups, GuestEntriesByAddress) {
  LauncherFile file("INSERT INTO custom_tools(id,name,url,created_at,updated_at) VALUES(1,'a','a.com',1,1);");
  auto state = open_navigation_store(file.path);
  ASSERT_TRUE(state);
  auto guard = (*state)->store.lock();
  ASSERT_TRUE(guard);
  // The reference may be used only while the guard holds the lock.
  auto& db = *guard->get();
  EXPECT_EQ(*find_guest_entry_name_by_url(db, "https://a.com"), "a");
  // The dereference takes the optional name out of the result, so false means that no entry was
  // found and not that the query failed.
  EXPECT_FALSE(*find_guest_entry_name_by_url(db, "https://b.com"));
  // The entry with the given id is left out of the search, so an entry does not clash with itself.
  // With another id the same address is found.
  EXPECT_FALSE(*find_other_guest_entry_name_by_url(db, "https://a.com", "custom:1"));
  EXPECT_EQ(*find_other_guest_entry_name_by_url(db, "https://a.com", "other"), "a");
  auto onboarding = load_launcher_onboarding_state(db);
  ASSERT_TRUE(onboarding);
  EXPECT_EQ(launcher_onboarding_state_json(*onboarding).dump(),
            R"({"completed":false,"selectedToolIds":[]})");
  // The lock is given back before the store is poisoned and locked again, as this thread would
  // otherwise ask for a lock it still holds.
  guard->unlock();
  (*state)->store.poison_for_test();
  EXPECT_EQ((*state)->store.lock().error().code(), "navigation_storage_failed");
}

// A store opened on an otherwise empty file, with rows put in place by hand.
struct SnapshotFile : LauncherFile {
  std::shared_ptr<NavigationState> state;
  explicit SnapshotFile(const std::string& rows) {
    auto opened = open_navigation_store(path);
    EXPECT_TRUE(opened);
    state = *opened;
    // Written through a second connection after the opening, so these rows skip the move and the
    // numbering, and null positions stay null.
    if (!rows.empty()) db().exec(rows);
  }
  // Takes the store lock for one read and releases it on return, so a test can call this
  // repeatedly.
  core::Result<NavigationSnapshot> read(std::string_view name) {
    auto guard = state->store.lock();
    EXPECT_TRUE(guard);
    return load_navigation_snapshot(*guard->get(), name);
  }
};

std::vector<std::string> ids(const NavigationSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& record : snapshot.page.records) out.push_back(record.entry.id);
  return out;
}

TEST(NavigationSnapshotRead, OrderStateAndSource) {
  SnapshotFile file(
      "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision,position) VALUES"
      "('ns','p2','n','u','o','c',4,2),('ns','none-b','n','u','o','c',1,NULL),('ns','p0','n','u','o','c',1,0)"
      ","
      "('ns','none-a','n','u','o','c',1,NULL),('other','x','n','u','o','c',1,1);"
      "INSERT INTO navigation_categories(namespace,name,position) VALUES('ns','乙',NULL),('ns','丙',3),"
      "('ns','甲',NULL);"
      "INSERT INTO navigation_state(namespace,initialized,revision,cleanup_notice) VALUES('ns',5,8,1);");
  auto snapshot = file.read("ns");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // Rows with a position come first, in its order, and those without follow by id. Categories do
  // the same by name. The row of the other namespace is not counted, so total is 4.
  EXPECT_EQ(ids(*snapshot), (std::vector<std::string>{"p0", "p2", "none-a", "none-b"}));
  EXPECT_EQ(snapshot->page.records[1].revision, 4u);
  EXPECT_EQ(snapshot->page.categories, (std::vector<std::string>{"丙", "乙", "甲"}));
  EXPECT_EQ(snapshot->page.total, 4u);
  EXPECT_EQ(snapshot->page.revision, 8u);
  // The stored flag is 5, which reads as true just as 1 does.
  EXPECT_TRUE(snapshot->page.initialized);
  EXPECT_TRUE(snapshot->page.cleanup_notice);
  EXPECT_TRUE(snapshot->signed_in);
  EXPECT_EQ(snapshot->page.source, "cache");

  struct Case {
    const char* name;
    bool signed_in;
    const char* source;
  };
  // Without rows to read, signed_in and source follow from the name: exactly guest is local, while
  // Guest with a capital counts as an account. A namespace without rows is no error and reads as
  // an empty first page of size 100 at revision 0.
  for (const auto& c :
       std::vector<Case>{{"guest", false, "local"}, {"Guest", true, "cache"}, {"none", true, "cache"}}) {
    auto empty = file.read(c.name);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->signed_in, c.signed_in) << c.name;
    EXPECT_EQ(empty->page.source, c.source) << c.name;
    EXPECT_TRUE(empty->page.records.empty());
    EXPECT_EQ(empty->page.page, 1u);
    EXPECT_EQ(empty->page.page_size, 100u);
    EXPECT_EQ(empty->page.revision, 0u);
    EXPECT_FALSE(empty->page.cleanup_notice);
    EXPECT_EQ(empty->namespace_name, c.name);
  }
  // The fresh file's guest row exists, uninitialised.
  EXPECT_FALSE(file.read("guest")->page.initialized);
}

TEST(NavigationSnapshotRead, NegativeRevisions) {
  struct Case {
    const char* rows;
    const char* code;
  };
  // A negative revision is reported as corrupt in the state row but as a storage failure in an
  // entry. An INTEGER column in SQLite keeps text that is not a number, so x really is stored and
  // fails only when it is read as a revision.
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO navigation_state(namespace,revision) VALUES('ns',-1);",
            "navigation_storage_corrupt"},
           {"INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) "
            "VALUES('ns','a','n','u','o','c',-1);",
            "navigation_storage_failed"},
           {"INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) "
            "VALUES('ns','a','n','u','o','c','x');",
            "navigation_storage_failed"},
       }) {
    SnapshotFile file(c.rows);
    auto snapshot = file.read("ns");
    ASSERT_FALSE(snapshot) << c.rows;
    EXPECT_EQ(snapshot.error().text(), c.code);
  }
}

}  // namespace
}  // namespace tavolet::navigation

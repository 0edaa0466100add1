/*
 * Covers the launcher's SQLite store and the fixed table of built-in tools. The store is opened
 * twice on one file to show that opening creates what is lacking and leaves rows alone, then
 * broken on purpose to see the error codes. The tool table is checked for its order, its split
 * into web and desktop tools, exact lookup and download pages.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "desktop_programs/builtin_tools.h"
#include "desktop_programs/tool_state.h"

namespace tavolet::desktop_programs {
namespace {

using test_support::TempDir;

// Leaves out the tables SQLite keeps for itself, and sorts by name so the result can be compared
// with a fixed list.
std::vector<std::string> table_names(SQLite::Database& db) {
  std::vector<std::string> names;
  SQLite::Statement query(db,
                          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY name");
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

TEST(LauncherStore, CreatesTheSevenTablesAndKeepsTheRowsOfAnOlderFile) {
  TempDir dir;
  const auto path = dir.path() / "launcher.sqlite3";
  {
    // The block ends the first use of the file: the guard goes before the state it came from, and
    // both are gone before the store is opened again.
    auto state = open_launcher_store(path);
    ASSERT_TRUE(state) << state.error().text();
    auto guard = (*state)->connection.lock();
    ASSERT_TRUE(guard);
    SQLite::Database& db = *guard->get();
    EXPECT_EQ(table_names(db), (std::vector<std::string>{
                                   "custom_tools", "desktop_tool_paths", "detected_browser_apps", "favorites",
                                   "launcher_preferences", "recent_tools", "tool_preferences"}));
    db.exec(
        "INSERT INTO favorites(tool_id) VALUES('kimi');"
        "INSERT INTO custom_tools(name,url,created_at,updated_at) VALUES('a','a.com',1,2);"
        "INSERT INTO detected_browser_apps VALUES('browser:1','Firefox','/usr/bin/firefox');");
    // The CHECK keeps selection a boolean.
    EXPECT_ANY_THROW(db.exec("INSERT INTO tool_preferences VALUES('kimi',2)"));
  }
  // Opening runs over a file that already has its tables and rows, so creating them must neither
  // fail nor empty them.
  auto again = open_launcher_store(path);
  ASSERT_TRUE(again);
  auto guard = (*again)->connection.lock();
  ASSERT_TRUE(guard);
  SQLite::Database& db = *guard->get();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM favorites").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT keywords FROM custom_tools").getString(), "");
  auto browsers = load_detected_browser_paths(db);
  ASSERT_TRUE(browsers);
  EXPECT_EQ(*browsers, (std::map<std::string, std::string>{{"browser:1", "/usr/bin/firefox"}}));
}

TEST(LauncherStore, FailuresAnswerTheirCodes) {
  TempDir dir;
  // The parent folder does not exist and opening does not create it. Only the presence of a code
  // is asked for, not which one.
  auto missing = open_launcher_store(dir.path() / "no-such-folder" / "launcher.sqlite3");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().code().empty());

  auto state = open_launcher_store(dir.path() / "launcher.sqlite3");
  ASSERT_TRUE(state);
  {
    // The guard must be released before the connection is poisoned below, so that the last lock
    // fails for the poisoning and not because a lock is still held.
    auto guard = (*state)->connection.lock();
    ASSERT_TRUE(guard);
    SQLite::Database& db = *guard->get();
    db.exec("DROP TABLE detected_browser_apps");
    EXPECT_EQ(load_detected_browser_paths(db).error().code(), "browser_cache_failed");
  }
  (*state)->connection.poison_for_test();
  EXPECT_EQ((*state)->connection.lock().error().code(), "tool_store_lock_failed");
}

TEST(BuiltinTools, TableOrderAndKinds) {
  auto tools = builtin_tools();
  ASSERT_EQ(tools.size(), 27u);
  EXPECT_EQ(tools.front().id, "chatgpt");
  EXPECT_EQ(tools[7].id, "notebooklm");
  EXPECT_EQ(tools[8].id, "cursor");
  EXPECT_EQ(tools.back().id, "mubu");
  // The web tools fill indexes 0 to 7 and the other 19 follow, so the index alone tells the kind.
  // Only the desktop tools can be given another path. A new web tool must go before cursor and
  // move the 8 here.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].is_web(), i < 8) << tools[i].id;
    EXPECT_EQ(tools[i].relinkable(), i >= 8) << tools[i].id;
    if (tools[i].is_web()) {
      EXPECT_TRUE(tools[i].web_url()->starts_with("https://")) << tools[i].id;
    }
    // Compares each id with those before it, which covers every pair once. A duplicate would hide
    // the later tool from lookup by id.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(tools[i].id, tools[j].id);
  }
  const auto* codex = builtin_tool_by_id("codex_app");
  ASSERT_NE(codex, nullptr);
  ASSERT_NE(codex->desktop_spec(), nullptr);
  EXPECT_EQ(codex->desktop_spec()->executable_names.size(), 1u);
#if defined(_WIN32)
  EXPECT_EQ(codex->desktop_spec()->local_app_data_paths.front(), "Programs/Codex/Codex.exe");
#else
  EXPECT_EQ(codex->desktop_spec()->local_app_data_paths.front(), "codex-desktop");
  // No Linux build of the office programs: they are never found.
  EXPECT_TRUE(builtin_tool_by_id("word")->desktop_spec()->executable_names.empty());
#endif
  EXPECT_EQ(builtin_tool_by_id("trae")->desktop_spec()->program_files_paths.size(), 2u);
  EXPECT_EQ(builtin_tool_by_id("mubu")->keywords.size(), 3u);
}

// Neither case nor blanks are forgiven: "ChatGPT" is the display name of "chatgpt" but not its id,
// and a trailing space is enough to miss.
TEST(BuiltinTools, LookupByIdIsExact) {
  struct Case {
    const char* id;
    const char* found;  // nullptr: none
  };
  for (const auto& c : std::vector<Case>{{"chatgpt", "ChatGPT"},
                                         {"claude_app", "Claude"},
                                         {"ChatGPT", nullptr},
                                         {"chatgpt ", nullptr},
                                         {"", nullptr}}) {
    const auto* tool = builtin_tool_by_id(c.id);
    if (c.found == nullptr) {
      EXPECT_EQ(tool, nullptr) << c.id;
    } else {
      ASSERT_NE(tool, nullptr) << c.id;
      EXPECT_EQ(tool->name, c.found);
      EXPECT_EQ(tool->id, c.id);
    }
  }
  // The two ids differ only by the suffix yet name tools of different kinds, so one must not
  // answer for the other.
  EXPECT_FALSE(builtin_tool_by_id("claude_app")->is_web());
  EXPECT_TRUE(builtin_tool_by_id("claude")->is_web());
}

TEST(BuiltinTools, DownloadPages) {
  auto word = builtin_tool_download_page("word");
  ASSERT_TRUE(word);
  // The three office programs share one page. Web tools and unknown ids have none.
  EXPECT_EQ(builtin_tool_download_page("excel"), word);
  EXPECT_EQ(builtin_tool_download_page("powerpoint"), word);
  EXPECT_FALSE(builtin_tool_download_page("chatgpt"));
  EXPECT_FALSE(builtin_tool_download_page("nothing"));
  // A desktop tool added to the table without a download page fails here.
  for (const auto& tool : builtin_tools())
    if (!tool.is_web()) {
      EXPECT_TRUE(builtin_tool_download_page(tool.id)) << tool.id;
    }
  // Rules out a single page being handed out for every tool.
  EXPECT_NE(builtin_tool_download_page("cursor"), word);
#if !defined(_WIN32)
  // The two chat programs with Linux rules lead to their Linux builds.
  EXPECT_EQ(builtin_tool_download_page("wechat"), "https://linux.weixin.qq.com/");
  EXPECT_EQ(builtin_tool_download_page("qq"), "https://im.qq.com/linuxqq/index.shtml");
#endif
}

}  // namespace
}  // namespace tavolet::desktop_programs

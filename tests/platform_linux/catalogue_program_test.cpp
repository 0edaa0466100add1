// The catalogue store of the real program: started on a data folder whose launcher data predates the
// catalogue, it moves that data into the guest catalogue once; a move that fails stops start-up with the
// catalogue's code and leaves the file for the next start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

bool exec(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// Every row of the query, its columns joined with "|".
std::vector<std::string> rows(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          if (i > 0) row += '|';
          const auto* text = sqlite3_column_text(statement, i);
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(row);
      }
    } else {
      out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// The launcher's tables as an older version left them, with its users' choices.
constexpr const char* kOlderLauncherData =
    "CREATE TABLE recent_tools (tool_id TEXT PRIMARY KEY,last_launched_at INTEGER NOT NULL,"
    "launch_count INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE favorites (tool_id TEXT PRIMARY KEY);"
    "CREATE TABLE custom_tools (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,url TEXT NOT NULL,"
    "keywords TEXT NOT NULL DEFAULT '',created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE TABLE tool_preferences (tool_id TEXT PRIMARY KEY,selected INTEGER NOT NULL DEFAULT 0 "
    "CHECK(selected IN (0, 1)));"
    "CREATE TABLE launcher_preferences (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "INSERT INTO launcher_preferences VALUES('onboarding_completed','1');"
    "INSERT INTO tool_preferences VALUES('kimi',1),('cursor',1);"
    "INSERT INTO custom_tools(id,name,url,keywords,created_at,updated_at) "
    "VALUES(7,'<b>我的</b>工具','Tools.Example.com/','写作 翻译',1,1);"
    "INSERT INTO favorites VALUES('custom:7');"
    "INSERT INTO recent_tools(tool_id,last_launched_at) VALUES('kimi',1700000000000);";

std::vector<std::string> catalogue(const fs::path& database) {
  std::vector<std::string> all;
  for (const auto* sql :
       {"SELECT namespace,id,name,url,note,cat,revision FROM navigation_entries ORDER BY rowid",
        "SELECT * FROM navigation_state", "SELECT namespace,name FROM navigation_categories ORDER BY rowid",
        "SELECT * FROM navigation_preferences ORDER BY tool_id"})
    for (auto& row : rows(database, sql)) all.push_back(row);
  return all;
}

TEST(CatalogueOnTheDesktop, OlderLauncherDataMovesIntoTheGuestCatalogueOnce) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  const auto database = data / "launcher.sqlite3";
  ASSERT_TRUE(exec(database, kOlderLauncherData));

  std::vector<std::string> after_first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment,
                                       session->root() / ("program-" + std::to_string(run) + ".log"), &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
    ASSERT_TRUE(program->running()) << program->output();
    if (run == 0) {
      EXPECT_EQ(rows(database,
                     "SELECT id,name,url,note,cat,revision FROM navigation_entries WHERE "
                     "namespace='guest' ORDER BY rowid"),
                (std::vector<std::string>{"kimi|Kimi|https://kimi.moonshot.cn|对话 搜索 长文本 写作|AI助手|1",
                                          "custom:7|我的工具|https://tools.example.com|写作 翻译|自定义|1"}));
      EXPECT_EQ(rows(database,
                     "SELECT initialized,revision,cleanup_notice,migration_completed FROM "
                     "navigation_state WHERE namespace='guest'"),
                std::vector<std::string>{"1|1|1|1"});
      EXPECT_EQ(rows(database,
                     "SELECT tool_id,favorite,COALESCE(last_launched_at,''),selected FROM "
                     "navigation_preferences WHERE tool_id IN ('kimi','cursor','custom:7','chatgpt') "
                     "ORDER BY tool_id"),
                (std::vector<std::string>{"chatgpt|0||0", "cursor|0||1", "custom:7|1||1",
                                          "kimi|0|1700000000000|1"}));
      // The launcher store created the tables the older version did not have.
      EXPECT_EQ(rows(database,
                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                     "('desktop_tool_paths','detected_browser_apps')"),
                std::vector<std::string>{"2"});
      after_first = catalogue(database);
    } else {
      EXPECT_EQ(catalogue(database), after_first);
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
  }
}

TEST(CatalogueOnTheDesktop, AFailedMoveStopsStartUpAndLeavesTheFileForTheNextStart) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  const auto database = data / "launcher.sqlite3";
  // The catalogue's entries table exists already, with a trigger that refuses the second moved entry.
  ASSERT_TRUE(exec(
      database, std::string(kOlderLauncherData) +
                    "CREATE TABLE navigation_entries(namespace TEXT NOT NULL,id TEXT NOT NULL,name TEXT NOT "
                    "NULL,url TEXT NOT NULL,note TEXT NOT NULL,cat TEXT NOT NULL,revision INTEGER NOT NULL "
                    "DEFAULT 1,PRIMARY KEY(namespace,id));"
                    "CREATE TRIGGER refuse_second BEFORE INSERT ON navigation_entries WHEN (SELECT count(*) "
                    "FROM navigation_entries)>=1 BEGIN SELECT RAISE(ABORT,'refused'); END;"));

  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  EXPECT_EQ(program->wait_for_exit(kStartBound), std::optional<int>(101)) << program->output();
  EXPECT_NE(program->output().find("navigation_state_init_failed:navigation_storage_failed"),
            std::string::npos)
      << program->output();
  EXPECT_EQ(rows(database, "SELECT count(*) FROM navigation_entries"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(database, "SELECT count(*) FROM navigation_state"), std::vector<std::string>{"0"});
  EXPECT_EQ(
      rows(database, "SELECT count(*) FROM pragma_table_info('navigation_entries') WHERE name='position'"),
      std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tavolet

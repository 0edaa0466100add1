// The catalogue store of the real program: started on a data folder whose launcher data predates the
// catalogue, it moves that data into the guest catalogue once; a move that fails stops start-up with the
// catalogue's code and leaves the file for the next start. And the catalogue on the tools page: a guest's
// first look fills it from the service's initial catalogue, and offline the local copy shows; a guest adds,
// edits and deletes a site, creates a category and opens the market by pointer and keyboard, then signs in
// through the settings page and merges its sites into the account; a guest who chose its tools at first run,
// added a program and starred it finds them on the tools page after signing in and merging.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::FakeNavigationCatalogue;
using test_support::x::ChildProcess;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::sign_in_with_password;
using test_support::x::wait_for_words;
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

// Every row of the query, its columns joined with "|". The program writes the file meanwhile: a read that
// meets its write lock waits for it, as the program's own connections do, instead of reading nothing.
std::vector<std::string> rows(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          if (i > 0) row += '|';
          const auto* text = sqlite3_column_text(statement, i);
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(row);
      }
      if (step != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(db));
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

// The service's initial catalogue for new users: three sites in two categories.
FakeNavigationCatalogue::Catalogue initial_catalogue() {
  FakeNavigationCatalogue::Catalogue catalogue;
  catalogue.source = "initial";
  catalogue.initialized = true;
  catalogue.revision = 3;
  catalogue.categories = {"写作", "编程"};
  catalogue.entries = {
      {"00000000-0000-4000-8000-000000000001", "小说写作台", "https://novel.example.com", "长篇写作助手", "写作", 1},
      {"00000000-0000-4000-8000-000000000002", "代码审阅助手", "https://review.example.com", "看代码差异", "编程", 1},
      {"00000000-0000-4000-8000-000000000003", "会议纪要整理", "https://minutes.example.com", "", "写作", 1},
  };
  return catalogue;
}

const std::vector<std::string> kInitialNames{"小说写作台", "代码审阅助手", "会议纪要整理"};

// An initial catalogue of one site, for a guest whose sites the tests follow into the account.
FakeNavigationCatalogue::Catalogue one_site_catalogue() {
  FakeNavigationCatalogue::Catalogue initial;
  initial.source = "initial";
  initial.initialized = true;
  initial.revision = 1;
  initial.categories = {"写作"};
  initial.entries = {{"00000000-0000-4000-8000-000000000001", "小说写作台", "https://novel.example.com", "", "写作", 1}};
  return initial;
}

// The program's environment on the session, with the fake makers' service as its service.
std::map<std::string, std::string> environment_for(XSession& session, FakeMakersService& service) {
  const auto config = session.root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service.origin()},
                                          {"service_ca_file", service.ca_file().string()}}
                               .dump();
  auto environment = session.environment();
  environment["TAVOLET_CONFIG"] = config.string();
  return environment;
}

// One start of the program as the desktop's autostart starts it.
class CatalogueProgram : public DesktopProgram {
 public:
  CatalogueProgram(XSession& session, const std::map<std::string, std::string>& environment, const std::string& log)
      : DesktopProgram(session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, log) {}

  // The tools page's text as the accessibility tree reads it, once it holds every name.
  std::string page_text_with(const std::vector<std::string>& names) {
    std::string text;
    poll_until(
        [&] {
          if (!running()) return true;
          text = window_text("launcher");
          for (const auto& name : names)
            if (text.find(name) == std::string::npos) return false;
          return true;
        },
        kStartBound, 500ms);
    return text;
  }
};

TEST(CatalogueOnTheDesktop, AGuestSeesTheInitialCatalogueAndOfflineTheLocalCopy) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  service->catalogue().set_initial(initial_catalogue());

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::string stored =
      "SELECT name FROM navigation_entries WHERE namespace='guest' AND name IN "
      "('小说写作台','代码审阅助手','会议纪要整理') ORDER BY position";

  {
    CatalogueProgram first(*session, environment, "first.log");
    ASSERT_TRUE(first.open_workbench()) << first.output();
    const auto text = first.page_text_with(kInitialNames);
    for (const auto& name : kInitialNames) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    // Each entry shows its host; the categories head their entries.
    EXPECT_NE(text.find("review.example.com"), std::string::npos) << text;
    EXPECT_LT(text.find("写作"), text.find("小说写作台")) << text;
    EXPECT_EQ(rows(database, stored), kInitialNames);
    EXPECT_EQ(rows(database, "SELECT initialized FROM navigation_state WHERE namespace='guest'"),
              std::vector<std::string>{"1"});
  }
  // The first run took the initial catalogue once, however often the page read the catalogue.
  EXPECT_EQ(service->catalogue().pages_served(FakeNavigationCatalogue::Kind::initial), 1);

  service.reset();  // offline from here on
  {
    CatalogueProgram second(*session, environment, "second.log");
    ASSERT_TRUE(second.open_workbench()) << second.output();
    const auto text = second.page_text_with(kInitialNames);
    for (const auto& name : kInitialNames) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
}

TEST(CatalogueOnTheDesktop, AGuestAddsAndDeletesASiteThenMergesItsSitesAfterSigningIn) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  service->catalogue().set_initial(one_site_catalogue());
  FakeNavigationCatalogue::Catalogue market;
  market.source = "market";
  market.initialized = true;
  // One of the built-in default sites is among the service's recent ones, the other site is the market's own.
  market.categories = {"最近使用", "市场"};
  market.entries = {{"00000000-0000-4000-8000-0000000000a1", "市场里的站", "https://market.example.com", "", "市场", 1},
                    {"00000000-0000-4000-8000-0000000000a2", "豆包", "https://www.doubao.com", "", "最近使用", 1}};
  service->catalogue().set_market(market);
  service->add_account({0, "mika", "secret123", "Mika", std::nullopt});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::vector<std::string> added{"Tavolet Notes|https://notes.example.com"};
  // The guest's row of the added site; a read that meets the program's write lock reads again.
  const auto added_rows = [&] {
    return rows(database,
                "SELECT name,url FROM navigation_entries WHERE namespace='guest' AND url='https://notes.example.com'");
  };

  CatalogueProgram program(*session, environment, "program.log");
  ASSERT_TRUE(program.open_workbench()) << program.output();
  auto& driver = program.driver();
  // The guest's first catalogue and, under it, the default sites. The guest's own add below would set the
  // catalogue up without the initial sites, so they must have come first.
  const auto first = program.page_text_with({"小说写作台", "常用 AI 网站", "豆包"});
  ASSERT_NE(first.find("小说写作台"), std::string::npos) << first << program.output();
  EXPECT_NE(first.find("doubao.com"), std::string::npos) << first;
  // Its dialog opens on the choice of one site or a list; the name and the address come after it.
  ASSERT_TRUE(program.click_until({"push button", "添加网站"}, {"entry", "网址"})) << program.output();
  ASSERT_TRUE(driver.type_into({"entry", "名称"}, "Tavolet Notes"));
  ASSERT_TRUE(driver.type_into({"entry", "网址"}, "https://notes.example.com"));
  ASSERT_TRUE(driver.click({"push button", "添加"}));
  EXPECT_TRUE(poll_until([&] { return added_rows() == added; }, kBound)) << program.output();
  const auto text = program.page_text_with({"Tavolet Notes", "notes.example.com"});
  EXPECT_LT(text.find("小说写作台"), text.find("Tavolet Notes")) << text;

  // Editing: the row's 编辑, told from the other rows' by its tooltip.
  const std::vector<std::string> edited{"Tavolet Notebook|https://notes.example.com"};
  ASSERT_TRUE(program.click_until(ControlQuery("push button", "编辑").described("编辑 Tavolet Notes"),
                                  {"entry", "网址"}));
  ASSERT_TRUE(driver.type_into({"entry", "名称"}, "Tavolet Notebook"));
  ASSERT_TRUE(driver.click({"push button", "保存"}));
  EXPECT_TRUE(poll_until([&] { return added_rows() == edited; }, kBound)) << program.output();

  // Deleting asks first: the kit's confirmation, whose 删除 is the one without a row's tooltip.
  ASSERT_TRUE(program.click_until(ControlQuery("push button", "删除").described("删除 Tavolet Notebook"),
                                  ControlQuery("push button", "删除").described("")));
  ASSERT_TRUE(driver.click(ControlQuery("push button", "删除").described("")));
  EXPECT_TRUE(poll_until([&] { return added_rows().empty(); }, kBound)) << program.output();
  EXPECT_EQ(rows(database, "SELECT name FROM navigation_entries WHERE namespace='guest'"),
            std::vector<std::string>{"小说写作台"});

  // A new category: its dialog opens on the name.
  const auto drawing = [&] {
    return rows(database, "SELECT name FROM navigation_categories WHERE namespace='guest' AND name='Drawing'");
  };
  ASSERT_TRUE(program.click_until({"push button", "新建分类"}, {"entry", "分类名称"}));
  ASSERT_TRUE(driver.type_into({"entry", "分类名称"}, "Drawing"));
  ASSERT_TRUE(driver.click({"push button", "创建"}));
  EXPECT_TRUE(poll_until([&] { return drawing() == std::vector<std::string>{"Drawing"}; }, kBound))
      << program.output();

  // The market shows the service's sites (the default sites' refresh reads market pages too, so the count
  // is taken first).
  const auto market_pages = service->catalogue().pages_served(FakeNavigationCatalogue::Kind::market);
  EXPECT_TRUE(program.click_until({"push button", "网站市场"}, [&] {
    return service->catalogue().pages_served(FakeNavigationCatalogue::Kind::market) > market_pages;
  }));

  // Signing in through the settings page, as a user does; the sign-in is done once its new token has been
  // verified with the service.
  ASSERT_TRUE(program.open_page(
      "设置", [&] { return !service->requests_to("/api/v1/client/registration-options").empty(); }));
  ASSERT_TRUE(sign_in_with_password(driver, "mika", "secret123")) << program.output();
  ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/me").empty(); }, kStartBound))
      << program.output();

  // Back on the tools page the question stands above the catalogue's buttons.
  const std::string initialize = "/api/v1/client/navigation/initialize";
  ASSERT_TRUE(program.open_page("工具")) << program.output();
  ASSERT_TRUE(program.click_until_taken({"push button", "合并", "launcher"})) << program.output();
  ASSERT_TRUE(poll_until([&] { return !service->requests_to(initialize).empty(); }, kStartBound))
      << program.output();
  const auto sent = service->requests_to(initialize);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["mode"], "merge");
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_EQ(body["entries"][0]["name"], "小说写作台");
  // The tools page now shows the account's catalogue, which holds the guest's site; the guest keeps its own.
  const auto account_sites = [&] {
    return rows(database, "SELECT name FROM navigation_entries WHERE namespace<>'guest'");
  };
  EXPECT_TRUE(poll_until([&] { return account_sites() == std::vector<std::string>{"小说写作台"}; }, kBound))
      << testing::PrintToString(account_sites());
  EXPECT_EQ(rows(database, "SELECT name FROM navigation_entries WHERE namespace='guest'"),
            std::vector<std::string>{"小说写作台"});
  // The choice is marked done once the account's catalogue is written, a moment after the sites show.
  const auto merge_choices = [&] { return rows(database, "SELECT decision,completed FROM navigation_merge_choices"); };
  EXPECT_TRUE(poll_until([&] { return merge_choices() == std::vector<std::string>{"merge|1"}; }, kBound))
      << testing::PrintToString(merge_choices());
  const auto merged = program.page_text_with({"小说写作台"});
  EXPECT_EQ(merged.find("Tavolet Notebook"), std::string::npos) << merged;
}

TEST(CatalogueOnTheDesktop, AGuestsChosenToolsAndAddedProgramAreOnTheToolsPageAfterSigningInAndMerging) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  if (mousepad.empty() || !fs::exists(mousepad)) {
    if (test_support::x::running_in_ci()) FAIL() << "mousepad comes from scripts/setup";
    GTEST_SKIP() << "mousepad is not installed";
  }
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  service->catalogue().set_initial(one_site_catalogue());
  service->add_account({0, "mika", "secret123", "Mika", std::nullopt});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  // The program the guest adds, as the desktop's menu offers it.
  const fs::path applications = fs::path(environment.at("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "quick-notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=随手记\nExec=" << mousepad << " %F\n";
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";

  CatalogueProgram program(*session, environment, "program.log");
  ASSERT_TRUE(program.open_workbench()) << program.output();
  auto& driver = program.driver();
  // The guest's first look fills its catalogue with the service's initial site.
  const auto first = program.page_text_with({"小说写作台"});
  ASSERT_NE(first.find("小说写作台"), std::string::npos) << first << program.output();
  // The first-run choice: two programs and the desktop's browser, then 完成.
  ASSERT_TRUE(driver.wait_for({"", "选择常用工具", "launcher"})) << program.output();
  const std::vector<std::string> chosen{"WPS", "微信", "Chromium 网页浏览器"};
  for (const auto& name : chosen)
    ASSERT_TRUE(program.click_until({"toggle button", name, "launcher"}, [&] {
      auto toggle = driver.find({"toggle button", name, "launcher"});
      return toggle && (toggle->has("checked") || toggle->has("pressed"));
    })) << name << "\n" << test_support::x::AccessibilityDriver::describe(driver.controls("launcher"));
  ASSERT_TRUE(driver.click({"push button", "完成", "launcher"}));
  ASSERT_TRUE(driver.wait_for({"", "收藏 Chromium 网页浏览器", "launcher"})) << program.output();

  // The program from the menu, then its star.
  ASSERT_TRUE(program.click_until({"push button", "添加本机程序"}, {"push button", "随手记"})) << program.output();
  ASSERT_TRUE(driver.click({"push button", "随手记"}));
  ASSERT_TRUE(driver.click({"push button", "添加"}));
  ASSERT_TRUE(driver.wait_gone({"push button", "随手记"})) << program.output();
  ASSERT_TRUE(program.click_until({"", "收藏 随手记", "launcher"}, [&] {
    return rows(database, "SELECT favorite FROM navigation_preferences WHERE namespace='guest' AND tool_id LIKE 'app:%'") ==
           std::vector<std::string>{"1"};
  })) << program.output();
  const auto guest_app = rows(database, "SELECT id FROM navigation_desktop_apps WHERE namespace='guest'");
  ASSERT_EQ(guest_app.size(), 1u);
  // And its site's star: the account's copy of the site, under the id the service gives it, keeps it.
  ASSERT_TRUE(program.click_until({"", "收藏 小说写作台", "launcher"}, [&] {
    return rows(database, "SELECT p.favorite FROM navigation_preferences p JOIN navigation_entries e ON "
                          "e.namespace=p.namespace AND e.id=p.tool_id WHERE p.namespace='guest'") ==
           std::vector<std::string>{"1"};
  })) << program.output();

  ASSERT_TRUE(program.open_page(
      "设置", [&] { return !service->requests_to("/api/v1/client/registration-options").empty(); }));
  ASSERT_TRUE(sign_in_with_password(driver, "mika", "secret123")) << program.output();
  ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/me").empty(); }, kStartBound))
      << program.output();

  // Signed in, the account shows none of the guest's tools until the guest says to merge them: the card
  // says what a merge brings.
  ASSERT_TRUE(program.open_page("工具")) << program.output();
  ASSERT_TRUE(wait_for_words(driver, "launcher", "这台电脑上有未登录时添加的 1 个网站、1 个本机程序和 3 个常用工具"))
      << program.window_text("launcher");
  EXPECT_TRUE(driver.wait_gone({"", "收藏 随手记", "launcher"}));
  EXPECT_TRUE(driver.wait_gone({"", "收藏 WPS", "launcher"}));
  ASSERT_TRUE(program.click_until_taken({"push button", "合并", "launcher"})) << program.output();
  ASSERT_TRUE(wait_for_words(driver, "launcher", "已把 1 个网站、1 个本机程序和 3 个常用工具合并到账号。"))
      << program.window_text("launcher");

  // The tool list shows them again, the program starred, under the account.
  for (const auto& name : {chosen[0], chosen[1], chosen[2], std::string("随手记")})
    EXPECT_TRUE(driver.wait_for({"", "收藏 " + name, "launcher"})) << name << "\n" << program.window_text("launcher");
  for (const auto* name : {"收藏 随手记", "收藏 小说写作台"}) {
    const auto star = driver.find({"", name, "launcher"});
    ASSERT_TRUE(star) << name;
    EXPECT_TRUE(star->has("pressed") || star->has("checked"))
        << test_support::x::AccessibilityDriver::describe({*star});
  }
  const std::string account = "namespace LIKE 'account:%'";
  const auto account_app = rows(database, "SELECT id,name,executable_path FROM navigation_desktop_apps WHERE " + account);
  ASSERT_EQ(account_app.size(), 1u);
  EXPECT_NE(account_app[0].substr(0, account_app[0].find('|')), guest_app[0]) << "the account's copy has an id of its own";
  EXPECT_EQ(account_app[0].substr(account_app[0].find('|')), "|随手记|" + fs::path(mousepad).lexically_normal().string());
  EXPECT_EQ(rows(database, "SELECT CASE WHEN tool_id LIKE 'browser:%' THEN 'browser' ELSE tool_id END FROM "
                           "navigation_preferences WHERE " + account +
                               " AND selected=1 AND tool_id NOT LIKE 'app:%' AND tool_id NOT IN (SELECT id FROM "
                               "navigation_entries) ORDER BY tool_id"),
            (std::vector<std::string>{"browser", "wechat", "wps"}));
  // The guest keeps its own.
  EXPECT_EQ(rows(database, "SELECT id FROM navigation_desktop_apps WHERE namespace='guest'"), guest_app);
}

}  // namespace
}  // namespace tavolet

// The catalogue store of the real program: started on a data folder whose launcher data predates the
// catalogue, it moves that data into the guest catalogue once; a move that fails stops start-up with the
// catalogue's code and leaves the file for the next start. And the catalogue on the tools page: a guest's
// first look fills it from the service's initial catalogue, and offline the local copy shows; a guest adds,
// edits and deletes a site, creates a category and opens the market by pointer and keyboard, then signs in
// through the settings page and merges its sites into the account.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::FakeNavigationCatalogue;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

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

// One start of the program, with the workbench opened by its shortcut on the tools page.
class CatalogueProgram {
 public:
  CatalogueProgram(XSession& session, const std::map<std::string, std::string>& environment, const std::string& log)
      : session_(session), input_(session.display()) {
    std::string error;
    process_ = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, session.root() / log,
                                   &error);
    EXPECT_TRUE(process_) << error;
  }
  ~CatalogueProgram() {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_for_exit(kBound), std::optional<int>(0)) << process_->output();
  }
  std::string output() const { return process_ ? process_->output() : std::string(); }

  std::optional<XWindowInfo> workbench() const {
    auto wb = session_.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  }

  std::optional<XWindowInfo> open_workbench() {
    if (!process_ || !input_.ok()) return std::nullopt;
    if (!wait_for_window_or_exit(session_, "pet", *process_, kStartBound) || !process_->running()) return std::nullopt;
    poll_until(
        [&] {
          if (workbench() || !process_->running()) return true;
          input_.chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until([&] { return workbench().has_value(); }, 3s);
        },
        kStartBound);
    return workbench();
  }

  XInput& input() { return input_; }
  bool running() const { return process_ && process_->running(); }

  // The page's text as another X client reads it after select all and copy, once it holds every name.
  std::string page_text_with(const XWindowInfo& wb, const std::vector<std::string>& names) {
    std::string text;
    poll_until(
        [&] {
          if (!process_->running()) return true;
          // Low in the page body's left margin, away from the tool rows and the capture panel's controls.
          input_.click({wb.x + 6, wb.y + wb.height - 24});
          input_.chord({XK_Control_L, XK_a});
          input_.chord({XK_Control_L, XK_c});
          text = clipboard();
          for (const auto& name : names)
            if (text.find(name) == std::string::npos) return false;
          return true;
        },
        kStartBound, 500ms);
    return text;
  }

 private:
  std::string clipboard() {
    const auto out = session_.root() / "clip.txt";
    std::string error;
    // Asked for as UTF-8 text by its MIME name: asked for UTF8_STRING, xclip falls back to STRING when the
    // owner refuses once (it is changing hands), and GTK serves STRING as Latin-1 with every other character
    // written as a \uXXXX escape.
    auto clip = ChildProcess::start({"/bin/sh", "-c",
                                     std::string(TAVOLET_XCLIP_PATH) +
                                         " -selection clipboard -t 'text/plain;charset=utf-8' -o > '" +
                                         out.string() + "' 2>/dev/null"},
                                    session_.environment(), session_.root() / "xclip.log", &error);
    if (!clip || clip->wait_for_exit(kBound) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  XSession& session_;
  XInput input_;
  std::unique_ptr<ChildProcess> process_;
};

TEST(CatalogueOnTheDesktop, AGuestSeesTheInitialCatalogueAndOfflineTheLocalCopy) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  service->catalogue().set_initial(initial_catalogue());

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()}}
                               .dump();
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::string stored =
      "SELECT name FROM navigation_entries WHERE namespace='guest' AND name IN "
      "('小说写作台','代码审阅助手','会议纪要整理') ORDER BY position";

  {
    CatalogueProgram first(*session, environment, "first.log");
    auto wb = first.open_workbench();
    ASSERT_TRUE(wb) << first.output();
    const auto text = first.page_text_with(*wb, kInitialNames);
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
    auto wb = second.open_workbench();
    ASSERT_TRUE(wb) << second.output();
    const auto text = second.page_text_with(*wb, kInitialNames);
    for (const auto& name : kInitialNames) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
}

// The page's primary buttons, top to bottom: the middle of each band of rows that hold many pixels of the
// accent colour (a disabled button is paler and not among them; the label's strokes break the colour, so a
// row's pixels are counted, not a run).
std::vector<std::pair<int, int>> primary_buttons(const Screenshot& shot) {
  auto accent = [&](int x, int y) {
    const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
    return std::abs(p[0] - 35) < 16 && std::abs(p[1] - 96) < 16 && std::abs(p[2] - 216) < 16;
  };
  std::vector<std::pair<int, int>> found;
  int band_top = -1, left = 0, right = 0;
  for (int y = 0; y <= shot.height; ++y) {
    int count = 0, first = shot.width, last = -1;
    if (y < shot.height)
      for (int x = 0; x < shot.width; ++x)
        if (accent(x, y)) ++count, first = std::min(first, x), last = std::max(last, x);
    if (count >= 24) {
      if (band_top < 0) band_top = y, left = first, right = last;
      left = std::min(left, first), right = std::max(right, last);
    } else if (band_top >= 0) {
      if (y - band_top >= 16) found.emplace_back((left + right) / 2, (band_top + y) / 2);
      band_top = -1;
    }
  }
  return found;
}

// The middle of the first of two empty text fields of one height stacked a few pixels apart (the sign-in
// form's user name and password) on column x: a field's top and bottom borders are grey lines with nothing
// but white between them.
std::optional<int> find_field_pair(const Screenshot& shot, int x) {
  auto pixel = [&](int y) {
    const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto grey = [&](int y) {
    auto [r, g, b] = pixel(y);
    return r == g && g == b && r >= 150 && r <= 225;
  };
  auto white = [&](int y) { return pixel(y) == std::array<int, 3>{255, 255, 255}; };
  std::vector<int> lines;
  for (int y = 0; y < shot.height; ++y)
    if (grey(y)) lines.push_back(y);
  auto boxed = [&](int top, int bottom) {
    if (bottom - top < 14 || bottom - top > 48) return false;
    for (int y = top + 1; y < bottom; ++y)
      if (!white(y)) return false;
    return true;
  };
  for (std::size_t i = 0; i + 3 < lines.size(); ++i) {
    const int a = lines[i], b = lines[i + 1], c = lines[i + 2], d = lines[i + 3];
    if (boxed(a, b) && boxed(c, d) && b - a == d - c && c - b >= 2 && c - b <= 16) return (a + b) / 2;
  }
  return std::nullopt;
}

TEST(CatalogueOnTheDesktop, AGuestAddsAndDeletesASiteThenMergesItsSitesAfterSigningIn) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  FakeNavigationCatalogue::Catalogue initial;
  initial.source = "initial";
  initial.initialized = true;
  initial.revision = 1;
  initial.categories = {"写作"};
  initial.entries = {{"00000000-0000-4000-8000-000000000001", "小说写作台", "https://novel.example.com", "", "写作", 1}};
  service->catalogue().set_initial(initial);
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
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()}}
                               .dump();
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::vector<std::string> added{"Tavolet Notes|https://notes.example.com"};
  // The guest's row of the added site; a read that meets the program's write lock reads again.
  const auto added_rows = [&] {
    return rows(database,
                "SELECT name,url FROM navigation_entries WHERE namespace='guest' AND url='https://notes.example.com'");
  };

  CatalogueProgram program(*session, environment, "program.log");
  auto wb = program.open_workbench();
  ASSERT_TRUE(wb) << program.output();
  auto& input = program.input();
  // The guest's first catalogue and, under it, the default sites. The guest's own add below would set the
  // catalogue up without the initial sites, so they must have come first.
  const auto first = program.page_text_with(*wb, {"小说写作台", "常用 AI 网站", "豆包"});
  ASSERT_NE(first.find("小说写作台"), std::string::npos) << first << program.output();
  EXPECT_NE(first.find("doubao.com"), std::string::npos) << first;
  const auto buttons = [&] {
    auto shot = session->still_capture(wb->x, wb->y, wb->width, wb->height, kBound);
    return shot ? primary_buttons(*shot) : std::vector<std::pair<int, int>>{};
  };
  // "添加网站" is the page's second primary button, under the capture panel's "开始截图". Its dialog opens on
  // the choice of one site or a list; the name and the address come after it, the buttons last.
  ASSERT_TRUE(poll_until(
      [&] {
        if (added_rows() == added || !program.running()) return true;
        input.scroll_down({wb->x + wb->width / 2, wb->y + wb->height / 2}, 30);
        std::this_thread::sleep_for(500ms);
        auto found = buttons();
        if (found.size() < 2) return false;
        input.click({wb->x + found[1].first, wb->y + found[1].second});
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 2; ++i) input.chord({XK_Tab});
        input.type("Tavolet Notes");
        input.chord({XK_Tab});
        input.type("https://notes.example.com");
        for (int i = 0; i < 4; ++i) input.chord({XK_Tab});
        input.chord({XK_space});
        return poll_until([&] { return added_rows() == added; }, 5s);
      },
      30s))
      << program.output();
  EXPECT_EQ(added_rows(), added);
  const auto text = program.page_text_with(*wb, {"Tavolet Notes", "notes.example.com"});
  EXPECT_LT(text.find("小说写作台"), text.find("Tavolet Notes")) << text;

  // The other controls stand where the page lays them out at this window size: the last site's 编辑 and
  // 删除 at the right end of its row just above the row of buttons, 新建分类 and 网站市场 beside 添加网站.
  const auto add_button = [&]() -> std::optional<std::pair<int, int>> {
    auto found = buttons();
    if (found.size() < 2) return std::nullopt;
    return std::pair{wb->x + found[1].first, wb->y + found[1].second};
  };
  const auto last_row = [&](int from_right) -> std::optional<std::pair<int, int>> {
    auto add = add_button();
    if (!add) return std::nullopt;
    return std::pair{wb->x + wb->width - from_right, add->second - 58};
  };
  // A dialog's primary button is then the only one in the accent colour: the page behind is dimmed.
  const auto confirm_dialog = [&] {
    std::this_thread::sleep_for(1s);
    auto found = buttons();
    if (found.size() != 1) return false;
    input.click({wb->x + found[0].first, wb->y + found[0].second});
    return true;
  };

  // Editing: the dialog opens on the name.
  const std::vector<std::string> edited{"Tavolet Notebook|https://notes.example.com"};
  ASSERT_TRUE(poll_until(
      [&] {
        if (added_rows() == edited || !program.running()) return true;
        auto edit = last_row(108);
        if (!edit) return false;
        input.click({edit->first, edit->second});
        std::this_thread::sleep_for(1s);
        input.chord({XK_Control_L, XK_a});
        input.type("Tavolet Notebook");
        if (!confirm_dialog()) return false;
        return poll_until([&] { return added_rows() == edited; }, 5s);
      },
      30s))
      << program.output();

  // Deleting asks first: the kit's confirmation, whose 删除 comes after 取消.
  ASSERT_TRUE(poll_until(
      [&] {
        if (added_rows().empty() || !program.running()) return true;
        auto remove = last_row(52);
        if (!remove) return false;
        input.click({remove->first, remove->second});
        std::this_thread::sleep_for(1s);
        input.chord({XK_Tab});
        input.chord({XK_space});
        return poll_until([&] { return added_rows().empty(); }, 5s);
      },
      30s))
      << program.output();
  EXPECT_EQ(rows(database, "SELECT name FROM navigation_entries WHERE namespace='guest'"),
            std::vector<std::string>{"小说写作台"});

  // A new category: its dialog opens on the name.
  const auto drawing = [&] {
    return rows(database, "SELECT name FROM navigation_categories WHERE namespace='guest' AND name='Drawing'");
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (drawing() == std::vector<std::string>{"Drawing"} || !program.running()) return true;
        auto add = add_button();
        if (!add) return false;
        input.click({add->first + 86, add->second});
        std::this_thread::sleep_for(1s);
        input.type("Drawing");
        if (!confirm_dialog()) return false;
        return poll_until([&] { return drawing() == std::vector<std::string>{"Drawing"}; }, 5s);
      },
      30s))
      << program.output();

  // The market shows the service's sites (the default sites' refresh reads market pages too, so the count
  // is taken first).
  const auto market_pages = service->catalogue().pages_served(FakeNavigationCatalogue::Kind::market);
  ASSERT_TRUE(poll_until(
      [&] {
        auto add = add_button();
        if (!add) return false;
        input.click({add->first + 171, add->second});
        return poll_until(
            [&] { return service->catalogue().pages_served(FakeNavigationCatalogue::Kind::market) > market_pages; }, 5s);
      },
      30s));

  // Signing in through the settings page, as a user does.
  constexpr int kRailY = 68;
  ASSERT_TRUE(poll_until(
      [&] {
        if (!service->requests_to("/api/v1/client/registration-options").empty()) return true;
        input.click({wb->x + wb->width * 7 / 16, wb->y + kRailY});
        return poll_until([&] { return !service->requests_to("/api/v1/client/registration-options").empty(); }, 3s);
      },
      kBound));
  std::optional<int> field_y;
  std::optional<Screenshot> last;
  const int column = wb->width * 3 / 5;
  poll_until(
      [&] {
        auto shot = session->capture(wb->x, wb->y, wb->width, wb->height);
        if (!shot) return false;
        const bool still = last && last->rgb == shot->rgb;
        last = std::move(shot);
        if (!still) return false;
        if ((field_y = find_field_pair(*last, column))) return true;
        input.scroll_down({wb->x + column, wb->y + wb->height / 2}, 3);
        last.reset();
        return false;
      },
      kBound, 200ms);
  ASSERT_TRUE(field_y) << "no sign-in form on the settings page";
  // Typing again after an attempt that came too early (or was refused) replaces what the fields hold; the
  // sign-in is done once its new token has been verified with the service.
  ASSERT_TRUE(poll_until(
      [&] {
        if (!service->requests_to("/api/v1/client/me").empty() || !program.running()) return true;
        input.click({wb->x + column, wb->y + *field_y});
        input.chord({XK_Control_L, XK_a});
        input.type("mika");
        input.chord({XK_Tab});
        input.chord({XK_Control_L, XK_a});
        input.type("secret123");
        for (int i = 0; i < 3; ++i) input.chord({XK_Tab});
        input.chord({XK_space});
        return poll_until([&] { return !service->requests_to("/api/v1/client/me").empty(); }, 15s);
      },
      kStartBound))
      << program.output();

  // Back on the tools page the question stands above the catalogue's buttons: 合并 is the primary button
  // after 开始截图.
  const std::string initialize = "/api/v1/client/navigation/initialize";
  ASSERT_TRUE(poll_until(
      [&] {
        if (!service->requests_to(initialize).empty() || !program.running()) return true;
        input.click({wb->x + wb->width / 16, wb->y + kRailY});
        std::this_thread::sleep_for(1s);
        auto found = buttons();
        if (found.size() < 3) return false;
        input.click({wb->x + found[1].first, wb->y + found[1].second});
        return poll_until([&] { return !service->requests_to(initialize).empty(); }, 5s);
      },
      kStartBound))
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
  // The merge's choice is marked completed after the account's entries are written.
  const auto choice = [&] { return rows(database, "SELECT decision,completed FROM navigation_merge_choices"); };
  EXPECT_TRUE(poll_until([&] { return choice() == std::vector<std::string>{"merge|1"}; }, kBound))
      << testing::PrintToString(choice());
  const auto merged = program.page_text_with(*wb, {"小说写作台"});
  EXPECT_EQ(merged.find("Tavolet Notebook"), std::string::npos) << merged;
}

}  // namespace
}  // namespace tavolet

// The real program shows the makers' notices in the workbench header: the dot, the panel with the notice's
// title and its image fetched from the service's image host and fitted, its https link handed to the
// desktop's opener and its plain-web link left as text. The account's part of it too: the group card,
// feedback, a deletion that forgets the account here, and a guest's tools carried into the account by 合并.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/png.h"
#include "support/desktop_program.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/x_harness.h"

#include <X11/keysym.h>

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::sign_in_with_password;
using test_support::x::Screenshot;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kBound = 60s;

// A solid 100 x 50 picture of one colour (magenta, cyan): nothing else in the workbench has those.
std::string solid_png(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  core::PngImage image{100, 50, 3, 8, {}};
  for (int i = 0; i < 100 * 50; ++i) image.samples.insert(image.samples.end(), {r, g, b});
  auto png = core::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::size_t count_pixels(const Screenshot& shot, auto&& match) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    if (match(shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2])) ++n;
  return n;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommunityOnTheDesktop, NoticesShowWithTheirImageAndOnlyTheirHttpsLinkOpens) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto port = std::to_string(service->server().port());
  const std::string image = "https://icons.test:" + port + "/notice/shot.png";
  service->add_image("/notice/shot.png", solid_png(255, 0, 255));
  service->set_announcements(nlohmann::json::array({nlohmann::json{
      {"id", 1},
      {"title", "新版本发布"},
      {"body", "新界面见下图。\n\n![新界面](" + image + ")\n\n[更新说明](https://example.com/notes) 与 [旧站](http://old.example/)"},
      {"severity", "info"},
      {"contentKind", "news"},
      {"updatedAt", "2026-12-01T00:00:00Z"}}}));

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", service->ca_file().string()}}
                               .dump();
  // A recording opener first on PATH, in place of the desktop's browser.
  const auto bin = session->root() / "bin";
  const auto opened = session->root() / "opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();
  environment["PATH"] = bin.string() + ":" + environment["PATH"];

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  const auto workbench = program.open_workbench();
  ASSERT_TRUE(workbench) << program.output();
  const auto wb = *workbench;
  auto& driver = program.driver();
  // The notices button, whose name counts the unread ones.
  const auto bell = ControlQuery::containing("toggle button", "通知", "launcher");
  Control bell_control;
  ASSERT_TRUE(driver.wait_for(bell, &bell_control)) << program.output();
  const auto [bell_x, bell_y] = bell_control.centre();
  auto red_dot = [&] {
    auto shot = session->capture(bell_x - 16, bell_y - 16, 32, 32);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 170 && g < 80 && b < 80; }) >= 6;
  };
  ASSERT_TRUE(poll_until(red_dot, kBound)) << "no dot on the notices button\n" << program.output();

  const auto panel_open = [&] {
    auto found = driver.find(bell);
    return found && (found->has("pressed") || found->has("checked"));
  };
  ASSERT_TRUE(program.click_until(bell, panel_open)) << program.output();
  ASSERT_TRUE(poll_until([&] { return !service->requests_to("/notice/shot.png").empty(); }, kBound))
      << "the panel asked for no image\n" << program.output();
  auto shown = [&] {
    auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 240 && g < 20 && b > 240; }) > 2000;
  };
  ASSERT_TRUE(poll_until(shown, kBound)) << "the fitted image does not show\n" << program.output();
  if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS")) {
    auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s);
    if (shot) shot->write_ppm(fs::path(shots) / "community-notices-desktop.ppm");
  }

  // The opened panel takes the focus; its close button and then the https link follow. The plain-web link
  // is text and takes no focus.
  ASSERT_TRUE(poll_until(
      [&] {
        if (read_text(opened).find("https://example.com/notes") != std::string::npos) return true;
        // Opened anew, the panel holds the focus.
        if (panel_open() && !program.click_until(bell, [&] { return !panel_open(); })) return false;
        if (!program.click_until(bell, panel_open) || !poll_until(shown, 5s)) return false;
        // The panel takes the focus once it has drawn; keys before that go to the button.
        driver.wait_until({"dialog", "通知", "launcher"}, "focused", [](const Control& c) { return c.has("focused"); },
                          nullptr, 5s);
        auto& input = program.input();
        input.chord({XK_Tab});
        input.chord({XK_Tab});
        input.chord({XK_Return});
        return poll_until([&] { return read_text(opened).find("https://example.com/notes") != std::string::npos; },
                          5s);
      },
      kBound))
      << "the https link did not reach the opener\n" << program.output() << [&] {
           if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
             if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height))
               shot->write_ppm(fs::path(shots) / "community-link-failed.ppm");
           return "";
         }();
  EXPECT_EQ(read_text(opened).find("old.example"), std::string::npos);
}


// One start of the program as the desktop's autostart starts it.
class SettingsProgram : public DesktopProgram {
 public:
  SettingsProgram(XSession& session, const std::map<std::string, std::string>& environment, const std::string& log)
      : DesktopProgram(session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, log) {}
  // The settings page with its feedback field drawn: the account section stands.
  ::testing::AssertionResult open_settings() {
    if (auto opened = open_page("设置"); !opened) return opened;
    return driver().wait_for({"entry", "反馈内容", "launcher"});
  }
};

TEST(CommunityOnTheDesktop, TheGroupCardAndItsQrCodeShowAlsoOfflineAfterARestartAndGuestsSendFeedback) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir, image_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  // The QR code lives on an image host of its own, which stays up while the service goes away.
  auto image_pki = test_support::TestPki::create(image_dir.path());
  ASSERT_TRUE(image_pki);
  auto image_host = test_support::FakeHttpServer::start_https(*image_pki);
  ASSERT_TRUE(image_host);
  test_support::FakeReply qr;
  qr.content_type = "image/png";
  qr.body = solid_png(0, 255, 255);
  image_host->on("GET", "/qr.png", [qr](const test_support::RecordedRequest&) { return qr; });
  service->set_contact(nlohmann::json{{"revision", 3},
                                      {"groupName", "Tavolet 用户群"},
                                      {"groupNumber", "123456789"},
                                      {"imageUrl", "https://icons.test:" + std::to_string(image_host->port()) + "/qr.png"},
                                      {"updatedAt", "2026-12-01"}});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", image_pki->ca_file().string()}}
                               .dump();
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();

  auto qr_shown = [&](const XWindowInfo& wb) {
    auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r < 20 && g > 240 && b > 240; }) > 2000;
  };
  auto open_card = [&](SettingsProgram& program, const XWindowInfo& wb) {
    return program.click_until({"push button", "加入用户群"}, [&] { return qr_shown(wb); });
  };

  {
    SettingsProgram first(*session, environment, "first.log");
    ASSERT_TRUE(first.open_settings()) << "no feedback field on the settings page\n" << first.output();
    const auto wb = *first.workbench();
    ASSERT_TRUE(open_card(first, wb)) << "no QR code\n" << first.output();
    EXPECT_FALSE(service->requests_to("/api/v1/client/contact").empty());
    if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
      if (auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s))
        shot->write_ppm(fs::path(shots) / "community-card-desktop.ppm");
    first.input().chord({XK_Escape});
    ASSERT_TRUE(poll_until([&] { return !qr_shown(wb); }, kBound));

    // Feedback as a guest: the text, then its button.
    ASSERT_TRUE(first.driver().type_into({"entry", "反馈内容"}, "Tavolet is handy")) << first.output();
    ASSERT_TRUE(first.driver().click({"push button", "提交反馈"}));
    ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/feedback").empty(); }, kBound))
        << first.output();
    const auto sent = service->requests_to("/api/v1/client/feedback");
    EXPECT_FALSE(sent[0].header("Authorization"));
    const auto body = nlohmann::json::parse(sent[0].body);
    // A click that came too early may have typed into the field first; the typed text is what counts.
    EXPECT_NE(body["body"].get<std::string>().find("Tavolet is handy"), std::string::npos) << body.dump();
    EXPECT_EQ(body["operation_id"].get<std::string>().size(), 36u);
  }

  // The service is gone; the stored card and its QR code still show, marked as the last one kept.
  service.reset();
  {
    SettingsProgram second(*session, environment, "second.log");
    ASSERT_TRUE(second.open_settings()) << second.output();
    ASSERT_TRUE(open_card(second, *second.workbench())) << "no QR code offline\n" << second.output();
    second.input().chord({XK_Escape});
  }
}

bool exec_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 5000);
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The one number a count query answers, with `bound` as its parameter when given; -1 when it fails.
int count_of(const fs::path& database, const std::string& sql, const std::optional<std::string>& bound = {}) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    if (bound) sqlite3_bind_text(statement, 1, bound->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

int count_rows(const fs::path& database, const std::string& ns) {
  return count_of(database, "SELECT count(*) FROM navigation_entries WHERE namespace=?", ns);
}

// The session's environment for the program, with a built-in settings file naming the fake service.
std::map<std::string, std::string> environment_for(XSession& session, FakeMakersService& service) {
  const auto config = session.root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service.origin()},
                                          {"service_ca_file", service.ca_file().string()}}
                               .dump();
  auto environment = session.environment();
  environment["TAVOLET_CONFIG"] = config.string();
  return environment;
}

// Signs in through the settings page's password form with its defaults, as a user does, in a start of the
// program of its own; true once the service confirmed the session.
bool sign_in_through_the_page(XSession& session, const std::map<std::string, std::string>& environment,
                              FakeMakersService& service, const std::string& name, const std::string& password) {
  {
    SettingsProgram first(session, environment, "first.log");
    if (auto opened = first.open_settings(); !opened) {
      ADD_FAILURE() << opened.message() << "\n" << first.output();
      return false;
    }
    if (auto typed = sign_in_with_password(first.driver(), name, password); !typed) {
      ADD_FAILURE() << typed.message() << "\n" << first.output();
      return false;
    }
    const bool sent = poll_until([&] { return !service.requests_to("/api/v1/client/login").empty(); }, kBound);
    if (!sent) {
      ADD_FAILURE() << first.output();
      return false;
    }
    return poll_until([&] { return !service.requests_to("/api/v1/client/me").empty(); }, kBound);
  }
}


// ---- The guest's tools after signing in ------------------------------------------------------------------

std::vector<std::string> rows_of(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(row);
      }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

TEST(CommunityOnTheDesktop, AGuestsProgramAndChosenToolsAreOnTheToolsPageAfterSigningInAndMerging) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  if (mousepad.empty() || !fs::exists(mousepad)) {
    if (test_support::x::running_in_ci()) FAIL() << "mousepad comes from scripts/setup";
    GTEST_SKIP() << "mousepad is not installed";
  }
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto user = service->add_account({0, "mika", "secret123", "Mika", std::nullopt});
  // The service's catalogue, which the merge reads before it sends the guest's sites.
  service->catalogue().set_initial(test_support::FakeNavigationCatalogue::numbered(2, "initial"));
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  const auto database = data / "launcher.sqlite3";
  // The guest's setup as the tools page stores it: Mousepad added, starred and launched; Word chosen and
  // starred and WPS chosen in the first-run choice.
  ASSERT_TRUE(exec_sql(database,
                       "CREATE TABLE navigation_desktop_apps(namespace TEXT NOT NULL,id TEXT NOT NULL,"
                       "name TEXT NOT NULL,category TEXT NOT NULL,executable_path TEXT NOT NULL,PRIMARY "
                       "KEY(namespace,id),UNIQUE(namespace,executable_path));"
                       "CREATE TABLE navigation_preferences(namespace TEXT NOT NULL,tool_id TEXT NOT NULL,"
                       "favorite INTEGER NOT NULL DEFAULT 0,last_launched_at INTEGER,selected INTEGER NOT NULL "
                       "DEFAULT 1,PRIMARY KEY(namespace,tool_id));"
                       "INSERT INTO navigation_desktop_apps VALUES('guest','app:guest-mousepad','Mousepad','写作','" +
                           mousepad +
                           "');"
                           "INSERT INTO navigation_preferences VALUES('guest','app:guest-mousepad',1,1700000000000,1),"
                           "('guest','word',1,NULL,1),('guest','wps',0,NULL,1);"));

  ASSERT_TRUE(sign_in_through_the_page(*session, environment, *service, "mika", "secret123"));
  const std::string mine = "account:" + service->origin() + ":" + std::to_string(user);
  const auto guest_rows = [&] {
    auto out = rows_of(database, "SELECT * FROM navigation_desktop_apps WHERE namespace='guest' ORDER BY id");
    for (auto& row : rows_of(database, "SELECT * FROM navigation_preferences WHERE namespace='guest' ORDER BY tool_id"))
      out.push_back(row);
    return out;
  };
  const auto guest_before = guest_rows();

  SettingsProgram second(*session, environment, "second.log");
  ASSERT_TRUE(second.open_settings()) << second.output();
  // The merge card is on the tools page, under the tools.
  ASSERT_TRUE(second.open_page("工具")) << second.output();
  ASSERT_TRUE(second.click_until_taken({"push button", "合并", "launcher"})) << second.output();
  EXPECT_TRUE(poll_until(
      [&] {
        return !rows_of(database, "SELECT name FROM navigation_desktop_apps WHERE namespace='" + mine + "'").empty();
      },
      kBound))
      << second.output();
  EXPECT_EQ(rows_of(database, "SELECT tool_id,favorite,selected FROM navigation_preferences WHERE namespace='" +
                                  mine + "' AND tool_id IN ('word','wps') ORDER BY tool_id"),
            (std::vector<std::string>{"word|1|1", "wps|0|1"}));
  const auto apps = rows_of(database, "SELECT id,executable_path FROM navigation_desktop_apps WHERE namespace='" +
                                          mine + "'");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_NE(apps[0].substr(0, apps[0].find('|')), "app:guest-mousepad") << "a new id in the account";
  // The tool list of the account shows the program.
  EXPECT_TRUE(poll_until([&] { return second.window_text("launcher").find("Mousepad") != std::string::npos; }, kBound))
      << second.output();
  // The guest's own rows stay as they were.
  EXPECT_EQ(guest_rows(), guest_before);
}

TEST(CommunityOnTheDesktop, ADeletionThroughThePageRemovesTheAccountThereAndItsRowsHere) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto user = service->add_account({0, "mika", "secret123", "Mika", std::nullopt});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::string mine = "account:" + service->origin() + ":" + std::to_string(user);

  ASSERT_TRUE(sign_in_through_the_page(*session, environment, *service, "mika", "secret123"));
  // The catalogue holds rows of the account and of the guest.
  for (const auto& ns : {mine, std::string("guest")})
    ASSERT_TRUE(exec_sql(database, "INSERT INTO navigation_entries(namespace,id,name,url,note,cat) VALUES('" + ns +
                                       "','t1','T','https://t.example/','','c'),('" + ns +
                                       "','t2','T2','https://t2.example/','','c')"));
  ASSERT_EQ(count_rows(database, mine), 2);
  // The form's defaults remember the name and the password.
  ASSERT_EQ(count_of(database, "SELECT count(*) FROM client_login_preferences"), 1);

  {
    SettingsProgram second(*session, environment, "second.log");
    const auto me_before = service->requests_to("/api/v1/client/me").size();
    // The section lays itself out again once the stored session is confirmed: the fields are found after.
    ASSERT_TRUE(second.open_page("设置", [&] { return service->requests_to("/api/v1/client/me").size() > me_before; }))
        << second.output();
    auto& driver = second.driver();
    ASSERT_TRUE(driver.type_into({"entry", "输入“注销账号”确认"}, "注销账号")) << second.output();
    ASSERT_TRUE(driver.type_into({"password text", "验证密码"}, "secret123")) << second.output();
    ASSERT_TRUE(driver.click({"push button", "永久注销账号"})) << second.output();
    ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/account/delete").empty(); }, kBound))
        << second.output();
    const auto sent = nlohmann::json::parse(service->requests_to("/api/v1/client/account/delete").at(0).body);
    EXPECT_EQ(sent["confirmation"], "注销账号");
    EXPECT_FALSE(service->account(user));
    EXPECT_TRUE(poll_until([&] { return count_rows(database, mine) == 0; }, kBound));
    EXPECT_EQ(count_rows(database, "guest"), 2);
    // The deleted account's remembered login goes with it: the form has no name or password to offer.
    EXPECT_TRUE(poll_until([&] { return count_of(database, "SELECT count(*) FROM client_login_preferences") == 0; }, kBound));
    EXPECT_TRUE(driver.wait_for({"push button", "登录"}, nullptr, kBound)) << "the sign-in form";
    // Once the form has read the remembered login again and stands still, it offers nothing of the account.
    EXPECT_TRUE(driver.wait_until_still("launcher", 1500ms, kBound));
    std::string name = "unread";
    EXPECT_TRUE(driver.read_text({"entry", "用户名"}, &name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(driver.find({"push button", "使用已保存的密码登录"}));
    // The form is where the user looks: in the window, not scrolled away with the button that went.
    const auto field = driver.find({"entry", "用户名"});
    ASSERT_TRUE(field);
    EXPECT_EQ(field->visible, field->extents) << "the user name field is not wholly in view";
    if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
      if (auto wb = second.workbench())
        if (auto shot = session->still_capture(wb->x, wb->y, wb->width, wb->height, 5s))
          shot->write_ppm(fs::path(shots) / "community-deleted-desktop.ppm");
  }
}
}  // namespace
}  // namespace tavolet

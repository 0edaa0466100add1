// Sites and programs put in the user's own order by a drag with the real pointer in WebKitGTK, as a person
// does it on the tools page: a site row of the catalogue dropped on another, a program row of the tools
// list dropped on another. Each order is stored in navigation_manual_orders, shown at once and shown again
// after a restart, at desktop scale 1 and 2, in zh_CN.UTF-8 with the accessibility bus on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/accessibility_driver.h"
#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::AccessibilityDriver;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

// The program writes the same file: wait for its lock as its own connections do.
constexpr int kLockWaitMs = 10000;

bool run_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, kLockWaitMs) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

std::vector<std::string> column(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kLockWaitMs);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

const std::string kFirstProgram = "app:00000000-0000-4000-8000-000000000001";
const std::string kSecondProgram = "app:00000000-0000-4000-8000-000000000002";

// Three sites and two programs of the guest, all in one category, in the order they were added.
std::string seed_catalogue() {
  return "INSERT OR REPLACE INTO navigation_state(namespace,initialized,revision) VALUES('guest',1,1);"
         "INSERT OR IGNORE INTO navigation_categories(namespace,name) VALUES('guest','写作');"
         "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) VALUES"
         "('guest','custom:1','甲站','https://a.example.com','','写作',1),"
         "('guest','custom:2','乙站','https://b.example.com','','写作',1),"
         "('guest','custom:3','丙站','https://c.example.com','','写作',1);"
         "INSERT INTO navigation_desktop_apps(namespace,id,name,category,executable_path) VALUES"
         "('guest','" + kFirstProgram + "','编辑器甲','写作','/bin/true'),"
         "('guest','" + kSecondProgram + "','编辑器乙','写作','/bin/false');";
}

// The desktop at each scale as its users have it: scale 2 on a 4K screen, which gives the workbench and the
// pet the same room in logical pixels as scale 1 on a 1080p one (at 1920x1080 the always-on-top pet stands
// over the workbench's right half, where no user of scale 2 would have it).
class DraggedOrderOnTheDesktop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
    std::string error;
    session = XSession::start({.window_manager = true, .width = 1920 * GetParam(), .height = 1080 * GetParam()},
                              &error);
    ASSERT_TRUE(session) << error;
    environment = AccessibilityDriver::program_environment(*session);
    environment["GDK_SCALE"] = std::to_string(GetParam());
    // A press and release that began no drag is a click, which opens the row's site through the desktop's
    // opener: one that opens nothing.
    const auto opener = session->root() / "opener";
    fs::create_directories(opener);
    std::ofstream(opener / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(opener / "xdg-open", fs::perms::owner_all);
    environment["PATH"] = opener.string() + ":" + environment["PATH"];
    database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  }

  std::vector<std::string> orders() const {
    return column(database, "SELECT kind||' '||category||' '||ids FROM navigation_manual_orders ORDER BY kind");
  }

  std::unique_ptr<XSession> session;
  std::map<std::string, std::string> environment;
  fs::path database;
};

// What the program logs when the web process its windows share ends under them.
bool web_process_died(const std::string& log) {
  return log.find("target:pet_renderer;action:process_failed") != std::string::npos ||
         log.find("target:window_renderer;action:reload") != std::string::npos;
}

// Whether `upper` stands before `lower` in reading order (programs may stand side by side).
::testing::AssertionResult stands_before(AccessibilityDriver& driver, const ControlQuery& upper,
                                         const ControlQuery& lower) {
  Control a, b;
  if (auto both = driver.scroll_both_into_view(upper, lower, &a, &b, kStartBound); !both) return both;
  if (std::pair(a.extents.y, a.extents.x) < std::pair(b.extents.y, b.extents.x))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << upper.describe() << " stands at " << a.extents.x << "," << a.extents.y
                                       << ", after " << lower.describe() << " at " << b.extents.x << ","
                                       << b.extents.y;
}

TEST_P(DraggedOrderOnTheDesktop, DraggedSitesAndProgramsKeepTheirOrderAcrossARestart) {
  // The catalogue's site rows, under the tools list (which shows the same sites as buttons of its own).
  const ControlQuery first_site{"list item", "甲站 a.example.com", "launcher"};
  const ControlQuery third_site{"list item", "丙站 c.example.com", "launcher"};
  const ControlQuery first_program{"push button", "编辑器甲 写作", "launcher"};
  const ControlQuery second_program{"push button", "编辑器乙 写作", "launcher"};
  const std::vector<std::string> wanted{"app 写作 [\"" + kFirstProgram + "\",\"" + kSecondProgram + "\"]",
                                        "web 写作 [\"custom:3\",\"custom:1\",\"custom:2\"]"};
  {
    DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "first.log");
    ASSERT_TRUE(program.started()) << program.output();
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", program.process(), kStartBound)) << program.output();
    ASSERT_TRUE(run_sql(database, seed_catalogue()));
    ASSERT_TRUE(program.open_workbench()) << program.output();
    auto& driver = program.driver();

    // 丙站 dropped on 甲站 takes its place; 甲站 and 乙站 move down one.
    ASSERT_TRUE(driver.drag(third_site, first_site, [&] { return orders().size() == 1; }))
        << ::testing::PrintToString(orders()) << program.output();
    EXPECT_TRUE(stands_before(driver, third_site, first_site));
    // 编辑器乙 stands first until a person moves it: dropped on 编辑器甲, it goes after it.
    EXPECT_TRUE(stands_before(driver, second_program, first_program));
    ASSERT_TRUE(driver.drag(second_program, first_program, [&] { return orders().size() == 2; }))
        << ::testing::PrintToString(orders()) << program.output();
    EXPECT_TRUE(stands_before(driver, first_program, second_program));
    EXPECT_EQ(orders(), wanted);
    // Read by the driver all along, as a screen reader reads it, the page's web process never died (the
    // program would load the page again, and a test would go on with a page that had lost its state).
    EXPECT_FALSE(web_process_died(program.output())) << program.output();
  }

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "second.log");
  ASSERT_TRUE(program.open_workbench()) << program.output();
  EXPECT_TRUE(stands_before(program.driver(), third_site, first_site)) << program.output();
  EXPECT_TRUE(stands_before(program.driver(), first_program, second_program)) << program.output();
  EXPECT_EQ(orders(), wanted);
  EXPECT_FALSE(web_process_died(program.output())) << program.output();
}

INSTANTIATE_TEST_SUITE_P(AtEachScale, DraggedOrderOnTheDesktop, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace
}  // namespace tavolet

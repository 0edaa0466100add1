// Sites and programs put in the user's own order by a drag with the real pointer in WebKitGTK, as a person
// does it on the tools page: a site row of the catalogue dropped on another, a program row of the tools
// list dropped on another. Each order is stored in navigation_manual_orders, shown at once and shown again
// after a restart, at desktop scale 1 and 2, in zh_CN.UTF-8 with the accessibility bus on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/accessibility_driver.h"
#include "support/database_file.h"
#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::first_column;
using test_support::run_sql;
using test_support::x::AccessibilityDriver;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;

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
    return first_column(database, "SELECT kind||' '||category||' '||ids FROM navigation_manual_orders ORDER BY kind");
  }

  std::unique_ptr<XSession> session;
  std::map<std::string, std::string> environment;
  fs::path database;
};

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
    // The program's own start-up writes may hold the file, or its tables may still be in the making, past
    // the lock wait on a busy machine: the rows go in whole, once it lets them.
    ASSERT_TRUE(poll_until([&] { return run_sql(database, "BEGIN IMMEDIATE;" + seed_catalogue() + "COMMIT;"); },
                           kStartBound));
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
  }

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "second.log");
  ASSERT_TRUE(program.open_workbench()) << program.output();
  EXPECT_TRUE(stands_before(program.driver(), third_site, first_site)) << program.output();
  EXPECT_TRUE(stands_before(program.driver(), first_program, second_program)) << program.output();
  EXPECT_EQ(orders(), wanted);
}

INSTANTIATE_TEST_SUITE_P(AtEachScale, DraggedOrderOnTheDesktop, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace
}  // namespace tavolet

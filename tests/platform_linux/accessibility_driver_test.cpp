// The control driver of the desktop tests against a small WebKitGTK page under openbox, at desktop scale 1
// and 2: a control found by its role and name, clicked and typed into through XTest at its place on the
// screen, read back from the tree (a field's text, a live region's words), a row scrolled into view before
// its click, a button whose name changes, and a missing control failing with the controls the program showed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/accessibility_driver.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
using namespace std::chrono_literals;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;

class DriverOnTheDesktop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::string error;
    session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    auto environment = AccessibilityDriver::program_environment(*session);
    environment["GDK_SCALE"] = std::to_string(GetParam());
    page = ChildProcess::start({TAVOLET_ACCESSIBLE_PAGE_FIXTURE}, environment, session->root() / "page.log", &error);
    ASSERT_TRUE(page) << error;
    driver = AccessibilityDriver::start(*session, page->pid(), &error);
    ASSERT_TRUE(driver) << error;
    ASSERT_TRUE(driver->wait_for({"heading", "还没有点", "fixture"}, nullptr, kStartBound)) << page->output();
  }
  std::unique_ptr<XSession> session;
  std::unique_ptr<ChildProcess> page;
  std::unique_ptr<AccessibilityDriver> driver;
};

TEST_P(DriverOnTheDesktop, FindsClicksTypesAndReadsControlsByRoleAndName) {
  EXPECT_EQ(driver->scale(), GetParam()) << "the scale is read from where the window stands";

  struct Step {
    const char* what;
    std::function<::testing::AssertionResult()> act;
    ControlQuery then;  // found once the step has landed
  };
  const Step steps[] = {
      // A click at the wrong place (a scale not applied) hits nothing, and the name stays.
      {"a button whose name changes when clicked", [&] { return driver->click({"push button", "保存"}); },
       {"push button", "已保存", "fixture"}},
      {"the page saw that click", [&] { return ::testing::AssertionSuccess(); }, {"heading", "保存了"}},
      // The list shows its first rows only; the last one is scrolled to before the pointer goes there.
      {"a row out of view", [&] { return driver->click({"push button", "第 60 行"}); },
       {"heading", "点了第 60 行"}},
      {"a field typed into, Chinese included",
       [&] { return driver->type_into({"entry", "名称"}, "Tavolet 桌宠 v2"); }, {"entry", "名称"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_TRUE(driver->wait_for(step.then));
  }

  Control row;
  ASSERT_TRUE(driver->wait_for({"push button", "第 60 行"}, &row));
  EXPECT_EQ(row.visible, row.extents) << "the clicked row stands whole inside its list";
  std::string typed;
  ASSERT_TRUE(driver->read_text({"entry", "名称"}, &typed));
  EXPECT_EQ(typed, "Tavolet 桌宠 v2");
  std::string noted;
  ASSERT_TRUE(driver->read_text(ControlQuery::containing("status bar", ""), &noted));
  EXPECT_EQ(noted, "草稿已保存") << "a live region's words, from the line inside it";
  EXPECT_TRUE(driver->wait_gone({"push button", "保存"}, 5s)) << "the old name is gone";
}

TEST_P(DriverOnTheDesktop, AMissingControlFailsWithTheControlsItSaw) {
  const auto missing = driver->wait_for({"push button", "删除"}, nullptr, 1s);
  ASSERT_FALSE(missing);
  const std::string message = missing.message();
  EXPECT_NE(message.find("push button named '删除'"), std::string::npos) << message;
  EXPECT_NE(message.find("fixture | push button | 保存"), std::string::npos) << message;
  EXPECT_NE(message.find("fixture | entry | 名称"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(AtEachScale, DriverOnTheDesktop, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace
}  // namespace tavolet

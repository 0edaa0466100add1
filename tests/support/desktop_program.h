// One start of the real program on a test's X session, driven as a person drives it: the workbench shown by
// its shortcut, a page chosen by its tab in the rail, every control found through the accessibility driver.
// The end of the object ends the program as the desktop does (SIGTERM) and expects a clean exit.
//
//   DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, environment, "first.log");
//   ASSERT_TRUE(program.open_page("设置")) << program.output();
//   ASSERT_TRUE(program.driver().type_into({"entry", "用户名"}, "mika"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility_driver.h"
#include "support/x_harness.h"

namespace tavolet::test_support::x {

class DesktopProgram {
 public:
  static constexpr std::chrono::milliseconds kStartBound{120000};

  DesktopProgram(XSession& session, const std::vector<std::string>& argv,
                 std::map<std::string, std::string> environment, const std::string& log);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // The process and its driver both started.
  bool started() const { return process_ && driver_; }
  bool running() const { return process_ && process_->running(); }
  std::string output() const;
  ChildProcess& process() { return *process_; }
  AccessibilityDriver& driver() { return *driver_; }
  XInput& input() { return driver_->input(); }

  // The names of one look at a window's controls (its texts among them), in the order the tree holds them,
  // one a line: what a screen reader reads of the page.
  std::string window_text(const std::string& window);
  // The workbench window while it is shown.
  std::optional<XWindowInfo> workbench() const;
  // Waits for the pet, then presses the workbench's shortcut until the workbench shows; its place.
  std::optional<XWindowInfo> open_workbench(std::chrono::milliseconds bound = kStartBound);
  // Clicks the workbench's 关闭 until the workbench is hidden; at once when it is not shown.
  ::testing::AssertionResult close_workbench(std::chrono::milliseconds bound = kStartBound);
  // Ends the process at once, as a crash or a power cut does (SIGKILL), and answers how it ended; the object
  // then expects no clean exit, and its output stays readable.
  std::optional<int> kill(std::chrono::milliseconds bound = kStartBound);
  // Clicks the control until `arrived` answers true, or until the control `then` shows (a dialog's field):
  // a click while the page still lays itself out, or while a closing dialog still covers it, lands
  // elsewhere.
  ::testing::AssertionResult click_until(const ControlQuery& control, const std::function<bool()>& arrived,
                                         std::chrono::milliseconds bound = kStartBound);
  ::testing::AssertionResult click_until(const ControlQuery& control, const ControlQuery& then,
                                         std::chrono::milliseconds bound = kStartBound);
  // Clicks a button that is disabled or leaves while its work runs (a merge, a submit) until it has been
  // taken: a click that landed before the page was ready is clicked again, yet the work is never asked twice.
  ::testing::AssertionResult click_until_taken(const ControlQuery& button,
                                               std::chrono::milliseconds bound = kStartBound);
  // Shows the workbench and clicks the rail's tab of that name until `arrived` answers true (by default,
  // once the tab is the selected one). A click while the page is still loading may land nowhere.
  ::testing::AssertionResult open_page(const std::string& tab, const std::function<bool()>& arrived = {},
                                       std::chrono::milliseconds bound = kStartBound);

 private:
  XSession& session_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<AccessibilityDriver> driver_;
  std::string error_;
};

// Signs in through the settings page's password form as it stands (its remembering switches at their
// defaults): the user name, the password, then its 登录 button.
::testing::AssertionResult sign_in_with_password(AccessibilityDriver& driver, const std::string& name,
                                                 const std::string& password);

}  // namespace tavolet::test_support::x

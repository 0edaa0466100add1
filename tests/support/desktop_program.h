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
#include <initializer_list>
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
  // The lines of the program's log that say a web process ended under its windows (the pet's renderer
  // failed, another window's page was loaded again): the program loads its pages again after such an end,
  // so a test that reads only files and the tree after it may pass over the crash.
  std::vector<std::string> web_process_ends() const;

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

// Presses `key` until `target` holds the focus, each press once the focus has left where it was: the keyboard
// path a person takes through a page, whatever stops the page puts on the way, never a count of presses.
::testing::AssertionResult move_focus_to(AccessibilityDriver& driver, std::initializer_list<unsigned long> key,
                                         const ControlQuery& target,
                                         std::chrono::milliseconds bound = AccessibilityDriver::kBound);

// Waits until the words of `window` hold `part`: a control's name, or the text of a paragraph, a status line
// or a box that gives no name of its own (a setting's hint, a page's reason), as a screen reader reads them.
::testing::AssertionResult wait_for_words(AccessibilityDriver& driver, const std::string& window,
                                          const std::string& part,
                                          std::chrono::milliseconds bound = AccessibilityDriver::kBound);

}  // namespace tavolet::test_support::x

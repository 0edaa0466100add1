/*
 * Starts the program as a child process, attaches an accessibility driver to its pid, and turns
 * clicks, key presses and looks at the control tree into steps a test can assert. The click and
 * shortcut steps share one shape: see whether the goal is reached, act once, wait up to 3 s for
 * the effect, and repeat within the caller's bound, giving up early when the program has ended.
 * They need both the process and the driver, so they check started() before touching either. The
 * free functions at the end work on a driver alone.
 */
#include "support/desktop_program.h"

#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace tavolet::test_support::x {
using namespace std::chrono_literals;

namespace {
// Bounds the destructor's wait after SIGTERM, apart from the bounds callers pass to the steps.
constexpr auto kEndBound = 60s;
}

// A failed start is recorded as a test failure without ending the test: the reason stays in
// error_, and process_ or driver_ stays null, so started() answers false. When only the driver
// fails, the process keeps running and the destructor still ends it.
DesktopProgram::DesktopProgram(XSession& session, const std::vector<std::string>& argv,
                               std::map<std::string, std::string> environment, const std::string& log)
    : session_(session) {
  // Answering the driver's questions leaves allocations of the accessibility bridge for the life of the
  // process (see unwind_accessibility_leaks).
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // The caller's own ASAN_OPTIONS wins. Otherwise the test's value is carried over, or an empty
  // one, so the entry exists in the map before the next call works on it.
  if (!environment.contains("ASAN_OPTIONS")) environment["ASAN_OPTIONS"] = sanitizer ? sanitizer : "";
  unwind_accessibility_leaks(environment);
  process_ = ChildProcess::start(argv, environment, session.root() / log, &error_);
  EXPECT_TRUE(process_) << error_;
  if (!process_) return;
  driver_ = AccessibilityDriver::start(session, process_->pid(), &error_);
  EXPECT_TRUE(driver_) << error_;
}

DesktopProgram::~DesktopProgram() {
  driver_.reset();
  // Null after a failed start and after kill(), which resets it: in both cases there is no exit
  // left to judge.
  if (!process_) return;
  process_->signal(SIGTERM);
  // Any answer other than exit status 0 fails the test and prints the program's log.
  EXPECT_EQ(process_->wait_for_exit(kEndBound), std::optional<int>(0)) << process_->output();
}

// error_ serves two purposes: the reason of a failed start, and after kill() the log that was
// saved from the ended process.
std::string DesktopProgram::output() const { return process_ ? process_->output() : error_; }

std::string DesktopProgram::window_text(const std::string& window) {
  std::string text;
  if (!driver_) return text;
  // The window must match exactly, and unnamed controls are left out rather than giving empty
  // lines. An empty answer can therefore also mean that there is no driver.
  for (const auto& control : driver_->controls())
    if (control.window == window && !control.name.empty()) text += control.name + '\n';
  return text;
}

std::optional<XWindowInfo> DesktopProgram::workbench() const {
  // The window can exist without being viewable, and only a viewable one counts as shown.
  // close_workbench() and open_workbench() both rest on this answer.
  auto wb = session_.window_by_role("launcher");
  if (wb && wb->viewable) return wb;
  return std::nullopt;
}

::testing::AssertionResult DesktopProgram::close_workbench(std::chrono::milliseconds bound) {
  if (!started()) return ::testing::AssertionFailure() << "the program did not start: " << output();
  if (!workbench()) return ::testing::AssertionSuccess();
  return click_until({"push button", "关闭", "launcher"}, [&] { return !workbench(); }, bound);
}

// Answers nothing when no process is held, so a second call is harmless to the state. The log has
// to be copied into error_ before process_ is reset, because output() reads from the process as
// long as there is one.
std::optional<int> DesktopProgram::kill(std::chrono::milliseconds bound) {
  if (!process_) return std::nullopt;
  process_->signal(SIGKILL);
  const auto status = process_->wait_for_exit(bound);
  driver_.reset();
  // What it wrote stays the answer of output(); without the process the end expects no exit of it.
  error_ = process_->output();
  process_.reset();
  return status;
}

std::optional<XWindowInfo> DesktopProgram::open_workbench(std::chrono::milliseconds bound) {
  if (!started()) return std::nullopt;
  // Dereferencing process_ relies on the started() check above. A program that has ended by now
  // gets no key presses.
  if (!wait_for_window_or_exit(session_, "pet", *process_, bound) || !process_->running()) return std::nullopt;
  // The shortcut is taken once the program has grabbed it: a press before that reaches no one.
  poll_until(
      [&] {
        // Looking before each press keeps a repeated shortcut from reaching a workbench that is
        // already shown. An ended program also answers true, only to leave the loop; the return
        // below looks at the window again, so that case is not mistaken for success.
        if (workbench() || !process_->running()) return true;
        input().chord({XK_Control_L, XK_Shift_L, XK_L});
        // Each press gets 3 s to take effect before the next. With the default bound of 120 s that
        // allows about 40 presses at most.
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      bound);
  return workbench();
}

::testing::AssertionResult DesktopProgram::click_until(const ControlQuery& control,
                                                       const std::function<bool()>& arrived,
                                                       std::chrono::milliseconds bound) {
  // The overload that takes a second query, click_until_taken() and open_page() all end up here,
  // so the order of looking and clicking is decided in this one place.
  if (!started()) return ::testing::AssertionFailure() << "the program did not start: " << output();
  ::testing::AssertionResult last = ::testing::AssertionSuccess();
  const bool done = poll_until(
      [&] {
        // If the goal already holds, no click is made at all. Callers whose goal may be true
        // beforehand have to rule that out themselves, as click_until_taken() does.
        if (arrived() || !process_->running()) return true;
        // A click that fails answers true to stop the polling, not to report success; the failure
        // is kept in `last`.
        if (!(last = driver_->click(control, bound))) return true;
        return poll_until(arrived, 3s);
      },
      bound);
  // The order matters: `done` is also true after a failed click or an ended program, so both are
  // sorted out before it is trusted. A program that ends right after the goal was reached still
  // counts as a failure.
  if (!last) return last;
  if (!process_->running()) return ::testing::AssertionFailure() << "the program ended";
  if (!done) return ::testing::AssertionFailure() << "clicks on the " << control.describe() << " changed nothing";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopProgram::click_until(const ControlQuery& control, const ControlQuery& then,
                                                       std::chrono::milliseconds bound) {
  auto done = click_until(
      control,
      [&] {
        auto found = driver_->find(then);
        // A control can be in the tree before it has any size; only one with a width counts as
        // shown.
        return found && found->extents.width > 0;
      },
      bound);
  if (!done) return done << "; no " << then.describe() << " showed";
  return done;
}

::testing::AssertionResult DesktopProgram::click_until_taken(const ControlQuery& button,
                                                             std::chrono::milliseconds bound) {
  if (!started()) return ::testing::AssertionFailure() << "the program did not start: " << output();
  // Without this wait, a button that starts out disabled would meet the goal below at once, and
  // the call would succeed without a click.
  if (auto shown = driver_->wait_until(button, "enabled", [](const Control& c) { return c.has("enabled"); }, nullptr,
                                       bound);
      !shown)
    return shown;
  return click_until(
      button,
      [&] {
        // Gone and disabled both count as taken. click_until() asks this before every click, so a
        // button that has reacted is not clicked again.
        auto found = driver_->find(button);
        return !found || !found->has("enabled");
      },
      bound);
}

::testing::AssertionResult DesktopProgram::open_page(const std::string& tab, const std::function<bool()>& arrived,
                                                     std::chrono::milliseconds bound) {
  // Success here also implies that started() held, which the default goal below needs when it uses
  // the driver.
  if (!open_workbench(bound)) return ::testing::AssertionFailure() << "the workbench did not show";
  const ControlQuery query("page tab", tab, "launcher");
  return click_until(
      query,
      [&] {
        // An empty function means the default goal. When the tab is already selected, that goal
        // holds before any click, and the page is left as it is.
        if (arrived) return arrived();
        auto found = driver_->find(query);
        return found && found->has("selected");
      },
      bound);
}

std::vector<std::string> DesktopProgram::web_process_ends() const {
  std::vector<std::string> ends;
  std::istringstream log(output());
  // Whole log lines are kept, in log order, and a line with both marks is added once.
  for (std::string line; std::getline(log, line);)
    if (line.find("target:pet_renderer;action:process_failed") != std::string::npos ||
        line.find("target:window_renderer;action:reload") != std::string::npos)
      ends.push_back(line);
  return ends;
}

::testing::AssertionResult sign_in_with_password(AccessibilityDriver& driver, const std::string& name,
                                                 const std::string& password) {
  // Each step runs only if the one before it succeeded, so the button is not clicked on a
  // half-filled form, and the first failure is what the caller sees.
  if (auto typed = driver.type_into({"entry", "用户名"}, name); !typed) return typed;
  if (auto typed = driver.type_into({"password text", "密码"}, password); !typed) return typed;
  return driver.click({"push button", "登录"});
}

::testing::AssertionResult move_focus_to(AccessibilityDriver& driver, std::initializer_list<unsigned long> key,
                                         const ControlQuery& target, std::chrono::milliseconds bound) {
  // A page has far fewer stops than this between any two of its controls.
  constexpr int kMostStops = 60;
  // Every node that says it has the focus: a control the page just redrew may keep the state a while after
  // the focus left it, beside the one that has it now.
  auto focused = [&] {
    std::vector<Control> out;
    for (auto& control : driver.controls(target.window))
      if (control.depth >= 2 && control.has("focused")) out.push_back(control);
    return out;
  };
  // Joins the paths into one string to compare two looks. Going from control A alone to A and B
  // together changes the string, so a stale focus beside the new one still counts as a move.
  auto paths = [](const std::vector<Control>& controls) {
    std::string out;
    for (const auto& c : controls) out += c.path + " ";
    return out;
  };
  std::string trail;
  for (int stop = 0; stop < kMostStops; ++stop) {
    // The target is looked for before the key is pressed, so a target that already has the focus
    // costs no press. The trail collects every stop for the failure message.
    const auto now = focused();
    for (const auto& c : now)
      if (target.matches(c)) return ::testing::AssertionSuccess();
    trail += " >";
    for (const auto& c : now) trail += " " + c.role + " '" + c.name + "'";
    if (now.empty()) trail += " nothing";
    driver.input().chord(key);
    // The next press only once this one has moved the focus: on a busy machine a key may take a while to
    // reach the page, and a second press before then would pass the control by.
    const std::string before = paths(now);
    if (!poll_until([&] { return paths(focused()) != before; }, bound))
      return ::testing::AssertionFailure() << "the focus did not move on from" << trail;
  }
  return ::testing::AssertionFailure() << target.describe() << " never took the focus; it went" << trail;
}

::testing::AssertionResult wait_for_words(AccessibilityDriver& driver, const std::string& window,
                                          const std::string& part, std::chrono::milliseconds bound) {
  // The nodes whose words are not their names: reading every node's text would make each look slow.
  static const std::vector<std::string> wordy{"paragraph",  "section",     "panel",             "status bar",
                                              "alert",      "notification", "label",            "static",
                                              "text",       "definition",  "description value", "description term"};
  std::string seen;
  const bool found = poll_until(
      [&] {
        // Cleared on each look, so a failure lists the texts of the last look only.
        seen.clear();
        for (const auto& c : driver.controls(window)) {
          if (c.depth < 2 || c.extents.width <= 0) continue;
          if (c.name.find(part) != std::string::npos) return true;
          // Names were compared just above, so a control's own text is read only when it has no
          // name and its role is in the list.
          if (!c.name.empty() || std::find(wordy.begin(), wordy.end(), c.role) == wordy.end()) continue;
          std::string text;
          // A control whose text cannot be read is passed over, and the next look tries again.
          // Words split between two controls do not match, since each text is searched alone.
          if (!driver.read_text(c, &text) || text.empty()) continue;
          if (text.find(part) != std::string::npos) return true;
          seen += "  " + c.role + ": " + text + "\n";
        }
        return false;
      },
      bound);
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no words '" << part << "' in window " << window << " within "
                                       << bound.count() << " ms; its unnamed texts were:\n"
                                       << seen;
}

}  // namespace tavolet::test_support::x

// Drives the program under test as a person does, finding its controls as a screen reader does: by their
// accessible role and name on the session's accessibility bus, never by pixels or fixed offsets. Moving a
// control on a page then breaks no desktop test, and a control without a name shows in the tests.
//
//   auto driver = AccessibilityDriver::start(*session, program->pid(), &error);
//   ASSERT_TRUE(driver) << error;
//   ASSERT_TRUE(driver->click({"page tab", "设置", "launcher"}));
//   ASSERT_TRUE(driver->type_into({"entry", "搜索工具"}, "mousepad"));
//   ASSERT_TRUE(driver->wait_until({"push button", "保存"}, "enabled", [](auto& c) { return c.has("enabled"); }));
//
// Every wait is for a state within a bound, read anew from the tree each look; a miss fails with the
// (window, role, name) of every control the program showed at the last look. Clicks and keys go through
// XTest at the control's place on the screen, scrolled into view first, at any desktop scale (AT-SPI gives
// GTK's logical pixels; the driver finds the scale from the program's windows).
//
// The AT-SPI client runs in a program of its own (tavolet_accessibility_agent), one per driver: libatspi
// starts once per process, on the first session bus it sees, and one test program runs many X sessions.
// Roles are AT-SPI's role names: "push button", "toggle button", "check box", "radio button", "entry",
// "password text", "combo box", "link", "slider", "page tab", "menu item", "list item", "heading", "label".
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/x_input.h"

namespace tavolet::test_support::x {

class XSession;

struct Control {
  std::string path;    // child indices from the application down, as the agent names the node
  int depth = 0;       // 0 for the application
  std::string window;  // WM_WINDOW_ROLE of the top-level window it stands in ("launcher"), else its title
  std::string role, name, description;
  std::string text;   // an editable field's text
  std::string value;  // a slider's or progress bar's current value
  std::vector<std::string> states;  // "showing", "focused", "checked", "pressed", "selected", "enabled", ...
  Rect extents;   // on the screen, in the X server's pixels
  Rect visible;   // the part of it inside every enclosing box (its window, a scrolled list); empty when none
  bool has(std::string_view state) const;
  Point centre() const;  // of the visible part
};

struct ControlQuery {
  ControlQuery(std::string role_, std::string name_, std::string window_ = {}, bool name_contains_ = false)
      : role(std::move(role_)), name(std::move(name_)), window(std::move(window_)), name_contains(name_contains_) {}
  // A control of that role whose name holds `part` ("3 项" in "已选 3 项").
  static ControlQuery containing(std::string role, std::string part, std::string window = {}) {
    return ControlQuery(std::move(role), std::move(part), std::move(window), true);
  }
  // The same query for the one of several like-named controls whose description (its tooltip's words) is
  // `words`: the 编辑 of one row among the 编辑 of every row.
  ControlQuery described(std::string words) const {
    ControlQuery out = *this;
    out.description = std::move(words);
    return out;
  }
  std::string role;  // empty: any role
  std::string name;
  std::string window;  // empty: any window of the program; else a window's WM_WINDOW_ROLE or title
  bool name_contains = false;
  std::optional<std::string> description;  // unset: any description
  bool matches(const Control& control) const;
  std::string describe() const;
};

class AccessibilityDriver {
 public:
  static constexpr std::chrono::milliseconds kBound{30000};

  // The environment of a program the driver is to read, from the session's: GTK's accessibility bridge
  // keeps a copy of each web view's plug address it hands the agent, in GLib allocations whose stack only the
  // slow unwinder shows the leak checker to be the bridge's (unwind_accessibility_leaks), not the program's.
  static std::map<std::string, std::string> program_environment(const XSession& session);

  // Starts the agent on `session`'s accessibility bus for the program of process `program`; null with the
  // reason in `error` when the session runs without the bus or the agent cannot start.
  static std::unique_ptr<AccessibilityDriver> start(const XSession& session, pid_t program,
                                                    std::string* error = nullptr);
  ~AccessibilityDriver();
  AccessibilityDriver(const AccessibilityDriver&) = delete;
  AccessibilityDriver& operator=(const AccessibilityDriver&) = delete;

  // The program restarted: the controls are read from its new process.
  void follow(pid_t program);
  XInput& input() { return input_; }
  // Pixels of the X server per logical pixel of the program (2 at GDK_SCALE=2), once a look has seen a
  // window of the program; 1 before.
  int scale() const { return scale_; }

  // One look at every node of the program's windows, depth first; with `window` (a WM_WINDOW_ROLE or
  // title), at the windows and the nodes of that window only.
  std::vector<Control> controls(const std::string& window = {});
  // The first control of one look that matches, without waiting.
  std::optional<Control> find(const ControlQuery& query);

  // Waits until a control matches (and is drawn: it has extents), answering it in `found`.
  ::testing::AssertionResult wait_for(const ControlQuery& query, Control* found = nullptr,
                                      std::chrono::milliseconds bound = kBound);
  // Waits until a matching control is in `state` ("its name changed", "enabled"), answering it in `found`.
  ::testing::AssertionResult wait_until(const ControlQuery& query, const std::string& state,
                                        const std::function<bool(const Control&)>& reached,
                                        Control* found = nullptr, std::chrono::milliseconds bound = kBound);
  // Waits until the controls of `window` stand still (the same ones, named the same, at the same places) for
  // `quiet`: a page still filling in moves what a click aims at, or puts another control in its place.
  ::testing::AssertionResult wait_until_still(const std::string& window, std::chrono::milliseconds quiet,
                                              std::chrono::milliseconds bound = kBound);
  // Waits until no control matches.
  ::testing::AssertionResult wait_gone(const ControlQuery& query, std::chrono::milliseconds bound = kBound);
  // Waits until a matching control's whole text holds `words`: a status line or an alert, whose words are
  // its text and not its name. Answers that text in `text`.
  ::testing::AssertionResult wait_for_text(const ControlQuery& query, const std::string& words,
                                           std::string* text = nullptr, std::chrono::milliseconds bound = kBound);
  // Scrolls the control until all of it (or as much as its box can show) is inside every enclosing box.
  ::testing::AssertionResult scroll_into_view(const ControlQuery& query, Control* shown = nullptr,
                                              std::chrono::milliseconds bound = kBound);
  // Scrolls it into view and, once it stands still, clicks the middle of its visible part with the left
  // button.
  ::testing::AssertionResult click(const ControlQuery& query, std::chrono::milliseconds bound = kBound);
  // Clicks into the field, selects what it holds and types `text` over it (any characters, through XTest).
  ::testing::AssertionResult type_into(const ControlQuery& query, std::string_view text,
                                       std::chrono::milliseconds bound = kBound);
  // Does the control's first action without the pointer (a button's press), for controls a pointer cannot
  // reach (a window behind another).
  ::testing::AssertionResult press(const ControlQuery& query, std::chrono::milliseconds bound = kBound);
  // The control's whole text (a field's, a paragraph's; of a box without one, such as a live region or an
  // alert, the lines inside it), read from the tree instead of a screenshot.
  ::testing::AssertionResult read_text(const ControlQuery& query, std::string* text,
                                       std::chrono::milliseconds bound = kBound);

  // The whole text of a control of the last look (an unnamed paragraph found by its place in the tree).
  ::testing::AssertionResult read_text(const Control& control, std::string* text);

  // Scrolls both into view together (two rows of one list) and answers them as they then stand.
  ::testing::AssertionResult scroll_both_into_view(const ControlQuery& first, const ControlQuery& second,
                                                   Control* first_shown, Control* second_shown,
                                                   std::chrono::milliseconds bound = kBound);

  // The controls of a look a person operates (buttons, toggles, check boxes, radios, fields, combo boxes,
  // links, sliders, tabs, menu items) that are drawn and have no name, a screen reader's silence, as lines
  // "window | role | path" where the path runs through the named boxes that hold it.
  static std::vector<std::string> unnamed_controls(const std::vector<Control>& controls);
  // A person's drag of one control onto another with the left button: both scrolled into view, `moved`
  // taken near its start (where a row's icon or title stands, away from its buttons), carried onto `onto`
  // and held there until the page shows `onto` as where the drop lands (the "dropeffect" attribute of the
  // draggable row it is or stands in is "move"), then released; then waits until `dropped` answers true. A drag that never began, a target the
  // page never marked, or a drop that changed nothing fails, saying which.
  ::testing::AssertionResult drag(const ControlQuery& moved, const ControlQuery& onto,
                                  const std::function<bool()>& dropped, std::chrono::milliseconds bound = kBound);
  // The control's object attributes as its page gives them now ("tag", "grabbed", "dropeffect"); empty when
  // the node is gone.
  std::map<std::string, std::string> attributes(const Control& control);

  // The named controls of a look as lines "window | role | name", for a failure's message.
  static std::string describe(const std::vector<Control>& controls);

 private:
  AccessibilityDriver(const XSession& session, pid_t agent, int to_agent, int from_agent, pid_t program);
  // One command to the agent; its answer lines without the closing "end". False when it failed or died.
  bool ask(const std::string& command, std::vector<std::string>& answer, std::string* error = nullptr);
  std::vector<Control> read(const std::string& command);
  ::testing::AssertionResult act(const std::string& verb, const Control& control, std::string* answer = nullptr);
  ::testing::AssertionResult missing(const ControlQuery& query, const std::string& what);
  void place_windows(std::vector<Control>& controls);

  const XSession& session_;
  pid_t agent_;
  int to_agent_, from_agent_;
  std::string pending_;  // read from the agent past the last answer's line
  pid_t program_;
  XInput input_;
  int scale_ = 1;
  std::vector<Control> last_look_;
  std::string problem_;  // why the last look read nothing, when it failed
};

}  // namespace tavolet::test_support::x

// Every control a person operates in the program's windows has a name a screen reader can speak: the
// workbench's pages one after the other, the capture overlay and its editor, a pinned picture, the pet's
// hover menu and a due health reminder, as the accessibility bus shows them. A small page with an icon
// button without a name proves that the walk finds such a control and says where it is.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/keysym.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture_desk.h"
#include "support/accessibility_driver.h"
#include "support/pulse_daemon.h"
#include "voice_settings_seed.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
using namespace std::chrono_literals;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::poll_until;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

// The controls of one window once two looks in a row agree: the page has drawn what it shows.
std::vector<Control> settled(AccessibilityDriver& driver, const std::string& window) {
  std::vector<Control> last;
  auto key = [](const std::vector<Control>& look) {
    std::vector<std::string> out;
    for (const auto& c : look) out.push_back(c.path + c.role + c.name);
    return out;
  };
  poll_until(
      [&] {
        std::vector<Control> now;
        for (auto& c : driver.controls(window))
          if (c.window == window) now.push_back(std::move(c));
        const bool same = !now.empty() && key(now) == key(last);
        last = std::move(now);
        return same;
      },
      kBound, 300ms);
  return last;
}

TEST(AccessibleNames, AnUnnamedIconButtonIsListedByItsWindowRoleAndPath) {
  struct Case {
    const char* page;
    std::vector<std::string> argv;
    bool unnamed;
  };
  const Case cases[] = {{"every control named", {TAVOLET_ACCESSIBLE_PAGE_FIXTURE}, false},
                        {"an icon button without a name",
                         {TAVOLET_ACCESSIBLE_PAGE_FIXTURE, "--unnamed-icon-button"},
                         true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string error;
    auto session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    auto page = ChildProcess::start(c.argv, AccessibilityDriver::program_environment(*session),
                                    session->root() / "page.log", &error);
    ASSERT_TRUE(page) << error;
    auto driver = AccessibilityDriver::start(*session, page->pid(), &error);
    ASSERT_TRUE(driver) << error;
    ASSERT_TRUE(driver->wait_for({"push button", "第 60 行", "fixture"}, nullptr, kStartBound));
    const auto unnamed = AccessibilityDriver::unnamed_controls(settled(*driver, "fixture"));
    if (!c.unnamed) {
      EXPECT_TRUE(unnamed.empty()) << listed(unnamed);
      continue;
    }
    ASSERT_EQ(unnamed.size(), 1u) << listed(unnamed);
    EXPECT_EQ(unnamed[0].rfind("fixture | push button | scroll pane > document web > section > push button #", 0), 0u)
        << unnamed[0];
  }
}

// The program on a desktop under openbox, its workbench opened by its shortcut.
class AccessibleNamesOfTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
    std::string error;
    session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    ASSERT_NO_FATAL_FAILURE(
        prepare(std::filesystem::path(session->environment().at("XDG_DATA_HOME")) / "app.tavolet.pet"));
    auto environment = AccessibilityDriver::program_environment(*session);
    ASSERT_NO_FATAL_FAILURE(prepare_environment(environment));
    program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                  session->root() / "program.log", &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
    driver = AccessibilityDriver::start(*session, program->pid(), &error);
    ASSERT_TRUE(driver) << error;
  }
  // What an earlier run left in the program's data folder, before this run starts.
  virtual void prepare(const std::filesystem::path& /*data*/) {}
  // The program's environment, before it starts (a sound server of its own).
  virtual void prepare_environment(std::map<std::string, std::string>& /*environment*/) {}
  void TearDown() override {
    if (!program) return;
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
  }
  // Shows the window of `role` by its shortcut, pressed again while it has not come.
  ::testing::AssertionResult show_by_shortcut(const std::string& role, std::initializer_list<unsigned long> keys) {
    const auto shown = [&] {
      auto window = session->window_by_role(role);
      return window && window->viewable;
    };
    poll_until(
        [&] {
          if (shown() || !program->running()) return true;
          driver->input().chord(keys);
          return poll_until(shown, 3s);
        },
        kStartBound);
    if (shown()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << role << " window: " << program->output();
  }
  // The capture's shortcut and a drag from (300, 200) to (699, 399) once the overlay takes the pointer: the
  // overlay's window, empty when it did not come.
  std::string select_region() {
    if (!poll_until([&] { return test_support::capture_pool_warm(*program); }, kStartBound)) return {};
    const std::string window = test_support::start_capture(*driver, *session, kBound);
    auto& input = driver->input();
    if (window.empty() || !input.wait_until_pointer_free(kBound)) return {};
    input.move({300, 200});
    input.button(1, true);
    input.move({500, 300});
    input.move({699, 399});
    input.button(1, false);
    return window;
  }
  std::unique_ptr<XSession> session;
  std::unique_ptr<ChildProcess> program;
  std::unique_ptr<AccessibilityDriver> driver;
};

TEST_F(AccessibleNamesOfTheProgram, EveryControlOfEachWorkbenchPageHasAName) {
  ASSERT_TRUE(show_by_shortcut("launcher", {XK_Control_L, XK_Shift_L, XK_L}));
  ASSERT_TRUE(driver->wait_for({"page tab", "工具", "launcher"}, nullptr, kStartBound));
  std::vector<std::string> tabs;
  for (const auto& c : settled(*driver, "launcher"))
    if (c.role == "page tab") tabs.push_back(c.name);
  ASSERT_GE(tabs.size(), 8u) << AccessibilityDriver::describe(driver->controls());

  std::vector<std::string> unnamed;
  std::set<std::string> seen;
  std::size_t walked = 0;
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(driver->click({"page tab", tab, "launcher"}));
    ASSERT_TRUE(driver->wait_until({"page tab", tab, "launcher"}, "selected",
                                   [](const Control& c) { return c.has("selected"); }));
    const auto look = settled(*driver, "launcher");
    walked += look.size();
    for (auto& line : AccessibilityDriver::unnamed_controls(look))
      if (seen.insert(line).second) unnamed.push_back("[" + tab + "] " + line);
  }
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
  EXPECT_GT(walked, tabs.size() * 10) << "each page was read whole";
}

TEST_F(AccessibleNamesOfTheProgram, EveryControlOfTheCaptureOverlayHasAName) {
  // The overlay as it asks for a region; its buttons with a selection are walked with the editor's.
  ASSERT_TRUE(poll_until([&] { return test_support::capture_pool_warm(*program); }, kStartBound)) << program->output();
  const std::string overlay = test_support::start_capture(*driver, *session, kStartBound);
  ASSERT_FALSE(overlay.empty()) << AccessibilityDriver::describe(driver->controls()) << program->output();
  const auto look = settled(*driver, overlay);
  const auto unnamed = AccessibilityDriver::unnamed_controls(look);
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
  driver->input().chord({XK_Escape});
}

// The windows a capture leads to, each shown as a person shows it and walked once a control it must hold
// is drawn: the overlay with a region dragged, the editor's toolbar after its 完成选区, its style options
// with a tool chosen, the pin its 贴到桌面 makes, then the pet's hover menu with the pointer on the figure.
TEST_F(AccessibleNamesOfTheProgram, EveryControlOfTheEditorAPinAndThePetsMenuHasAName) {
  const auto viewable_window = [&](const std::function<bool(const XWindowInfo&)>& which) {
    std::string role;
    poll_until(
        [&] {
          for (const auto& w : session->windows())
            if (w.viewable && which(w)) role = w.role;
          return !role.empty();
        },
        kBound);
    return role;
  };
  std::string editor;
  struct Shown {
    const char* what;
    std::function<std::string()> show;  // the window's role once shown, empty when it did not show
    ControlQuery drawn;                 // a control it holds once its page has drawn
  };
  const Shown windows[] = {
      {"the overlay with a region", [&] { return editor = select_region(); }, {"push button", "完成选区"}},
      {"the editor's toolbar",
       [&] { return driver->click({"push button", "完成选区", editor}) ? editor : std::string(); },
       {"push button", "复制到剪贴板 (Enter)"}},
      {"the editor's style options",
       [&] {
         const auto clicked = driver->click({"toggle button", "矩形", editor});
         EXPECT_TRUE(clicked);
         return clicked ? editor : std::string();
       },
       {"toggle button", "红色"}},
      {"a pin",
       [&] {
         if (!driver->click({"push button", "贴到桌面", editor})) return std::string();
         return viewable_window([](const XWindowInfo& w) { return w.role.starts_with("pin-"); });
       },
       {"push button", "关闭贴图 (Esc)"}},
      {"the pet's hover menu",
       [&] {
         const auto pet = session->window_by_role("pet");
         if (!pet) return std::string();
         // Stirred by a pixel each look: the menu opens on the pointer's motion over the figure.
         int stir = 0;
         const bool open = poll_until(
             [&] {
               driver->input().move({pet->x + pet->width / 2 + (++stir % 2), pet->y + pet->height / 2});
               return driver->find(ControlQuery::containing("menu item", "", "pet")).has_value();
             },
             kBound);
         return open ? std::string("pet") : std::string();
       },
       {"menu item", "截图"}},
  };
  std::vector<std::string> unnamed;
  for (const auto& w : windows) {
    SCOPED_TRACE(w.what);
    const std::string window = w.show();
    ASSERT_FALSE(window.empty()) << AccessibilityDriver::describe(driver->controls()) << program->output();
    ControlQuery drawn = w.drawn;
    drawn.window = window;
    ASSERT_TRUE(driver->wait_for(drawn));
    const auto look = settled(*driver, window);
    ASSERT_TRUE(std::any_of(look.begin(), look.end(), [&](const Control& c) { return drawn.matches(c); }))
        << AccessibilityDriver::describe(look);
    for (auto& line : AccessibilityDriver::unnamed_controls(look))
      unnamed.push_back(std::string("[") + w.what + "] " + line);
  }
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
  driver->input().move({5, 5});
}

// The result of a copy, said in the toast's live region: a screen reader reads it from the bus in the
// moments the toast shows.
TEST_F(AccessibleNamesOfTheProgram, TheResultToastSaysWhatHappenedOnTheBus) {
  const std::string overlay = select_region();
  ASSERT_FALSE(overlay.empty()) << AccessibilityDriver::describe(driver->controls()) << program->output();
  ASSERT_TRUE(driver->click({"push button", "完成选区", overlay}));
  ASSERT_TRUE(driver->click({"push button", "复制到剪贴板 (Enter)", overlay}));
  std::string said;
  ASSERT_TRUE(driver->read_text(ControlQuery::containing("status bar", "", "capture-result"), &said))
      << program->output();
  EXPECT_EQ(said, "已复制到剪贴板");
  const auto unnamed = AccessibilityDriver::unnamed_controls(driver->controls("capture-result"));
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
}

// The drink reminder every minute, as an earlier run saved it: its card comes within the bound.
class AccessibleNamesOfADueReminder : public AccessibleNamesOfTheProgram {
 protected:
  void prepare(const std::filesystem::path& data) override {
    std::filesystem::create_directories(data);
    sqlite3* db = nullptr;
    const char* sql =
        "CREATE TABLE health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);"
        "INSERT INTO health_state(id,value) "
        "VALUES(1,'{\"settings\":{\"water\":{\"enabled\":true,\"minutes\":1},"
        "\"movement\":{\"enabled\":false,\"minutes\":60},\"eyes\":{\"enabled\":false,\"minutes\":90},"
        "\"muted\":false},\"day\":\"2000-01-01\",\"stats\":{\"focusMs\":0,\"completed\":0,\"water\":0,"
        "\"movement\":0,\"eyes\":0},\"mode\":\"work\",\"remainingMs\":1500000}');";
    const bool seeded = sqlite3_open((data / "launcher.sqlite3").c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    ASSERT_TRUE(seeded);
  }
};

TEST_F(AccessibleNamesOfADueReminder, EveryControlOfTheReminderCardHasAName) {
  // The shortest interval is a minute; the bound leaves room for a slow machine under the sanitizers.
  ASSERT_TRUE(driver->wait_for({"push button", "知道了", "health-reminder"}, nullptr, 180s))
      << program->output();
  const auto unnamed = AccessibilityDriver::unnamed_controls(settled(*driver, "health-reminder"));
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
}

// Dictation with a sound server of its own and a recogniser set up: the voice shortcut shows the bar.
class AccessibleNamesOfTheDictationBar : public AccessibleNamesOfTheProgram {
 protected:
  void prepare(const std::filesystem::path& data) override {
    // Nothing answers at the recogniser's address: the walk needs the bar, not a transcript.
    ASSERT_NO_FATAL_FAILURE(test_support::seed_voice_settings(
        data / "launcher.sqlite3", "http://127.0.0.1:9/v1/audio/transcriptions", "direct"));
  }
  void prepare_environment(std::map<std::string, std::string>& environment) override {
    std::string error;
    pulse = test_support::pulse::start_isolated_pulse(session->root(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL},
                                                      environment, error);
    ASSERT_TRUE(pulse) << error;
  }
  std::unique_ptr<ChildProcess> pulse;
};

TEST_F(AccessibleNamesOfTheDictationBar, EveryControlOfTheDictationBarHasAName) {
  ASSERT_TRUE(show_by_shortcut("voice-overlay", {XK_Alt_L, XK_q}));
  ASSERT_TRUE(driver->wait_for({"push button", "取消", "voice-overlay"})) << program->output();
  const auto unnamed = AccessibilityDriver::unnamed_controls(settled(*driver, "voice-overlay"));
  EXPECT_TRUE(unnamed.empty()) << "controls without a name:\n" << listed(unnamed);
  ASSERT_TRUE(driver->click({"push button", "取消", "voice-overlay"}));
}

}  // namespace
}  // namespace tavolet

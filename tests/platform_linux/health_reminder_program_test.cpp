// The health reminder of the real program under a window manager: a reminder that falls due appears beside
// the pet without taking the focus from the window the user works in, its click puts it away, and what
// fired is on disk for the next start.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform_linux/accessibility_tree.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
// The shortest interval is a minute; the bound leaves room for a slow machine under the sanitizers.
constexpr auto kDueBound = 180s;
constexpr auto kBound = 30s;
constexpr int kCanvasMargin = 120;  // at scale 1

std::string read_row(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM health_state WHERE id=1", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

bool write_row(const fs::path& database, const std::string& value) {
  sqlite3* db = nullptr;
  const std::string sql =
      "CREATE TABLE health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);"
      "INSERT INTO health_state(id,value) VALUES(1,'" +
      value + "');";
  bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// The drink reminder every minute, saved by an earlier run on an earlier day with `water` cards then.
bool write_water_every_minute(const fs::path& database, int water) {
  return write_row(database,
                   R"({"settings":{"water":{"enabled":true,"minutes":1},"movement":{"enabled":false,"minutes":60},)"
                   R"("eyes":{"enabled":false,"minutes":90},"muted":false},"day":"2000-01-01","stats":{"focusMs":0,)"
                   R"("completed":0,"water":)" +
                       std::to_string(water) + R"(,"movement":0,"eyes":0},"mode":"work","remainingMs":1500000})");
}

TEST(HealthReminderOnTheDesktop, ADueReminderAppearsBesideThePetWithoutTakingTheFocusAndIsDismissed) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  const test_support::x::XSessionOptions screen{.window_manager = true};
  auto session = XSession::start(screen, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(write_water_every_minute(data / "launcher.sqlite3", 7));

  // Started as at log-in: a launch by hand opens the workbench, which may come forward after the click
  // below (later on a desktop with the accessibility bus, where the program starts slower) and take the
  // focus.
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  ASSERT_TRUE(program->running()) << program->output();

  // The user works in another application's window.
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  Window other = XCreateSimpleWindow(input.display(), DefaultRootWindow(input.display()), 40, 40, 400, 300, 0,
                                     0, 0xffffff);
  XStoreName(input.display(), other, "other application");
  XMapRaised(input.display(), other);
  XFlush(input.display());
  std::uint64_t working = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.title == "other application" && w.viewable) {
            input.click({w.x + w.width / 2, w.y + w.height / 2});
            working = input.active();
          }
        return working != 0;
      },
      kBound));

  auto reminder_viewable = [&] {
    auto window = session->window_by_role("health-reminder");
    return window && window->viewable;
  };
  ASSERT_TRUE(poll_until([&] { return reminder_viewable() || !program->running(); }, kDueBound))
      << program->output();
  ASSERT_TRUE(reminder_viewable()) << program->output();
  EXPECT_EQ(input.active(), working) << "the reminder took the focus";

  const auto pet = *session->window_by_role("pet");
  const auto card = *session->window_by_role("health-reminder");
  EXPECT_EQ(card.width, 420);
  EXPECT_EQ(card.height, 360);
  const int figure_x = pet.x + kCanvasMargin, figure_y = pet.y + kCanvasMargin;
  EXPECT_EQ(card.x, std::clamp(figure_x - 420 - 16, 0, screen.width - 420));
  EXPECT_EQ(card.y, std::clamp(figure_y - 360 + 80, 0, screen.height - 360));

  // The card is drawn (the page's message, not a blank window).
  ASSERT_TRUE(poll_until(
      [&] {
        auto shot = session->capture(card.x, card.y, card.width, card.height);
        return shot && shot->distinct_colours() > 16;
      },
      kBound));
  if (const char* keep = std::getenv("TAVOLET_HEALTH_SCREENSHOT"))
    if (auto shot = session->capture(card.x, card.y, card.width, card.height)) shot->write_ppm(keep);

  // Its button sits at the card's bottom right.
  EXPECT_TRUE(poll_until(
      [&] {
        input.click({card.x + card.width - 50, card.y + card.height - 32});
        return poll_until([&] { return !reminder_viewable(); }, 3s);
      },
      kBound))
      << program->output();

  const std::string row = read_row(data / "launcher.sqlite3");
  EXPECT_NE(row.find(R"("stats":{"focusMs":0,"completed":0,"water":1,)"), std::string::npos) << row;
  EXPECT_EQ(row.find("2000-01-01"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("water":{"enabled":true,"minutes":1})"), std::string::npos) << row;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

bool overlap(const test_support::x::XWindowInfo& a, const test_support::x::XWindowInfo& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The workbench open beside the pet, as a normal start leaves it: the minute's reminder stands clear of its
// form, and pressing the card's 知道了 leaves the workbench open.
TEST(HealthReminderOnTheDesktop, TheCardStandsClearOfTheOpenWorkbenchAndItsButtonLeavesItOpen) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  const test_support::x::XSessionOptions screen{.window_manager = true};
  auto session = XSession::start(screen, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(write_water_every_minute(data / "launcher.sqlite3", 0));

  // Another application open and used before: the window manager gives the focus back to it once the card
  // goes, and that must not take the workbench away.
  auto editor = ChildProcess::start({TAVOLET_MOUSEPAD_PATH, "--disable-server"}, environment,
                                    session->root() / "editor.log", &error);
  ASSERT_TRUE(editor) << error;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.viewable && w.title.find("Mousepad") != std::string::npos && w.width > 1) return true;
        return false;
      },
      kBound));
  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", *program, kStartBound)) << program->output();
  ASSERT_TRUE(program->running()) << program->output();

  auto viewable = [&](const char* role) {
    auto window = session->window_by_role(role);
    return window && window->viewable;
  };
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  auto workbench_active = [&] {
    auto window = session->window_by_role("launcher");
    return window && window->viewable && input.active() == window->id;
  };
  // Opened by hand, the workbench is the active window while the card comes.
  ASSERT_TRUE(poll_until(workbench_active, kBound)) << program->output();
  ASSERT_TRUE(poll_until([&] { return viewable("health-reminder") || !program->running(); }, kDueBound))
      << program->output();
  ASSERT_TRUE(viewable("health-reminder")) << program->output();
  ASSERT_TRUE(viewable("launcher")) << "the workbench went away before the reminder came";
  const auto workbench = *session->window_by_role("launcher");
  const auto card = *session->window_by_role("health-reminder");
  EXPECT_FALSE(overlap(card, workbench)) << "card " << card.x << "," << card.y << " " << card.width << "x"
                                         << card.height << " over the workbench " << workbench.x << ","
                                         << workbench.y << " " << workbench.width << "x" << workbench.height;
  ASSERT_TRUE(poll_until(
      [&] {
        auto shot = session->capture(card.x, card.y, card.width, card.height);
        return shot && shot->distinct_colours() > 16;
      },
      kBound));
  if (const char* keep = std::getenv("TAVOLET_HEALTH_DESK_SCREENSHOT"))
    if (auto shot = session->capture(0, 0, screen.width, screen.height)) shot->write_ppm(keep);

  EXPECT_TRUE(poll_until(
      [&] {
        input.click({card.x + card.width - 50, card.y + card.height - 32});  // 知道了, at the bottom right
        return poll_until([&] { return !viewable("health-reminder"); }, 3s);
      },
      kBound))
      << program->output();
  // Longer than the workbench waits before it hides for a click into another application.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(viewable("launcher")) << "the card's button hid the workbench";
  EXPECT_TRUE(poll_until(workbench_active, kBound)) << "the workbench did not get the focus back";

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// The mean brightness of a window as it is on the screen, 0 (black) to 255 (white).
std::optional<double> brightness(const XSession& session, const test_support::x::XWindowInfo& window) {
  auto shot = session.capture(window.x, window.y, window.width, window.height);
  if (!shot || shot->rgb.empty()) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3)
    sum += 0.2126 * shot->rgb[i] + 0.7152 * shot->rgb[i + 1] + 0.0722 * shot->rgb[i + 2];
  return sum / static_cast<double>(shot->rgb.size() / 3);
}

// The card open while the user picks 深色 on the settings page: it turns dark at once, as the workbench does,
// though its page may not read the settings.
TEST(HealthReminderOnTheDesktop, AnOpenCardTurnsDarkWhenTheDarkThemeIsChosenOnTheSettingsPage) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  // The accessibility bridge keeps what it allocated to answer the probe.
  test_support::x::unwind_accessibility_leaks(environment);
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(write_water_every_minute(data / "launcher.sqlite3", 0));
  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", *program, kStartBound)) << program->output();

  auto card = [&]() -> std::optional<test_support::x::XWindowInfo> {
    auto window = session->window_by_role("health-reminder");
    if (window && window->viewable) return window;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until([&] { return card() || !program->running(); }, kDueBound)) << program->output();
  ASSERT_TRUE(card()) << program->output();
  auto shade = [&] { return brightness(*session, *card()).value_or(-1); };
  ASSERT_TRUE(poll_until([&] { return shade() > 160; }, kBound)) << "the light card: " << shade();

  test_support::AccessibilityTree tree(*session, environment);
  ASSERT_TRUE(poll_until([&] { return tree.press("page tab", "设置"); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until([&] { return tree.press("radio button", "深色"); }, kBound)) << program->output();
  EXPECT_TRUE(poll_until([&] { return card() && shade() < 96; }, kBound)) << "the card stayed light: " << shade();
  if (const char* keep = std::getenv("TAVOLET_HEALTH_DARK_SCREENSHOT"))
    if (auto shot = session->capture(0, 0, 1920, 1080)) shot->write_ppm(keep);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet

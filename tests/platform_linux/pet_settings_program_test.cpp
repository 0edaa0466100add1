// The pet's settings and start with the desktop session, set from the settings page of the real program as
// a user does: a click on the porcelain figure's picture, then the keyboard through the pet section's
// controls. The pet window grows with its size preset, its figure changes with the skin, the click mode is
// stored, and the autostart entry appears with an Exec line that starts this program and goes again.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::Rect;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
constexpr int kCanvasMargin = 120;  // at scale 1
constexpr int kRailY = 68;          // the middle of the rail's labels, under the header

std::optional<std::string> query_text(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// The middle of the pixels of one colour (within a few steps, for the edges the canvas smooths), or
// nothing when fewer than `least` have it.
std::optional<Point> centre_of_colour(const Screenshot& shot, int r, int g, int b, int least) {
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
      if (std::abs(p[0] - r) <= 10 && std::abs(p[1] - g) <= 10 && std::abs(p[2] - b) <= 10) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  if (n < least) return std::nullopt;
  return Point{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PetSettingsOnTheDesktop, TheSettingsPageResizesThePetChangesItsFigureAndStartsItWithTheSession) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  auto environment = session->environment();
  environment["LANG"] = "zh_CN.UTF-8";
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  const fs::path database =
      fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const fs::path entry =
      fs::path(environment.at("XDG_CONFIG_HOME")) / "autostart" / "app.tavolet.pet.desktop";

  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "pet.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable) << program->output();
  const auto pet_window = pet->id;
  const auto figure = [&](int side) { return std::vector<Rect>{{kCanvasMargin, kCanvasMargin, side, side}}; };
  ASSERT_TRUE(poll_until([&] { return input.input_shape(pet_window) == figure(150); }, kBound))
      << program->output();
  // The figure as it stands before the skin changes.
  const auto figure_picture = [&] {
    const auto at = input.origin(pet_window);
    return session->still_capture(at.x + kCanvasMargin, at.y + kCanvasMargin, 150, 150, 20s);
  };
  std::optional<Screenshot> before;
  ASSERT_TRUE(poll_until(
      [&] {
        before = figure_picture();
        return before && before->distinct_colours() > 16;
      },
      kBound))
      << "the pet's figure was never drawn\n"
      << program->output();

  // The workbench by its shortcut, then its settings tab.
  const auto workbench = [&]() -> std::optional<XWindowInfo> {
    auto wb = session->window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (workbench() || !program->running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      kStartBound))
      << program->output();
  auto wb = workbench();
  ASSERT_TRUE(wb) << program->output();
  // The porcelain figure's picture shows its blue glaze once the settings page is there.
  std::optional<Point> porcelain;
  ASSERT_TRUE(poll_until(
      [&] {
        input.click({wb->x + wb->width * 7 / 16, wb->y + kRailY});
        return poll_until(
            [&] {
              auto shot = session->capture(wb->x, wb->y, wb->width, wb->height);
              porcelain = shot ? centre_of_colour(*shot, 0x2f, 0x5f, 0xa7, 30) : std::nullopt;
              return porcelain.has_value();
            },
            5s, 250ms);
      },
      kBound))
      << "no settings page with the figures' pictures\n"
      << program->output();

  // The porcelain figure: chosen by a click on its picture, the pet draws it.
  input.click({wb->x + porcelain->x, wb->y + porcelain->y});
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT skin_id FROM pet_skin_setting") == "porcelain"; }, kBound))
      << program->output();
  ASSERT_TRUE(poll_until(
      [&] {
        auto now = figure_picture();
        return now && now->distinct_colours() > 16 && now->rgb != before->rgb;
      },
      kBound))
      << "the pet's figure did not change\n"
      << program->output();

  // From the picture on to the click modes and back past the pictures to the size presets: the large one
  // (small, standard, large; the two pictures; single, double click).
  input.chord({XK_Tab});
  for (int i = 0; i < 3; ++i) input.chord({XK_Shift_L, XK_Tab});
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return input.input_shape(pet_window) == figure(190); }, kBound))
      << "the pet window did not grow to the large figure\n"
      << program->output();
  EXPECT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT preset FROM pet_size_setting") == "large"; }, kBound));
  pet = session->window_by_role("pet");
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->width, 190 + 2 * kCanvasMargin);

  // On through the two pictures to the click modes: the double click.
  for (int i = 0; i < 4; ++i) input.chord({XK_Tab});
  input.chord({XK_space});
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT mode FROM pet_click_mode_setting") == "double_click"; },
      kBound))
      << program->output();

  // Then the start-up switch: the autostart entry starts this program, and goes when switched off.
  input.chord({XK_Tab});
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return fs::exists(entry); }, kBound)) << program->output();
  const auto text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  const auto exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  const auto line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
  EXPECT_NE(line.find(fs::canonical(TAVOLET_PROGRAM_PATH).string()), std::string::npos) << line;
  EXPECT_NE(line.find("--from-autostart"), std::string::npos) << line;
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return !fs::exists(entry); }, kBound)) << program->output();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet

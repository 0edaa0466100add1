// The pet's settings and start with the desktop session, set from the settings page of the real program as
// a user does: a click on the porcelain figure's picture, then the keyboard through the pet section's
// controls, each found by its name as a screen reader announces it. The pet window grows with its size preset, its figure changes with the skin, the click mode is
// stored, and the autostart entry appears with an Exec line that starts this program and goes again.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/desktop_program.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::move_focus_to;
using test_support::x::poll_until;
using test_support::x::Rect;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
constexpr int kCanvasMargin = 120;  // at scale 1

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
  auto environment = session->environment();
  environment["LANG"] = "zh_CN.UTF-8";
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  const fs::path database =
      fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const fs::path entry =
      fs::path(environment.at("XDG_CONFIG_HOME")) / "autostart" / "app.tavolet.pet.desktop";

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, environment, "pet.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", program.process(), kStartBound)) << program.output();
  XInput& input = program.input();
  auto& driver = program.driver();
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable) << program.output();
  const auto pet_window = pet->id;
  const auto figure = [&](int side) { return std::vector<Rect>{{kCanvasMargin, kCanvasMargin, side, side}}; };
  ASSERT_TRUE(poll_until([&] { return input.input_shape(pet_window) == figure(150); }, kBound))
      << program.output();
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
      << program.output();

  // The settings page, where the porcelain figure's picture is chosen by a click; the pet draws it.
  ASSERT_TRUE(program.open_page("设置")) << program.output();
  const ControlQuery porcelain("radio button", "青瓷", "launcher");
  ASSERT_TRUE(driver.wait_until(porcelain, "enabled", [](const Control& c) { return c.has("enabled"); }))
      << program.output();
  ASSERT_TRUE(program.click_until(
      porcelain, [&] { return query_text(database, "SELECT skin_id FROM pet_skin_setting") == "porcelain"; },
      kBound))
      << program.output();
  EXPECT_TRUE(driver.wait_until(porcelain, "checked", [](const Control& c) { return c.has("checked"); }));
  ASSERT_TRUE(poll_until(
      [&] {
        auto now = figure_picture();
        return now && now->distinct_colours() > 16 && now->rgb != before->rgb;
      },
      kBound))
      << "the pet's figure did not change\n"
      << program.output();

  // From the picture on to the click modes and back past the pictures to the size presets: the large one.
  ASSERT_TRUE(move_focus_to(driver, {XK_Tab}, {"radio button", "单击", "launcher"}));
  ASSERT_TRUE(move_focus_to(driver, {XK_Shift_L, XK_Tab}, {"radio button", "大", "launcher"}));
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return input.input_shape(pet_window) == figure(190); }, kBound))
      << "the pet window did not grow to the large figure\n"
      << program.output();
  EXPECT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT preset FROM pet_size_setting") == "large"; }, kBound));
  // The window's own size follows its shape once the window manager has answered the resize.
  EXPECT_TRUE(poll_until(
      [&] {
        pet = session->window_by_role("pet");
        return pet && pet->width == 190 + 2 * kCanvasMargin;
      },
      kBound))
      << "the pet window is " << (pet ? pet->width : 0) << " wide";

  // On through the two pictures to the click modes: the double click.
  ASSERT_TRUE(move_focus_to(driver, {XK_Tab}, {"radio button", "双击", "launcher"}));
  input.chord({XK_space});
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT mode FROM pet_click_mode_setting") == "double_click"; },
      kBound))
      << program.output();

  // Then the start-up switch: the autostart entry starts this program, and goes when switched off.
  ASSERT_TRUE(move_focus_to(driver, {XK_Tab}, {"", "登录桌面时启动 Tavolet", "launcher"}));
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return fs::exists(entry); }, kBound)) << program.output();
  const auto text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  const auto exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  const auto line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
  EXPECT_NE(line.find(fs::canonical(TAVOLET_PROGRAM_PATH).string()), std::string::npos) << line;
  EXPECT_NE(line.find("--from-autostart"), std::string::npos) << line;
  input.chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return !fs::exists(entry); }, kBound)) << program.output();
}

}  // namespace
}  // namespace tavolet

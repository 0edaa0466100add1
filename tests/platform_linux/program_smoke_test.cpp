// The real program on a private X server: windows, the page's round trip through the real web view, the
// second launch and what the pet looks like.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/log.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::maps_library;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

// Start-up under the sanitizers and a software renderer takes a while on a small machine.
constexpr auto kBound = 120s;

bool run_sql(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

TEST(ProgramOnTheDesktop, ShowsThePetAnswersItsPageAndHandsOverASecondLaunch) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  const test_support::x::XSessionOptions screen;
  auto session = XSession::start(screen, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  // A saved click mode other than the default: the pet's answer can only have come from the settings store
  // in the data folder.
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(
      run_sql(data / "launcher.sqlite3",
              "CREATE TABLE pet_click_mode_setting (singleton_id INTEGER PRIMARY KEY, mode TEXT NOT NULL);"
              "INSERT INTO pet_click_mode_setting VALUES (1, 'double_click');"));

  // Started as at log-in, which opens no workbench: every window but the pet stays hidden.
  auto first = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                   session->root() / "first.log", &error);
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *first, kBound));
  ASSERT_TRUE(first->running()) << first->output();
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable) << first->output();
  EXPECT_EQ(pet->title, "Tavolet");

  for (const char* label : {"launcher", "voice-overlay", "capture-result", "health-reminder",
                            "conversion-donut", "scroll-control"}) {
    auto window = session->window_by_role(label);
    ASSERT_TRUE(window) << label;
    EXPECT_FALSE(window->viewable) << label;
  }

  // The pet page invokes a command through its web view; its console line carries the answer it got.
  ASSERT_TRUE(poll_until(
      [&] { return first->output().find("tavolet:round-trip") != std::string::npos || !first->running(); },
      kBound))
      << first->output();
  EXPECT_NE(first->output().find("tavolet:round-trip:get_pet_double_click_interval_ms:"), std::string::npos)
      << first->output();
  ASSERT_TRUE(poll_until(
      [&] {
        return first->output().find("get_pet_click_mode_setting:") != std::string::npos || !first->running();
      },
      kBound))
      << first->output();
  EXPECT_NE(first->output().find(R"(tavolet:round-trip:get_pet_click_mode_setting:"double_click")"),
            std::string::npos)
      << first->output();

  // What the program keeps for the user is the user's alone, whatever the umask: the data folder and the
  // store the test made beforehand with the umask's modes are narrowed, the log's folder and file are made
  // private.
  const fs::path logs = fs::path(environment.at("XDG_STATE_HOME")) / "app.tavolet.pet" / "logs";
  const std::pair<fs::path, fs::perms> private_modes[] = {
      {data, fs::perms::owner_all},
      {data / "launcher.sqlite3", fs::perms::owner_read | fs::perms::owner_write},
      {logs, fs::perms::owner_all},
      {logs / std::string(core::log::kLogFileName), fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& [path, mode] : private_modes) EXPECT_EQ(fs::status(path).permissions(), mode) << path;

  // Libraries the program loads at their first use stay out of an idle pet that has not used them: no
  // makers' service is configured, so nothing has gone over HTTP or been recognised. (libcrypto, loaded
  // at the first digest too, comes with libzip in a debug build.)
  for (const char* library : {"/libcurl.so", "/libtesseract.so"})
    EXPECT_FALSE(maps_library(first->pid(), library)) << library;

  // The user starting it again: the running program brings its workbench forward.
  auto second =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "second.log", &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->wait_for_exit(kBound), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(first->running());
  // The seven windows of the table; the capture's pre-warmed overlays come and go on their own.
  const auto windows = session->windows();
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                          [](const auto& w) { return !w.role.starts_with("capture-warm-"); }),
            7)
      << "the second launch opened no window of its own";
  EXPECT_TRUE(poll_until(
      [&] {
        auto workbench = session->window_by_role("launcher");
        return workbench && workbench->viewable;
      },
      kBound))
      << first->output();

  // The figure is drawn: the pet's area holds more than a flat background. The canvas margin may reach past
  // the screen's edges, where nothing can be read, and the pet may still be on its way to its place.
  ASSERT_TRUE(poll_until(
      [&] {
        auto now = session->window_by_role("pet");
        if (!now) return false;
        const int left = std::max(now->x, 0), top = std::max(now->y, 0);
        const int right = std::min(now->x + now->width, screen.width);
        const int bottom = std::min(now->y + now->height, screen.height);
        if (right <= left || bottom <= top) return false;
        auto shot = session->capture(left, top, right - left, bottom - top);
        return shot && shot->distinct_colours() > 16;
      },
      kBound));
  if (const char* keep = std::getenv("TAVOLET_SMOKE_SCREENSHOT")) {
    if (auto shot = session->capture(0, 0, 400, 300)) shot->write_ppm(keep);
  }

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_for_exit(kBound), std::optional<int>(0)) << first->output();
}

}  // namespace
}  // namespace tavolet

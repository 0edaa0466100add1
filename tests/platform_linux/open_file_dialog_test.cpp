// The open form of the desktop host's file dialog on a private X server under a window manager, driven with
// XTest as a person would: a typed program path is answered as typed, Escape dismisses it.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kBound = 60s;

TEST(OpenFileDialog, AnswersTheTypedProgramAndNothingOnEscape) {
  ASSERT_TRUE(fs::exists(TAVOLET_OPEN_DIALOG_PROBE_PATH)) << TAVOLET_OPEN_DIALOG_PROBE_PATH;
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  ASSERT_FALSE(mousepad.empty()) << "mousepad is needed (scripts/setup installs it)";
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["GSETTINGS_BACKEND"] = "memory";
  // The location entry's completion in GTK's chooser leaves two short strings behind, allocated where the
  // fast unwinder cannot name GTK: the probe runs without the leak check, as the host's save dialog test
  // does.
  environment["ASAN_OPTIONS"] = "detect_leaks=0";
  XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  const fs::path home = session->root() / "home";
  fs::create_directories(home);

  enum class Step { escape, enter, location, type_program };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"a typed program path", {Step::location, Step::type_program, Step::enter}, "answer:path:" + mousepad},
      {"escape dismisses", {Step::escape}, "answer:dismissed"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "选择本机程序 " + std::to_string(++run);
    auto probe = ChildProcess::start({TAVOLET_OPEN_DIALOG_PROBE_PATH, home.string(), title}, environment,
                                     session->root() / ("open-" + std::to_string(run) + ".log"), &error);
    ASSERT_TRUE(probe) << error;
    auto dialog = [&]() -> std::optional<test_support::x::XWindowInfo> {
      for (const auto& window : session->windows(false))
        if (window.title == title && window.viewable) return window;
      return std::nullopt;
    };
    ASSERT_TRUE(
        poll_until([&] { return (dialog() && keys.active() == dialog()->id) || !probe->running(); }, kBound));
    ASSERT_TRUE(probe->running()) << probe->output();
    // The chooser fills in its folder after it maps; keys typed before that are lost: wait until it holds
    // still.
    const auto window = *dialog();
    ASSERT_TRUE(session->still_capture(window.x, window.y, window.width, window.height, 10s, 300ms));
    for (Step step : c.steps) {
      switch (step) {
        case Step::escape:
          keys.chord({XK_Escape});
          break;
        case Step::enter:
          keys.chord({XK_Return});
          break;
        case Step::location:
          keys.chord({XK_Control_L, XK_l});
          ASSERT_TRUE(session->still_capture(window.x, window.y, window.width, window.height, 10s, 300ms));
          break;
        case Step::type_program:
          keys.type(mousepad);
          // The entry completes what is typed; Enter is taken once it has settled.
          ASSERT_TRUE(session->still_capture(window.x, window.y, window.width, window.height, 10s, 300ms));
          break;
      }
    }
    ASSERT_TRUE(poll_until([&] { return !probe->running(); }, kBound)) << probe->output();
    EXPECT_EQ(probe->wait_for_exit(kBound), std::optional<int>(0)) << probe->output();
    const std::string output = probe->output();
    EXPECT_NE(output.find(c.expected + "\n"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace tavolet

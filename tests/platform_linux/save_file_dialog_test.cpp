// The desktop host's save dialog on a private X server under a window manager, driven with XTest as a
// person would: it opens as a window of its own with the proposed name in the folder it starts in,
// Escape dismisses it, Enter takes the proposed name, a typed path is answered as typed, and an existing
// file is replaced only after a second question.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SaveDialogOnTheDesktop, AnswersWhatThePersonChooses) {
  ASSERT_TRUE(fs::exists(TAVOLET_SAVE_DIALOG_PROBE_PATH)) << TAVOLET_SAVE_DIALOG_PROBE_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  // The chooser keeps its window size and view in GSettings; without a session bus they stay in memory.
  auto environment = session->environment();
  environment["GSETTINGS_BACKEND"] = "memory";
  XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  const fs::path start = session->root() / "start";
  const fs::path elsewhere = session->root() / "elsewhere";
  fs::create_directories(start);
  fs::create_directories(elsewhere);
  { std::ofstream(start / "taken.md") << "kept"; }

  enum class Step { escape, enter, select_all, type_other, wait_for_question, wait_for_dialog, replace };
  struct Case {
    const char* name;
    std::string proposed;
    std::vector<Step> steps;
    std::string expected;       // the probe's answer line
    bool keep_picture = false;  // for a person to look at
  };
  const fs::path other = elsewhere / "chosen.md";
  const Case cases[] = {
      {"escape dismisses", "duRU-a_b_c_.md", {Step::escape}, "answer:dismissed"},
      {"enter takes the proposed name in the starting folder",
       "duRU-会话 1.md",
       {Step::enter},
       "answer:path:" + (start / "duRU-会话 1.md").string(),
       true},
      {"a typed path is answered as typed",
       "duRU-x.md",
       {Step::select_all, Step::type_other, Step::enter},
       "answer:path:" + other.string()},
      {"an existing file: the second question dismissed, then the dialog",
       "taken.md",
       {Step::enter, Step::wait_for_question, Step::escape, Step::wait_for_dialog, Step::escape},
       "answer:dismissed"},
      {"an existing file replaced after the second question",
       "taken.md",
       {Step::enter, Step::wait_for_question, Step::replace},
       "answer:path:" + (start / "taken.md").string()},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "Save test " + std::to_string(++run);
    auto probe = ChildProcess::start({TAVOLET_SAVE_DIALOG_PROBE_PATH, start.string(), c.proposed, title},
                                     environment, session->root() / (title + ".log"), &error);
    ASSERT_TRUE(probe) << error;
    auto dialog = [&]() -> std::optional<test_support::x::XWindowInfo> {
      for (const auto& window : session->windows(false))
        if (window.title == title && window.viewable) return window;
      return std::nullopt;
    };
    ASSERT_TRUE(
        poll_until([&] { return (dialog() && keys.active() == dialog()->id) || !probe->running(); }, kBound));
    ASSERT_TRUE(probe->running()) << probe->output();
    const auto window = *dialog();
    if (c.keep_picture) {
      const char* kept = std::getenv("TAVOLET_SAVE_DIALOG_SCREENSHOT");
      const fs::path picture = kept ? fs::path(kept) : session->root() / "save_dialog.ppm";
      // The dialog fills in its folder and name after it maps: wait until the picture holds still.
      const auto shot = session->still_capture(window.x, window.y, window.width, window.height, 10s, 300ms);
      ASSERT_TRUE(shot);
      EXPECT_TRUE(shot->write_ppm(picture)) << picture;
    }
    for (Step step : c.steps) {
      switch (step) {
        case Step::escape:
          keys.chord({XK_Escape});
          break;
        case Step::enter:
          keys.chord({XK_Return});
          break;
        case Step::select_all:
          keys.chord({XK_Control_L, XK_a});
          break;
        case Step::type_other:
          keys.type(other.string());
          break;
        case Step::wait_for_question:
          // The question whether to replace the file is a window of its own that takes the focus.
          ASSERT_TRUE(poll_until([&] { return keys.active() != 0 && keys.active() != window.id; }, kBound));
          break;
        case Step::wait_for_dialog:
          ASSERT_TRUE(poll_until([&] { return keys.active() == window.id; }, kBound));
          break;
        case Step::replace:
          // Its Replace button, by its mnemonic.
          keys.chord({XK_Alt_L, XK_r});
          break;
      }
    }
    ASSERT_TRUE(poll_until([&] { return !probe->running(); }, kBound)) << probe->output();
    EXPECT_EQ(probe->wait_for_exit(kBound), std::optional<int>(0)) << probe->output();
    const std::string output = probe->output();
    EXPECT_NE(output.find(c.expected + "\n"), std::string::npos) << output;
    // The dialog only answers; the file is written by whoever asked.
    EXPECT_EQ(read_file(start / "taken.md"), "kept");
    EXPECT_FALSE(fs::exists(other));
  }
}

}  // namespace
}  // namespace tavolet

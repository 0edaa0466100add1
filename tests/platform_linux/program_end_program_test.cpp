// The desktop ends the program (SIGTERM at log-out) while one of its file dialogs still waits for the person:
// the program ends at once and cleanly instead of hanging on the command that waits for the dialog's answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::DesktopProgram;
using test_support::x::XSession;

TEST(ProgramEndOnTheDesktop, TheDesktopEndsTheProgramWhileAFileDialogWaitsForThePerson) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["GSETTINGS_BACKEND"] = "memory";
  // GTK's file chooser beside WebKit takes GLib past its first block of quarks, which GLib then leaves behind
  // by design: this program runs without the leak check, as the other tests that open a file chooser in it.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, environment, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(program.open_page("文件转换")) << program.output();
  auto dialog_shown = [&] {
    for (const auto& window : session->windows(false))
      if (window.title == "选择要转换的文件" && window.viewable) return true;
    return false;
  };
  ASSERT_TRUE(program.click_until({"push button", "选择要转换的文件"}, dialog_shown)) << program.output();

  program.process().signal(SIGTERM);
  EXPECT_EQ(program.process().wait_for_exit(30s), std::optional<int>(0)) << program.output();
}

}  // namespace
}  // namespace tavolet

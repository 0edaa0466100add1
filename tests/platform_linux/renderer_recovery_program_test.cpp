// The program's windows share one web process. When it dies (a crash inside the engine), the workbench's
// page comes back by itself, as the pet's does, instead of staying blank until the program is restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::XSession;

// The web processes the program started: its children whose command is WebKit's web process.
std::set<pid_t> web_processes_of(pid_t program) {
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string command = line.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == program && command.starts_with("WebKitWebProces") && state != 'Z') found.insert(std::stoi(name));
  }
  return found;
}

TEST(WorkbenchOnTheDesktop, ItsPageComesBackAfterTheSharedWebProcessDies) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, session->environment(), "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(program.open_page("设置")) << program.output();

  const auto before = web_processes_of(program.process().pid());
  ASSERT_EQ(before.size(), 1u) << "every window shares one web process";
  ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
  ASSERT_TRUE(poll_until([&] { return program.output().find("label:launcher") != std::string::npos; }, 60s))
      << program.output();
  EXPECT_NE(program.output().find("target:window_renderer;action:reload;status:success;label:launcher"),
            std::string::npos)
      << program.output();
  // The page is there again, and works: its tabs switch pages.
  EXPECT_TRUE(program.open_page("工具")) << program.output();
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace tavolet

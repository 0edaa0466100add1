// A closed workbench asks the program nothing. Its window stays loaded all day once it has been shown; a page
// that kept reading its state while nobody looks at it would wake the program, and the machine, all day.
// The program writes each request of a page's view as a debug record (TAVOLET_DEBUG_LOG=1), so the test
// counts what the workbench's view asked after it was closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
using namespace std::chrono_literals;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::XSession;

constexpr std::string_view kWorkbenchRequest = "target:bridge;action:request;label:launcher;";

// The workbench's requests in a stretch of the program's output, a line each.
std::string workbench_requests(const std::string& output) {
  std::string found;
  for (std::size_t at = output.find(kWorkbenchRequest); at != std::string::npos;
       at = output.find(kWorkbenchRequest, at + 1)) {
    const auto start = output.rfind('\n', at);
    const auto end = output.find('\n', at);
    found += output.substr(start == std::string::npos ? 0 : start + 1,
                           end == std::string::npos ? std::string::npos : end - start - 1);
    found += '\n';
  }
  return found;
}

// Closes the workbench by its close button, then answers what its view asked over the next 10 s.
std::string close_and_listen(DesktopProgram& program) {
  EXPECT_TRUE(program.click_until({"push button", "关闭", "launcher"},
                                  [&] { return !program.workbench().has_value(); }));
  EXPECT_TRUE(poll_until([&] { return !program.workbench().has_value(); }, 30s));
  const std::size_t closed_at = program.output().size();
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(program.running()) << program.output();
  return workbench_requests(program.output().substr(closed_at));
}

TEST(ClosedWorkbench, AsksNothingAfterEveryPageWasShownWhicheverPageItWasLeftOn) {
  ASSERT_TRUE(std::filesystem::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["TAVOLET_DEBUG_LOG"] = "1";
  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, environment, "program.log");
  ASSERT_TRUE(program.open_workbench()) << program.output();
  ASSERT_TRUE(
      program.driver().wait_for({"page tab", "工具", "launcher"}, nullptr, DesktopProgram::kStartBound));
  std::vector<std::string> tabs;
  for (const auto& c : program.driver().controls("launcher"))
    if (c.role == "page tab" && c.window == "launcher") tabs.push_back(c.name);
  ASSERT_GE(tabs.size(), 8u) << program.output();
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(program.open_page(tab)) << program.output();
    // Long enough for the page's first reads and a turn of any loop it runs while shown.
    std::this_thread::sleep_for(2s);
  }
  // The pages were heard while shown: the count sees the workbench's view.
  ASSERT_FALSE(workbench_requests(program.output()).empty()) << program.output();
  {
    SCOPED_TRACE("left on the last page, " + tabs.back());
    const auto asked = close_and_listen(program);
    EXPECT_TRUE(asked.empty()) << "the closed workbench asked:\n" << asked;
  }
  // The pages that read their state every second while shown, each the page the workbench is closed on.
  for (const std::string tab : {"健康提醒", "会议录音"}) {
    SCOPED_TRACE("left on " + tab);
    ASSERT_TRUE(program.open_page(tab)) << program.output();
    std::this_thread::sleep_for(2s);
    const auto asked = close_and_listen(program);
    EXPECT_TRUE(asked.empty()) << "the closed workbench asked:\n" << asked;
  }
}

}  // namespace
}  // namespace tavolet

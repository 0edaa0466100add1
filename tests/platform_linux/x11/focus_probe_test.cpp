// The focus probe on a private X desktop with a session bus and the accessibility bus that it starts: the
// active window of a real GTK program, its process and program file, and the focused control as the
// accessibility layer reports it (a password entry included).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/linux/x11/desktop_watch.h"
#include "support/x_harness.h"
#include "support/x_input.h"

#include <X11/Xlib.h>

namespace tavolet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;

struct AccessibleDesktop {
  std::unique_ptr<XSession> x;

  bool start(std::string& error) {
    x = XSession::start({.window_manager = true, .accessibility_bus = true}, &error);
    if (!x) return false;
    const auto env = x->environment();
    const auto bus = env.find("DBUS_SESSION_BUS_ADDRESS");
    if (bus == env.end()) {
      error = "the session has no session bus";
      return false;
    }
    // The probe in this process finds the accessibility bus through the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->second.c_str(), 1);
    return true;
  }

  // A program that exposes itself on the accessibility bus.
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& argv, const std::string& log) {
    return ChildProcess::start(argv, x->environment(), x->root() / log);
  }

  // A click into the middle of the program's window, as a user puts the focus there.
  bool click_into(const std::string& title_part) {
    std::optional<test_support::x::XWindowInfo> target;
    if (!poll_until(
            [&] {
              for (const auto& w : x->windows(false))
                if (w.viewable && w.title.find(title_part) != std::string::npos && w.width > 1) target = w;
              return target.has_value();
            },
            20s))
      return false;
    // Asked of the window manager as a task bar asks it.
    Display* display = XOpenDisplay(x->display().c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(target->id);
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
  }
};

TEST(X11FocusProbe, NamesTheActiveProgramSeesAPasswordEntryAsOneAndAWindowWithoutFocusAsUnknown) {
  for (const char* tool : {TAVOLET_MOUSEPAD, TAVOLET_DBUS_DAEMON})
    if (std::string(tool).empty()) {
      if (test_support::x::running_in_ci()) FAIL() << "mousepad or dbus-daemon missing";
      GTEST_SKIP() << "mousepad or dbus-daemon missing";
    }
  AccessibleDesktop desk;
  std::string error;
  ASSERT_TRUE(desk.start(error)) << error;
  auto probe = open_focus_probe(desk.x->display());
  ASSERT_TRUE(probe) << probe.error().text();

  auto editor = desk.run({TAVOLET_MOUSEPAD, "--disable-server"}, "mousepad.log");
  ASSERT_TRUE(editor);
  ASSERT_TRUE(desk.click_into("Mousepad")) << editor->output();
  core::Result<FocusedControl> seen = core::fail("none yet");
  const bool found = poll_until(
      [&] {
        seen = (*probe)->focused_control();
        // The window appears on the desktop before its controls appear on the accessibility bus.
        return seen && seen->process_id == static_cast<std::uint32_t>(editor->pid()) &&
               !seen->control_id.empty() && seen->control_id.front() != 0;
      },
      20s, 200ms);
  ASSERT_TRUE(found) << (seen ? "pid " + std::to_string(seen->process_id) : seen.error().text()) << "\n"
                     << editor->output();
  EXPECT_TRUE(seen->image_path.ends_with("/mousepad")) << seen->image_path;
  EXPECT_EQ(seen->control_process_id, seen->process_id);
  EXPECT_FALSE(seen->is_password);
  {
    const auto started = std::chrono::steady_clock::now();
    constexpr int kAsks = 20;
    for (int i = 0; i < kAsks; ++i) EXPECT_TRUE((*probe)->focused_control());
    std::cout << "one question of mousepad's focus: "
              << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                         .count() / kAsks / 1000.0
              << " ms\n";
  }

  // A program on the bus that does not answer (stopped, as a busy program is for a while): the question
  // still comes back, with the control unknown, and the next one after it answers again is answered.
  ASSERT_EQ(::kill(editor->pid(), SIGSTOP), 0);
  const auto stalled = (*probe)->focused_control();
  ASSERT_EQ(::kill(editor->pid(), SIGCONT), 0);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code(), "voice_target_control_unknown");
  EXPECT_TRUE(poll_until(
      [&] {
        seen = (*probe)->focused_control();
        return seen && seen->process_id == static_cast<std::uint32_t>(editor->pid()) &&
               !seen->control_id.empty() && seen->control_id.front() != 0;
      },
      10s, 100ms))
      << (seen ? "pid " + std::to_string(seen->process_id) : seen.error().text());

  auto secret = desk.run({TAVOLET_PASSWORD_PROBE_PATH}, "password.log");
  ASSERT_TRUE(secret);
  ASSERT_TRUE(desk.click_into("password probe")) << secret->output();
  const bool password = poll_until(
      [&] {
        seen = (*probe)->focused_control();
        return seen && seen->process_id == static_cast<std::uint32_t>(secret->pid()) && seen->is_password;
      },
      20s, 200ms);
  EXPECT_TRUE(password) << (seen ? "pid " + std::to_string(seen->process_id) : seen.error().text()) << "\n"
                        << secret->output();

  // A program on the bus without a focused control (a window holding only a label): the control is unknown,
  // and the window never stands in for it.
  auto shown = desk.run({TAVOLET_PASSWORD_PROBE_PATH, "--nothing-focusable"}, "label.log");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(desk.click_into("label probe")) << shown->output();
  const bool unknown = poll_until(
      [&] {
        seen = (*probe)->focused_control();
        return !seen && seen.error().code() == "voice_target_control_unknown";
      },
      20s, 200ms);
  EXPECT_TRUE(unknown) << (seen ? "a control of pid " + std::to_string(seen->process_id) +
                                      (seen->control_id.empty() || seen->control_id.front() == 0 ? " (its window)"
                                                                                               : " (a node)")
                                : seen.error().text());
}

TEST(X11FocusProbe, AProgramAbsentFromTheAccessibilityBusIsTargetedByItsWindow) {
  if (std::string(TAVOLET_MOUSEPAD).empty()) {
    if (test_support::x::running_in_ci()) FAIL() << "mousepad missing";
    GTEST_SKIP() << "mousepad missing";
  }
  AccessibleDesktop desk;
  std::string error;
  ASSERT_TRUE(desk.start(error)) << error;
  auto probe = open_focus_probe(desk.x->display());
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)->focused_control().error().code(), "voice_target_not_available") << "nothing is active";
  // NO_AT_BRIDGE keeps the program off the accessibility bus.
  auto off_the_bus = desk.x->environment();
  off_the_bus["NO_AT_BRIDGE"] = "1";
  auto editor =
      ChildProcess::start({TAVOLET_MOUSEPAD, "--disable-server"}, off_the_bus, desk.x->root() / "mousepad.log");
  ASSERT_TRUE(editor);
  ASSERT_TRUE(desk.click_into("Mousepad"));
  core::Result<FocusedControl> seen = core::fail("none yet");
  ASSERT_TRUE(poll_until(
      [&] {
        seen = (*probe)->focused_control();
        return seen && seen->process_id == static_cast<std::uint32_t>(editor->pid());
      },
      20s, 200ms));
  EXPECT_EQ(seen->control_id,
            (std::vector<std::int32_t>{0, static_cast<std::int32_t>(seen->window & 0x7fffffff)}));
  EXPECT_EQ(seen->control_process_id, seen->process_id);
  EXPECT_FALSE(seen->is_password);
}

}  // namespace
}  // namespace tavolet::platform::x11

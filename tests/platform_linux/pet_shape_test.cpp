// The pet window on a private X server: its shape leaves the canvas margin around the figure untouched by
// the pointer, so that a click there reaches whatever lies below.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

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
using test_support::x::Rect;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kBound = 120s;

// Counts the presses that reached the window.
int presses(Display* display, Window window) {
  int count = 0;
  XEvent event;
  while (XCheckWindowEvent(display, window, ButtonPressMask, &event)) ++count;
  return count;
}

TEST(PetWindowShape, TheMarginAroundTheFigurePassesClicksThrough) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  test_support::x::XSessionOptions options;
  options.window_manager = true;
  auto session = XSession::start(options, &error);
  ASSERT_TRUE(session) << error;
  Display* display = XOpenDisplay(session->display().c_str());
  ASSERT_NE(display, nullptr);
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  // A window of the test's own below everything, that hears every press the pet lets through.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  const Window below =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapWindow(display, below);
  XLowerWindow(display, below);
  XSync(display, False);

  // As at log-in, the pet alone: a normal launch opens the workbench beside the figure, over the margin.
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, session->environment(),
                                     session->root() / "pet.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound));
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable) << program->output();
  const auto window = static_cast<Window>(pet->id);
  // The figure alone (150 x 150 at scale 1) inside the 120 pixel margin takes the pointer.
  const std::vector<Rect> figure{{120, 120, 150, 150}};
  ASSERT_TRUE(poll_until([&] { return input.input_shape(window) == figure; }, kBound)) << program->output();
  EXPECT_EQ(pet->width, 390);

  const auto at = input.origin(window);
  (void)presses(display, below);
  input.click({at.x + 60, at.y + 60});  // in the margin
  EXPECT_TRUE(poll_until([&] { return presses(display, below) == 1; }, 30s));
  XDestroyWindow(display, below);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavolet

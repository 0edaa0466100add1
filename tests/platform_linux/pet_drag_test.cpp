// Dragging the pet on a private X server with a window manager: a press on the figure, a move past the
// drag threshold and a release carry the window along with the pointer; dropped at the screen's edge the pet
// docks there, and pointing at its handle brings it back.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would clash with its names.
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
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
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::Rect;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kBound = 120s;
// At scale 1: the figure is 150 pixels square inside a 120 pixel canvas margin; the dock handle 32 x 56.
constexpr int kMargin = 120, kFigure = 150, kHandleWidth = 32, kHandleHeight = 56;

// The one input rectangle of the given size, on the screen; none while the shape is anything else.
std::optional<Rect> shaped_as(const XInput& input, std::uint64_t window, int width, int height) {
  const auto rects = input.input_shape(window);
  if (rects.size() != 1 || rects[0].width != width || rects[0].height != height) return std::nullopt;
  const Point at = input.origin(window);
  return Rect{at.x + rects[0].x, at.y + rects[0].y, width, height};
}

// Pixels lit in `now` that were black in `before`, in the leftmost columns. Without a compositing manager
// transparent pixels show black; the figure leaves a strip at its left transparent in every pose, where the
// traces of a figure that came in from the left would stay.
int newly_lit_on_the_left(const test_support::x::Screenshot& before, const test_support::x::Screenshot& now,
                          int columns) {
  auto lit = [](const test_support::x::Screenshot& shot, int x, int y) {
    const auto* pixel = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
    return (pixel[0] | pixel[1] | pixel[2]) != 0;
  };
  int count = 0;
  for (int y = 0; y < std::min(before.height, now.height); ++y)
    for (int x = 0; x < columns; ++x) count += !lit(before, x, y) && lit(now, x, y);
  return count;
}

bool near(Point a, Point b) {
  return std::abs(a.x - b.x) <= 3 && std::abs(a.y - b.y) <= 3;
}

// Presses at `from`, moves to `to` in steps as a hand would, and releases once the window stands at
// `expected` (or the bound ran out); answers whether it got there.
bool drag(XInput& input, std::uint64_t window, Point from, Point to, Point expected) {
  input.move(from);
  input.button(1, true);
  constexpr int kSteps = 30;
  for (int step = 1; step <= kSteps; ++step)
    input.move({from.x + (to.x - from.x) * step / kSteps, from.y + (to.y - from.y) * step / kSteps});
  // The move begins when the page's request reaches the window manager, which then follows the pointer's
  // next moves: the pointer keeps stirring at the target, as a held hand does.
  int stir = 0;
  const bool followed = poll_until(
      [&] {
        input.move({to.x + (++stir % 2), to.y});
        return near(input.origin(window), expected);
      },
      30s);
  input.move(to);
  input.button(1, false);
  // The window manager ends the move on the release and lets the pointer go only then.
  input.wait_until_pointer_free(10s);
  return followed;
}

// Whether the figure has been drawn at `at`: a press before that reaches no handler of the page.
bool figure_drawn(const XSession& session, Point at) {
  auto shot = session.capture(at.x, at.y, kFigure, kFigure);
  return shot && shot->distinct_colours() > 16;
}

// Carries the figure by `grip` to `to`, where the window should stand at `dropped`, and answers the dock
// handle's place once the window is shaped to it alone.
::testing::AssertionResult dock_by_drag(XInput& input, std::uint64_t window, Point grip, Point to,
                                        Point dropped, std::optional<Rect>& handle) {
  if (!drag(input, window, grip, to, dropped))
    return ::testing::AssertionFailure()
           << "the window stands at " << input.origin(window).x << "," << input.origin(window).y
           << ", expected " << dropped.x << "," << dropped.y;
  if (!poll_until(
          [&] { return (handle = shaped_as(input, window, kHandleWidth, kHandleHeight)).has_value(); },
          kBound))
    return ::testing::AssertionFailure() << "no dock handle";
  return ::testing::AssertionSuccess();
}

TEST(PetWindowDrag, TheFigureCarriesTheWindowDocksAtTheEdgeAndComesBackFromItsHandle) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  test_support::x::XSessionOptions options;
  options.window_manager = true;
  auto session = XSession::start(options, &error);
  ASSERT_TRUE(session) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());

  auto environment = session->environment();
  environment["TAVOLET_WEB_CONSOLE"] = "1";  // the page's messages in the output, should this fail
  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "pet.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound));
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable) << program->output();
  const auto window = pet->id;
  ASSERT_TRUE(poll_until([&] { return shaped_as(input, window, kFigure, kFigure).has_value(); }, kBound))
      << program->output();
  // A press before the page has drawn the figure reaches no handler of the page: wait for the drawing.
  const Point start = input.origin(window);
  ASSERT_TRUE(poll_until(
      [&] {
        return figure_drawn(*session, {start.x + kMargin, start.y + kMargin});
      },
      kBound))
      << program->output();
  const auto resting = session->still_capture(start.x + kMargin, start.y + kMargin, kFigure, kFigure, 30s);
  ASSERT_TRUE(resting);

  // Carried by the middle of the figure up and to the left: the window moves by the pointer's travel.
  const Point press{start.x + kMargin + kFigure / 2, start.y + kMargin + kFigure / 2};
  const Point moved{start.x - 300, start.y - 200};
  EXPECT_TRUE(drag(input, window, press, {press.x - 300, press.y - 200}, moved))
      << "the window stands at " << input.origin(window).x << "," << input.origin(window).y << ", expected "
      << moved.x << "," << moved.y << "\n"
      << program->output();
  // Released away from the edges, it stays where it was dropped, the figure still the only shape.
  auto figure = shaped_as(input, window, kFigure, kFigure);
  ASSERT_TRUE(figure) << program->output();
  EXPECT_TRUE(near(input.origin(window), moved));

  // Dropped with the figure past the screen's left edge: it docks there, only the handle at the very edge.
  const Point grip{figure->x + kFigure / 2, figure->y + kFigure / 2};
  const int travel = 40 - grip.x;
  const Point dropped{moved.x + travel, moved.y};
  std::optional<Rect> handle;
  ASSERT_TRUE(dock_by_drag(input, window, grip, {grip.x + travel, grip.y}, dropped, handle))
      << program->output();
  EXPECT_EQ(handle->x, 0);
  // Centred on the figure's height as it was dropped.
  EXPECT_EQ(handle->y, dropped.y + kMargin + kFigure / 2 - kHandleHeight / 2);
  EXPECT_TRUE(near(input.origin(window), dropped)) << "the docked pet keeps its window where it was dropped";

  // The pointer resting on the handle brings the figure back, a little inside the edge at its old height.
  input.move({handle->x + kHandleWidth / 2, handle->y + kHandleHeight / 2});
  ASSERT_TRUE(
      poll_until([&] { return (figure = shaped_as(input, window, kFigure, kFigure)).has_value(); }, kBound))
      << program->output();
  EXPECT_EQ(figure->x, 64);
  EXPECT_EQ(figure->y, dropped.y + kMargin);
  // Where the figure passed on its way out of the handle nothing of it stays behind.
  auto shown = session->still_capture(figure->x, figure->y, kFigure, kFigure, 30s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(newly_lit_on_the_left(*resting, *shown, 12), 0)
      << "traces of the figure's way in its transparent pixels";
}

// Two monitors side by side made as a split screen is (the right one has no output of its own), the left one
// primary: the pet dropped at the right monitor's right edge docks there with its handle inside that
// monitor, comes back on that monitor when the pointer rests on the handle, and the workbench opens there.
TEST(PetWindowDrag, DockedAtTheRightEdgeOfTheRightMonitorItComesBackThere) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  constexpr int kMonitor = 1920, kScreenWidth = 2 * kMonitor, kScreenHeight = 1080;
  auto session =
      XSession::start({.window_manager = true, .width = kScreenWidth, .height = kScreenHeight}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  ASSERT_TRUE(session->set_monitors(TAVOLET_XRANDR_PATH, test_support::x::kTwoMonitorsSideBySide, &error)) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "pet.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound));
  const auto window = session->window_by_role("pet")->id;
  std::optional<Rect> figure;
  ASSERT_TRUE(
      poll_until([&] { return (figure = shaped_as(input, window, kFigure, kFigure)).has_value(); }, kBound))
      << program->output();
  ASSERT_TRUE(poll_until(
      [&] {
        return figure_drawn(*session, {figure->x, figure->y});
      },
      kBound))
      << program->output();
  auto inside_right_monitor = [&](const Rect& r) {
    return r.x >= kMonitor && r.x + r.width <= kScreenWidth && r.y >= 0 && r.y + r.height <= kScreenHeight;
  };

  // Carried onto the right monitor and dropped with the figure past its right edge.
  const Point grip{figure->x + kFigure / 2, figure->y + kFigure / 2};
  const Point to{kScreenWidth - 40, 500};
  const Point start = input.origin(window);
  const Point dropped{start.x + to.x - grip.x, start.y + to.y - grip.y};
  std::optional<Rect> handle;
  ASSERT_TRUE(dock_by_drag(input, window, grip, to, dropped, handle)) << program->output();
  EXPECT_EQ(handle->x, kScreenWidth - kHandleWidth) << "the handle at the monitor's very edge";
  EXPECT_TRUE(inside_right_monitor(*handle)) << handle->x << "," << handle->y;

  // The pointer resting on the handle brings the figure back on that monitor, a little inside the edge.
  input.move({handle->x + kHandleWidth / 2, handle->y + kHandleHeight / 2});
  ASSERT_TRUE(
      poll_until([&] { return (figure = shaped_as(input, window, kFigure, kFigure)).has_value(); }, kBound))
      << program->output();
  EXPECT_EQ(figure->x, kScreenWidth - 64 - kFigure);
  EXPECT_TRUE(inside_right_monitor(*figure)) << figure->x << "," << figure->y;
  // Shown as well as shaped: the figure's pixels are on the screen there.
  EXPECT_TRUE(poll_until([&] { return figure_drawn(*session, {figure->x, figure->y}); }, kBound));

  // The workbench opens on the pet's monitor, beside it.
  ASSERT_TRUE(poll_until(
      [&] {
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until(
            [&] {
              auto wb = session->window_by_role("launcher");
              return wb && wb->viewable;
            },
            3s);
      },
      kBound))
      << program->output();
  const auto workbench = *session->window_by_role("launcher");
  EXPECT_TRUE(inside_right_monitor({workbench.x, workbench.y, workbench.width, workbench.height}))
      << workbench.x << "," << workbench.y << " " << workbench.width << "x" << workbench.height;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet

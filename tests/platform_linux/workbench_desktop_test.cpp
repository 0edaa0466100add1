// The workbench of the real program under a window manager: a click on the pet opens it beside the pet, a
// click into another X client hides it, and the workbench shortcut toggles it; a pet hidden from its menu
// comes back on a second launch; a launch by hand opens the workbench beside the pet at once.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform_linux/accessibility_tree.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
constexpr int kCanvasMargin = 120;  // at scale 1
constexpr int kGap = 12;

// Another application's window.
Window open_other(Display* display, int x, int y) {
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 400, 300, 0, 0, 0xffffff);
  XStoreName(display, w, "other application");
  XSelectInput(display, w, ButtonPressMask);
  XMapRaised(display, w);
  XFlush(display);
  return w;
}

// A cardinal of a window or of the root (_NET_WM_DESKTOP, _NET_CURRENT_DESKTOP); none when it is not set.
std::optional<unsigned long> cardinal(Display* display, Window window, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1)
    out = reinterpret_cast<unsigned long*>(data)[0] & 0xFFFFFFFFul;  // Xlib hands format 32 out as longs
  if (data) XFree(data);
  return out;
}

// Whether the frame holding `upper` stands above the frame holding `lower` among the root's children.
bool stacked_above(Display* display, Window upper, Window lower) {
  auto top_level_of = [display](Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    while (XQueryTree(display, window, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      if (parent == root || parent == 0) return window;
      window = parent;
    }
    return window;
  };
  const Window a = top_level_of(upper), b = top_level_of(lower);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
  int at_a = -1, at_b = -1;
  for (unsigned i = 0; i < count; ++i) {  // bottom first
    if (children[i] == a) at_a = static_cast<int>(i);
    if (children[i] == b) at_b = static_cast<int>(i);
  }
  if (children) XFree(children);
  return at_a > at_b && at_b >= 0;
}

// Switches the workspace as a pager does.
void switch_workspace(Display* display, long desktop) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = DefaultRootWindow(display);
  event.xclient.message_type = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = desktop;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display);
}

// Whether the workbench stands beside the pet's figure: the gap to its left (or right) edge, bottoms aligned.
::testing::AssertionResult beside_the_figure(const test_support::x::XWindowInfo& wb,
                                             const test_support::x::XWindowInfo& pet) {
  const int figure_x = pet.x + kCanvasMargin;
  const int figure_right = pet.x + pet.width - kCanvasMargin;
  const int figure_bottom = pet.y + pet.height - kCanvasMargin;
  const bool left_of_pet = wb.x + wb.width + kGap == figure_x;
  const bool right_of_pet = wb.x == figure_right + kGap;
  if ((left_of_pet || right_of_pet) && wb.y == std::max(0, figure_bottom - wb.height))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "workbench at " << wb.x << "," << wb.y << " " << wb.width << "x" << wb.height << ", figure "
         << figure_x << ".." << figure_right << " bottom " << figure_bottom;
}

// The workbench shortcut pressed and held as a person does: the grab of the combination is active while the
// program decides, and a focused workbench must still read as focused. Answers whether it hid.
bool held_shortcut_hides(XInput& input, const std::function<bool()>& viewable) {
  input.press({XK_Control_L, XK_Shift_L, XK_L});
  const bool hidden = poll_until([&] { return !viewable(); }, kBound);
  input.release({XK_Control_L, XK_Shift_L, XK_L});
  return hidden;
}

TEST(WorkbenchOnTheDesktop, OpensBesideThePetHidesOnAnOutsideClickAndOnItsShortcutHeldDown) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  // As at log-in: no workbench until the click opens it.
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, session->environment(),
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  ASSERT_TRUE(program->running()) << program->output();
  const auto pet = *session->window_by_role("pet");
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  auto workbench_viewable = [&] {
    auto wb = session->window_by_role("launcher");
    return wb && wb->viewable;
  };
  auto open_with_a_click_on_the_pet = [&] {
    return poll_until(
        [&] {
          if (workbench_viewable() || !program->running()) return true;
          input.click({pet.x + pet.width / 2, pet.y + pet.height / 2});
          return poll_until(workbench_viewable, 3s);
        },
        kStartBound);
  };
  auto workbench_active = [&] {
    return poll_until(
        [&] {
          auto wb = session->window_by_role("launcher");
          return wb && wb->viewable && input.active() == wb->id;
        },
        kBound);
  };

  // A click on the figure (the window's centre) opens the workbench once the page is ready for it.
  ASSERT_TRUE(open_with_a_click_on_the_pet()) << program->output();
  ASSERT_TRUE(workbench_viewable()) << program->output();
  EXPECT_TRUE(beside_the_figure(*session->window_by_role("launcher"), pet));

  // Opened by the click and focused, it hides when its shortcut is held down.
  ASSERT_TRUE(workbench_active()) << program->output();
  EXPECT_TRUE(held_shortcut_hides(input, workbench_viewable)) << program->output();

  // A click into another application hides it.
  ASSERT_TRUE(open_with_a_click_on_the_pet()) << program->output();
  open_other(input.display(), 60, 60);
  std::optional<test_support::x::XWindowInfo> other;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.title == "other application" && w.viewable) other = w;
        return other.has_value();
      },
      kBound));
  // Where the window manager placed it, which need not be where it was asked for; a click that came while
  // it was still being framed and placed reaches nothing, and another click on it changes nothing else.
  EXPECT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.title == "other application") other = w;
        input.click({other->x + other->width / 2, other->y + other->height / 2});
        return poll_until([&] { return !workbench_viewable(); }, 3s);
      },
      kBound))
      << program->output();

  // The workbench shortcut opens it, and hides it again while it has the focus: tapped quickly, and held.
  for (const bool held : {false, true}) {
    input.chord({XK_Control_L, XK_Shift_L, XK_L});
    ASSERT_TRUE(poll_until(workbench_viewable, kBound)) << program->output();
    ASSERT_TRUE(workbench_active()) << program->output();
    if (held) {
      EXPECT_TRUE(held_shortcut_hides(input, workbench_viewable)) << program->output();
    } else {
      input.chord({XK_Control_L, XK_Shift_L, XK_L});
      EXPECT_TRUE(poll_until([&] { return !workbench_viewable(); }, kBound)) << program->output();
    }
  }

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// "隐藏桌宠" from the pet's own menu hides it, and starting the program again brings it back: the second
// launch hands over to the running one and exits.
// A launch by hand opens the workbench at once, beside the figure: the pet's window has only just been
// mapped then, and the window manager's first placement of it is not where the figure stands.
TEST(PetOnTheDesktop, ALaunchOpensTheWorkbenchBesideItAndWhenHiddenFromItsMenuASecondBringsItBack) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH}, session->environment(),
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  ASSERT_TRUE(program->running()) << program->output();
  const auto pet = *session->window_by_role("pet");
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(poll_until(
      [&] {
        auto wb = session->window_by_role("launcher");
        return wb && wb->viewable;
      },
      kStartBound))
      << program->output();
  // A visible workbench is never moved next to the pet again, so where it lands now is where it stays.
  EXPECT_TRUE(poll_until(
      [&] {
        return beside_the_figure(*session->window_by_role("launcher"), *session->window_by_role("pet"));
      },
      kBound))
      << beside_the_figure(*session->window_by_role("launcher"), *session->window_by_role("pet")).message();

  auto pet_viewable = [&] {
    auto now = session->window_by_role("pet");
    return now && now->viewable;
  };

  // The menu opens once the page is ready for the right click; its second item hides the pet.
  const test_support::x::Point figure{pet.x + pet.width / 2, pet.y + pet.height / 2};
  ASSERT_TRUE(poll_until(
      [&] {
        if (!pet_viewable() || !program->running()) return true;
        input.move(figure);
        input.button(3, true);
        input.button(3, false);
        // The open menu holds the pointer.
        if (!poll_until([&] { return !input.wait_until_pointer_free(0ms); }, 3s)) return false;
        input.chord({XK_Down});
        input.chord({XK_Down});
        input.chord({XK_Return});
        return poll_until([&] { return !pet_viewable(); }, 3s);
      },
      kStartBound))
      << program->output();
  ASSERT_FALSE(pet_viewable()) << program->output();

  auto second = ChildProcess::start({TAVOLET_PROGRAM_PATH}, session->environment(),
                                    session->root() / "second.log", &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->wait_for_exit(kStartBound), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(poll_until(pet_viewable, kBound)) << program->output();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// The pet and the small windows beside it are on every workspace; the workbench opens on the workspace in
// use, beside the pet and below it, and shown again from another workspace it comes to that one. Escape
// closes it.
TEST(PetOnTheDesktop, IsOnEveryWorkspaceAndTheWorkbenchOpensOnTheOneInUse) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, session->environment(),
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  Display* display = input.display();
  const Window root = DefaultRootWindow(display);
  constexpr unsigned long kEveryWorkspace = 0xFFFFFFFF;
  auto desktop_of = [&](const char* role) -> std::optional<unsigned long> {
    auto window = session->window_by_role(role);
    if (!window) return std::nullopt;
    return cardinal(display, static_cast<Window>(window->id), "_NET_WM_DESKTOP");
  };
  auto viewable = [&](const char* role) {
    auto window = session->window_by_role(role);
    return window && window->viewable;
  };
  EXPECT_TRUE(poll_until([&] { return desktop_of("pet") == kEveryWorkspace; }, kBound));

  for (const long workspace : {2L, 1L}) {
    SCOPED_TRACE(workspace);
    switch_workspace(display, workspace);
    ASSERT_TRUE(poll_until(
        [&] {
          return cardinal(display, root, "_NET_CURRENT_DESKTOP") == static_cast<unsigned long>(workspace);
        },
        kBound));
    EXPECT_TRUE(poll_until([&] { return viewable("pet"); }, kBound)) << "the pet stayed on another workspace";
    EXPECT_EQ(desktop_of("pet"), kEveryWorkspace);

    // The workbench shortcut opens the workbench here, beside the pet, and the workspace stays.
    ASSERT_TRUE(poll_until(
        [&] {
          input.chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until([&] { return viewable("launcher"); }, 3s);
        },
        kStartBound))
        << program->output();
    EXPECT_EQ(desktop_of("launcher"), static_cast<unsigned long>(workspace));
    EXPECT_EQ(cardinal(display, root, "_NET_CURRENT_DESKTOP"), static_cast<unsigned long>(workspace));
    EXPECT_TRUE(poll_until(
        [&] {
          return beside_the_figure(*session->window_by_role("launcher"), *session->window_by_role("pet"));
        },
        kBound))
        << beside_the_figure(*session->window_by_role("launcher"), *session->window_by_role("pet")).message();
    // The pet stays stacked above the workbench, so that its hover menu shows over it.
    const auto pet_id = static_cast<Window>(session->window_by_role("pet")->id);
    const auto workbench_id = static_cast<Window>(session->window_by_role("launcher")->id);
    EXPECT_TRUE(poll_until([&] { return stacked_above(display, pet_id, workbench_id); }, kBound));
    if (workspace == 2) {
      // Pointing at the figure opens the menu: the window's shape grows to the figure and the menu's strip.
      const auto pet = *session->window_by_role("pet");
      int stir = 0;
      EXPECT_TRUE(poll_until(
          [&] {
            input.move({pet.x + pet.width / 2 + (++stir % 2), pet.y + pet.height / 2});
            const auto shape = input.input_shape(pet.id);
            return shape.size() == 1 && shape[0].width == 150 + kCanvasMargin;
          },
          kBound))
          << program->output();
      EXPECT_TRUE(stacked_above(display, pet_id, workbench_id));
      input.move({5, 5});
    }
    // Left open on this workspace for the next round, which opens it from another one.
  }
  EXPECT_TRUE(viewable("pet"));

  // Escape in the active workbench closes it as its close control does.
  ASSERT_TRUE(poll_until(
      [&] {
        auto wb = session->window_by_role("launcher");
        return wb && wb->viewable && input.active() == wb->id;
      },
      kBound))
      << program->output();
  input.chord({XK_Escape});
  EXPECT_TRUE(poll_until([&] { return !viewable("launcher"); }, kBound)) << program->output();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// Escape with one of the workbench's dialogs open answers the dialog alone; the next Escape closes the
// workbench, as on a page with nothing open.
TEST(WorkbenchOnTheDesktop, EscapeClosesAnOpenDialogFirstAndTheWorkbenchWithTheNext) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  // The accessibility bridge keeps what it allocated to answer the probe.
  test_support::x::unwind_accessibility_leaks(environment);
  // Started by hand: the workbench opens and takes the focus.
  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", *program, kStartBound)) << program->output();
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  auto active_workbench = [&] {
    auto wb = session->window_by_role("launcher");
    return wb && wb->viewable && input.active() == wb->id;
  };
  ASSERT_TRUE(poll_until(active_workbench, kBound)) << program->output();

  test_support::AccessibilityTree tree(*session, environment);
  ASSERT_TRUE(poll_until([&] { return tree.press("push button", "退出 Tavolet"); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until([&] { return tree.has("dialog", "退出 Tavolet？"); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until(active_workbench, kBound));
  input.chord({XK_Escape});
  EXPECT_TRUE(poll_until([&] { return !tree.has("dialog", "退出 Tavolet？"); }, kBound)) << "the dialog stayed";
  // The workbench stays, with the page behind the dialog.
  EXPECT_TRUE(tree.has("push button", "退出 Tavolet"));
  EXPECT_TRUE(active_workbench()) << "the first Escape closed more than the dialog";
  EXPECT_TRUE(program->running());

  input.chord({XK_Escape});
  EXPECT_TRUE(poll_until(
      [&] {
        auto wb = session->window_by_role("launcher");
        return wb && !wb->viewable;
      },
      kBound))
      << program->output();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet

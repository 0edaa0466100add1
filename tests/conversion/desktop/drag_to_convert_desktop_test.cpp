// The drag-to-convert gesture in the real program under a window manager, with a real XDND source: the GTK
// file manager shows photo.png, XTest presses on its icon, drags and holds Ctrl. The donut opens under the
// pointer and takes the drag; released on JPG it writes photo.jpg beside the source and its card goes 4 s
// later; released on its centre it writes nothing; Escape hides it; a Ctrl+drag carrying no files hides it
// by itself while the button is still held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/x_harness.h"
#include "support/x_input.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

void write_png(const fs::path& path) {
  const std::string script =
      "import zlib,struct,sys\n"
      "w=h=64\nrows=b''.join(b'\\x00'+bytes([30,160,90,255])*w for _ in range(h))\n"
      "ch=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,6,0,0,0))"
      "+ch(b'IDAT',zlib.compress(rows))+ch(b'IEND',b''))\n";
  const fs::path maker = path.parent_path().parent_path() / "png.py";
  std::ofstream(maker) << script;
  ASSERT_EQ(std::system(("python3 '" + maker.string() + "' > '" + path.string() + "'").c_str()), 0);
}

class DonutDesk {
 public:
  DonutDesk(XSession& session, XInput& input) : session_(session), input_(input) {}

  std::optional<XWindowInfo> shown(const std::string& title) const {
    for (const auto& w : session_.windows(false))
      if (w.title == title && w.viewable) return w;
    return std::nullopt;
  }
  std::optional<XWindowInfo> donut() const {
    auto w = session_.window_by_role("conversion-donut");
    if (w && w->viewable) return w;
    return std::nullopt;
  }
  // The bounds of the donut window's shape, relative to the window; empty while nothing of it shows.
  Rect shape_bounds() const {
    auto w = donut();
    if (!w) return {};
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const auto& r : input_.input_shape(w->id)) {
      if (r.width <= 0 || r.height <= 0) continue;
      left = std::min(left, r.x);
      top = std::min(top, r.y);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    if (left == INT32_MAX) return {};
    return {left, top, right - left, bottom - top};
  }
  // Presses at `from`, drags a little as a hand would (the file manager starts its drag), then holds Ctrl
  // and drags on.
  void ctrl_drag(Point from) {
    input_.move(from);
    std::this_thread::sleep_for(300ms);
    input_.button(1, true);
    Point at = from;
    for (int i = 0; i < 10; ++i) {
      at = {at.x + 5, at.y + 3};
      input_.move(at);
      std::this_thread::sleep_for(40ms);
    }
    input_.press({XK_Control_L});
    for (int i = 0; i < 4; ++i) {
      at = {at.x + 4, at.y + 2};
      input_.move(at);
      std::this_thread::sleep_for(40ms);
    }
  }
  // Moves within the donut to a point given in its own logical pixels, with a last small stir so that the
  // source sends its position.
  void move_on(const XWindowInfo& donut, int lx, int ly) {
    const double s = donut.width / 360.0;
    input_.move({donut.x + static_cast<int>(lx * s) - 3, donut.y + static_cast<int>(ly * s)});
    std::this_thread::sleep_for(150ms);
    input_.move({donut.x + static_cast<int>(lx * s), donut.y + static_cast<int>(ly * s)});
    std::this_thread::sleep_for(400ms);
  }
  void let_go() {
    input_.button(1, false);
    input_.release({XK_Control_L});
    std::this_thread::sleep_for(300ms);
  }
  void shot(const std::string& name, const XWindowInfo& donut) const {
    const char* kept = std::getenv("TAVOLET_CONVERSION_SCREENSHOTS");
    if (auto picture = session_.still_capture(donut.x, donut.y, donut.width, donut.height, 3s, 300ms))
      picture->write_ppm((kept ? fs::path(kept) : session_.root()) / (name + ".ppm"));
  }

 private:
  XSession& session_;
  XInput& input_;
};

TEST(DragToConvertOnTheDesktop, ACtrlDragFromTheFileManagerConvertsThroughTheDonut) {
  if (std::system("command -v pcmanfm >/dev/null 2>&1") != 0) {
    if (test_support::x::running_in_ci()) FAIL() << "pcmanfm is missing";
    GTEST_SKIP() << "pcmanfm is missing";
  }
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path files = session->root() / "files";
  fs::create_directories(files);
  write_png(files / "photo.png");

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound) && program->running())
      << program->output();
  auto manager = ChildProcess::start({"/usr/bin/pcmanfm", files.string()}, environment,
                                     session->root() / "pcmanfm.log", &error);
  ASSERT_TRUE(manager) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  DonutDesk desk(*session, input);
  std::optional<XWindowInfo> folder;
  ASSERT_TRUE(poll_until([&] { return (folder = desk.shown("files")).has_value(); }, kBound)) << manager->output();
  // The icon stands at the top left of the folder view, right of the side pane.
  const Point icon{folder->x + 205, folder->y + 100};
  std::this_thread::sleep_for(2s);

  // A Ctrl+drag with no files: the donut opens (nothing of it drawn) and hides by itself, button still held.
  input.move({300, 900});
  input.button(1, true);
  input.press({XK_Control_L});
  for (int i = 1; i <= 4; ++i) {
    input.move({300 + 5 * i, 900});
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(poll_until([&] { return desk.donut().has_value(); }, 5s)) << program->output();
  EXPECT_EQ(desk.shape_bounds(), Rect{});
  EXPECT_TRUE(poll_until([&] { return !desk.donut().has_value(); }, 3s));
  desk.let_go();

  // Escape hides a donut that has files.
  desk.ctrl_drag(icon);
  ASSERT_TRUE(poll_until([&] { return desk.shape_bounds().height > 0; }, 10s)) << program->output();
  input.press({XK_Escape});
  input.release({XK_Escape});
  EXPECT_TRUE(poll_until([&] { return !desk.donut().has_value(); }, 5s));
  desk.let_go();
  ASSERT_TRUE(input.wait_until_pointer_free(kBound));

  // Released on the centre: nothing is written.
  desk.ctrl_drag(icon);
  ASSERT_TRUE(poll_until([&] { return desk.shape_bounds().height > 0; }, 10s)) << program->output();
  auto donut = desk.donut();
  ASSERT_TRUE(donut);
  // Under the pointer: the pointer sits inside the donut's middle third.
  desk.move_on(*donut, 180, 180);
  desk.let_go();
  EXPECT_TRUE(poll_until([&] { return !desk.donut().has_value(); }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(files / "photo.jpg"));
  ASSERT_TRUE(input.wait_until_pointer_free(kBound));

  // Released on JPG, the first of JPG, WEBP and 更多格式 (at twelve o'clock, lit while hovered).
  desk.ctrl_drag(icon);
  ASSERT_TRUE(poll_until([&] { return desk.shape_bounds().height > 0; }, 10s)) << program->output();
  donut = desk.donut();
  ASSERT_TRUE(donut);
  const double s = donut->width / 360.0;
  // The wheel's shape: the band's circle and the line under it, none of the square's corners.
  const Rect wheel = desk.shape_bounds();
  EXPECT_NEAR(wheel.x, 24 * s, 4 * s);
  EXPECT_NEAR(wheel.width, 312 * s, 6 * s);
  desk.move_on(*donut, 180, 75);
  desk.shot("donut_choosing", *donut);
  auto lit = session->capture(donut->x + static_cast<int>(180 * s), donut->y + static_cast<int>(50 * s), 1, 1);
  ASSERT_TRUE(lit);
  EXPECT_LT(lit->rgb[0], 90) << "the hovered segment is blue";
  EXPECT_GT(lit->rgb[2], 200) << "the hovered segment is blue";
  auto webp = session->capture(donut->x + static_cast<int>(301 * s), donut->y + static_cast<int>(255 * s), 1, 1);
  ASSERT_TRUE(webp);
  EXPECT_GT(webp->rgb[0], 200) << "the other segments are pale";
  desk.let_go();
  ASSERT_TRUE(poll_until([&] { return fs::exists(files / "photo.jpg"); }, kBound)) << program->output();
  // The card: the rounded rectangle in the middle of the square.
  ASSERT_TRUE(poll_until(
      [&] {
        const Rect card = desk.shape_bounds();
        return card.height > 0 && std::abs(card.y - 90 * s) <= 2 && std::abs(card.height - 180 * s) <= 2;
      },
      5s));
  const auto card_seen = std::chrono::steady_clock::now();
  if (auto still = desk.donut()) desk.shot("donut_done", *still);
  ASSERT_TRUE(poll_until([&] { return !desk.donut().has_value(); }, 10s));
  const auto shown_for = std::chrono::steady_clock::now() - card_seen;
  EXPECT_GT(shown_for, 3s);
  EXPECT_LT(shown_for, 6s);
  EXPECT_TRUE(program->running()) << program->output();
}

}  // namespace
}  // namespace tavolet

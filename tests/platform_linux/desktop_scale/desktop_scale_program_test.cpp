// The real program on desktops whose scale comes from each of the places a Linux desktop sets it: GDK_SCALE
// with GDK_DPI_SCALE, the XSETTINGS of GNOME-like desktops (Debian's xsettingsd as their settings daemon)
// and the Xft.dpi resource. At each, a region framed with the pointer is copied pixel for pixel, the resting
// pet's window shape is its scaled figure, and the workbench stays inside the screen.
#include <gtest/gtest.h>

#include "core/png.h"
// After gtest and our own headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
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

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
constexpr std::uint32_t kRed = 0xc83c28, kGreen = 0x28b446, kBlue = 0x3c50c8;
constexpr int kSplitX = 500, kSplitY = 300;

struct DesktopScale {
  const char* name;
  std::map<std::string, std::string> environment;  // added to the program's
  std::string xsettings;                           // xsettingsd's configuration, when not empty
  std::string resources;                           // the root's RESOURCE_MANAGER, when not empty
  double scale;                                    // device pixels of one CSS pixel
};

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string describe(const std::vector<Rect>& rects) {
  std::string out;
  for (const auto& r : rects)
    out += "{" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + "} ";
  return out.empty() ? "no rectangle" : out;
}

class DesktopScaleTest : public ::testing::TestWithParam<DesktopScale> {
 protected:
  std::unique_ptr<XSession> session;
  std::unique_ptr<XInput> input;
  std::unique_ptr<ChildProcess> settings_daemon;
  std::unique_ptr<ChildProcess> program;
  std::string error;

  // A desktop of three parts, red left of x = 500 and from it blue above y = 300 and green below, with the
  // row's scale set, and the program started as at log-in.
  void start() {
    const DesktopScale& row = GetParam();
    session = XSession::start({.window_manager = true, .width = 1920, .height = 1080}, &error);
    ASSERT_TRUE(session) << error;
    input = std::make_unique<XInput>(session->display());
    ASSERT_TRUE(input->ok());
    Display* x = input->display();
    const Window root = DefaultRootWindow(x);
    // The root's background, so that the desktop comes back the same wherever a window has left it.
    const Pixmap desktop = XCreatePixmap(x, root, 1920, 1080, unsigned(DefaultDepth(x, DefaultScreen(x))));
    GC gc = XCreateGC(x, desktop, 0, nullptr);
    for (auto [colour, area] :
         {std::pair{kRed, Rect{0, 0, 1920, 1080}}, std::pair{kGreen, Rect{kSplitX, 0, 1920 - kSplitX, 1080}},
          std::pair{kBlue, Rect{kSplitX, 0, 1920 - kSplitX, kSplitY}}}) {
      XSetForeground(x, gc, colour);
      XFillRectangle(x, desktop, gc, area.x, area.y, unsigned(area.width), unsigned(area.height));
    }
    XFreeGC(x, gc);
    XSetWindowBackgroundPixmap(x, root, desktop);
    XFreePixmap(x, desktop);
    XClearWindow(x, root);
    if (!row.resources.empty()) {
      XChangeProperty(x, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(row.resources.data()),
                      static_cast<int>(row.resources.size()));
    }
    XSync(x, False);
    auto environment = session->environment();
    if (!row.xsettings.empty()) {
      ASSERT_TRUE(fs::exists(TAVOLET_XSETTINGSD_PATH)) << "xsettingsd comes from scripts/setup";
      const fs::path config = session->root() / "xsettingsd.conf";
      std::ofstream(config) << row.xsettings;
      settings_daemon = ChildProcess::start({TAVOLET_XSETTINGSD_PATH, "-c", config.string()}, environment,
                                            session->root() / "xsettingsd.log", &error);
      ASSERT_TRUE(settings_daemon) << error;
      const Atom owner_atom = XInternAtom(x, "_XSETTINGS_S0", False);
      ASSERT_TRUE(poll_until([&] { return XGetSelectionOwner(x, owner_atom) != 0; }, kBound))
          << settings_daemon->output();
    }
    for (const auto& [name, value] : row.environment) environment[name] = value;
    program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                  session->root() / "program.log", &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  }

  bool overlay_shown() const {
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-") && w.role != "capture-result" && w.viewable) return true;
    return false;
  }

  int scaled(double css) const { return static_cast<int>(std::lround(css * GetParam().scale)); }
};

TEST_P(DesktopScaleTest, AFramedRegionIsCopiedPixelForPixel) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  ASSERT_NO_FATAL_FAILURE(start());
  const double scale = GetParam().scale;
  // At a whole scale a CSS pixel is whole device pixels, and a drag takes exactly the device pixels of the
  // CSS pixels under its press and its release. Elsewhere pages hear the pointer in whole CSS pixels (GDK's
  // pixels first, truncated), so an edge may land one device pixel off where a CSS pixel straddles two; a
  // picture of another size or another area (a scale not the pages') is far off.
  const bool whole = scale == std::floor(scale);
  struct Drag {
    Point from, to;
  };
  const std::vector<Drag> drags =
      whole ? std::vector<Drag>{{{300, 200}, {599, 399}}, {{301, 201}, {600, 400}}, {{599, 399}, {300, 200}}}
            : std::vector<Drag>{{{300, 200}, {599, 399}}};

  // Once the capture pool has warmed (its page reports at the end of start-up), one press must do.
  ASSERT_TRUE(poll_until(
      [&] {
        return program->output().find("action:pool_initialized;status:ready;label:capture-warm-0") !=
               std::string::npos;
      },
      kStartBound))
      << program->output();
  const auto clip_path = session->root() / "clip.png";
  auto copied = [&] {
    auto clip =
        ChildProcess::start({"/bin/sh", "-c",
                             std::string(TAVOLET_XCLIP_PATH) + " -selection clipboard -t image/png -o > '" +
                                 clip_path.string() + "' 2>/dev/null"},
                            session->environment(), session->root() / "xclip.log", &error);
    return clip && clip->wait_for_exit(kBound) == 0 && fs::file_size(clip_path) > 0;
  };
  for (const auto& drag : drags) {
    SCOPED_TRACE("a drag from " + std::to_string(drag.from.x) + "," + std::to_string(drag.from.y) + " to " +
                 std::to_string(drag.to.x) + "," + std::to_string(drag.to.y));
    std::error_code ignored;
    fs::remove(clip_path, ignored);
    // One capture: the shortcut, the drag, then Enter takes the selection into the editor and a second Enter
    // copies it and ends the capture. On a busy machine a drag can reach the overlay before it takes the
    // pointer, and then no Enter has a selection to take: that capture is cancelled and made again.
    auto capture_once = [&]() -> ::testing::AssertionResult {
      if (!poll_until([&] { return !overlay_shown(); }, kBound))
        return ::testing::AssertionFailure() << "the last capture did not end";
      input->chord({XK_Control_L, XK_Shift_L, XK_a});
      if (!poll_until([&] { return overlay_shown(); }, kBound))
        return ::testing::AssertionFailure() << "the overlay did not show";
      if (!input->wait_until_pointer_free(kBound)) return ::testing::AssertionFailure() << "the pointer stayed held";
      input->move(drag.from);
      input->button(1, true);
      input->move({(drag.from.x + drag.to.x) / 2, (drag.from.y + drag.to.y) / 2});
      input->move(drag.to);
      input->button(1, false);
      if (poll_until(
              [&] {
                if (!overlay_shown()) return copied();
                input->chord({XK_Return});
                return poll_until([&] { return !overlay_shown() && copied(); }, 2s);
              },
              kBound / 2))
        return ::testing::AssertionSuccess();
      (void)poll_until(
          [&] {
            if (!overlay_shown()) return true;
            input->chord({XK_Escape});
            return poll_until([&] { return !overlay_shown(); }, 2s);
          },
          kBound);
      return ::testing::AssertionFailure() << "nothing was copied";
    };
    ::testing::AssertionResult captured = capture_once();
    for (int attempt = 1; !captured && attempt < 3; ++attempt) captured = capture_once();
    ASSERT_TRUE(captured) << program->output();
    auto image = core::decode_png_rgba(read_bytes(clip_path));
    ASSERT_TRUE(image) << image.error().text();
    // The device pixels framed: those of the CSS pixels under both ends, both included.
    const int css_left = int(std::min(drag.from.x, drag.to.x) / scale);
    const int css_top = int(std::min(drag.from.y, drag.to.y) / scale);
    const int css_right = int(std::max(drag.from.x, drag.to.x) / scale);
    const int css_bottom = int(std::max(drag.from.y, drag.to.y) / scale);
    const long left = scaled(css_left), top = scaled(css_top);
    const long width = scaled(css_right + 1) - left, height = scaled(css_bottom + 1) - top;
    auto near = [&](long a, long b) { return whole ? a == b : a - b >= -2 && a - b <= 2; };
    EXPECT_TRUE(near(image->width, width)) << image->width << " wide, framed " << width;
    EXPECT_TRUE(near(image->height, height)) << image->height << " high, framed " << height;
    auto at = [&](std::uint32_t px, std::uint32_t py) -> std::uint32_t {
      if (px >= image->width || py >= image->height) return 0;
      const auto* p = &image->pixels[(std::size_t(py) * image->width + px) * 4];
      return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    };
    // Pixel for pixel: red up to the screen's x = 500, blue above y = 300 from it and green below, nothing
    // scaled or blended between.
    std::uint32_t edge = 0;
    while (edge < image->width && at(edge, image->height - 1) == kRed) ++edge;
    EXPECT_TRUE(near(kSplitX - long(edge), left))
        << "the picture starts at the screen's x = " << kSplitX - long(edge);
    std::uint32_t band = 0;
    while (band < image->height && at(image->width - 1, band) == kBlue) ++band;
    EXPECT_TRUE(near(kSplitY - long(band), top))
        << "the picture starts at the screen's y = " << kSplitY - long(band);
    for (std::uint32_t x = edge; x < image->width; ++x)
      ASSERT_EQ(at(x, image->height - 1), kGreen) << "column " << x;
    for (std::uint32_t y = band; y < image->height; ++y)
      ASSERT_EQ(at(image->width - 1, y), kGreen) << "row " << y;
    EXPECT_EQ(at(0, 0), kRed);
    EXPECT_EQ(at(image->width - 1, image->height - 1), kGreen);
  }
  EXPECT_TRUE(program->running()) << program->output();
}

TEST_P(DesktopScaleTest, TheRestingPetIsShapedToItsScaledFigureAndTheWorkbenchFitsTheScreen) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_NO_FATAL_FAILURE(start());
  auto pet = session->window_by_role("pet");
  ASSERT_TRUE(pet && pet->viewable);
  // The standard figure is 150 CSS pixels in a 120-pixel margin on every side. At an integer GDK scale of 2
  // a window's sizes are even, so a pixel may be added to an odd length.
  const std::vector<Rect> figure{{scaled(120), scaled(120), scaled(150), scaled(150)}};
  auto near = [](int a, int b) { return a - b >= -1 && a - b <= 1; };
  auto shaped = [&] {
    const auto shape = input->input_shape(pet->id);
    return shape.size() == 1 && near(shape[0].x, figure[0].x) && near(shape[0].y, figure[0].y) &&
           near(shape[0].width, figure[0].width) && near(shape[0].height, figure[0].height);
  };
  ASSERT_TRUE(poll_until(shaped, kBound))
      << "the pet's shape follows its figure at scale " << GetParam().scale << ": "
      << describe(input->input_shape(pet->id)) << "\n"
      << program->output();
  pet = session->window_by_role("pet");
  EXPECT_TRUE(near(pet->width, scaled(390))) << pet->width;
  EXPECT_TRUE(near(pet->height, scaled(390))) << pet->height;
  const auto origin = input->origin(pet->id);
  std::optional<test_support::x::Screenshot> shot;
  EXPECT_TRUE(poll_until(
      [&] {
        shot = session->capture(origin.x + figure[0].x, origin.y + figure[0].y, figure[0].width,
                                figure[0].height);
        return shot && shot->distinct_colours() > 8;
      },
      kStartBound))
      << "the figure is drawn";
  ASSERT_TRUE(shot);
  if (const char* kept = std::getenv("TAVOLET_SCALE_SCREENSHOT"))
    shot->write_ppm(std::string(kept) + "_" + GetParam().name + "_pet.ppm");
  // The figure's own colours (its yellow and orange) on the shape's first row or column would be a figure
  // cut off there; what stands there is the see-through margin (black without a compositor) or the desktop.
  auto figure_free = [&](int x0, int y0, int dx, int dy, int count) {
    for (int i = 0; i < count; ++i) {
      const auto* p = &shot->rgb[(std::size_t(y0 + i * dy) * shot->width + x0 + i * dx) * 3];
      if (p[0] > 150 && p[1] > 100 && p[2] < 120) return false;
    }
    return true;
  };
  const int w = shot->width, h = shot->height;
  EXPECT_TRUE(figure_free(0, 0, 1, 0, w)) << "the figure reaches past the shape's top";
  EXPECT_TRUE(figure_free(0, 0, 0, 1, h)) << "the figure reaches past the shape's left";
  EXPECT_TRUE(figure_free(0, h - 1, 1, 0, w)) << "the figure reaches past the shape's bottom";
  EXPECT_TRUE(figure_free(w - 1, 0, 0, 1, h)) << "the figure reaches past the shape's right";

  // A click on the figure brings the workbench beside it, inside the screen.
  std::optional<test_support::x::XWindowInfo> bench;
  auto bench_shown = [&] {
    bench = session->window_by_role("launcher");
    return bench && bench->viewable;
  };
  // A click before the page takes clicks (a loaded machine) is clicked again.
  ASSERT_TRUE(poll_until(
      [&] {
        if (bench_shown()) return true;
        input->click(
            {origin.x + figure[0].x + figure[0].width / 2, origin.y + figure[0].y + figure[0].height / 2});
        return poll_until(bench_shown, 10s);
      },
      kStartBound))
      << program->output();
  // Placement settles once the window manager has taken the window.
  poll_until(
      [&] {
        bench = session->window_by_role("launcher");
        return bench->y >= 0 && bench->y + bench->height <= 1080 && bench->x >= 0 &&
               bench->x + bench->width <= 1920;
      },
      10s);
  EXPECT_GE(bench->x, 0);
  EXPECT_GE(bench->y, 0);
  EXPECT_LE(bench->x + bench->width, 1920) << bench->width;
  EXPECT_LE(bench->y + bench->height, 1080) << bench->height;
  if (const char* kept = std::getenv("TAVOLET_SCALE_SCREENSHOT"))
    if (auto whole = session->still_capture(0, 0, 1920, 1080, kBound))
      whole->write_ppm(std::string(kept) + "_" + GetParam().name + "_workbench.ppm");
  EXPECT_TRUE(program->running()) << program->output();
}

INSTANTIATE_TEST_SUITE_P(
    EveryScaleSource, DesktopScaleTest,
    ::testing::Values(
        DesktopScale{"GdkScaleWithDpiScale", {{"GDK_SCALE", "2"}, {"GDK_DPI_SCALE", "0.75"}}, "", "", 1.5},
        // As GNOME sets it at 200 %: the scale, and the font resolution given per unscaled pixel.
        DesktopScale{"XsettingsScale",
                     {},
                     "Gdk/WindowScalingFactor 2\nGdk/UnscaledDPI 98304\nXft/DPI 196608\n",
                     "",
                     2.0},
        DesktopScale{"XftDpi", {}, "", "Xft.dpi:\t144\n", 1.5}),
    [](const ::testing::TestParamInfo<DesktopScale>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavolet

// The scrolling capture against a real X program: xterm from Debian under openbox, six hundred numbered
// lines in its scroll-back, scrolled by the capture itself with XTest wheel presses; the stitched image is
// read back with Tesseract and must hold every line number once, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/scrolling_capture.h"
#include "capture/scrolling_run.h"
#include "core/png.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "shell/app_context.h"
#include "support/x_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tavolet::capture {
namespace {
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;

// Judges a scrolling capture by what can be read in its result. The first test turns a filled
// terminal back to its top, runs the capture through an application context whose platform is fake
// except for the screen, cuts the stitched picture into pieces, has them recognised and compares
// the numbers with 1 to kLines. A strip lost, doubled or out of place thus shows as a difference
// between two lists. The second test covers the lookup of the window under a point, where a window
// of this process must be marked as its own.
constexpr int kLines = 600;

std::optional<std::string> tool(const char* path) {
  if (std::filesystem::exists(path)) return std::string(path);
  return std::nullopt;
}

// Pieces of the image cut at rows of one colour (between text lines), each about `rows` high, scaled up
// twice for the recogniser.
std::vector<core::RgbaImage> cut_for_reading(const core::RgbaImage& image, std::uint32_t rows) {
  // Each pixel is compared with the first of its row, by its three colour bytes and without the
  // alpha. Any single colour passes, so the background need not be white.
  auto blank = [&](std::uint32_t y) {
    const auto* row = &image.pixels[std::size_t(y) * image.width * 4];
    for (std::uint32_t x = 1; x < image.width; ++x)
      if (std::memcmp(row, row + x * 4, 3) != 0) return false;
    return true;
  };
  std::vector<core::RgbaImage> out;
  std::uint32_t top = 0;
  while (top < image.height) {
    // At least the asked height unless the image ends, then on down to the next blank row, so no
    // line of text is cut in two. With 1200 asked, text crossing rows 1195 to 1207 and row 1208
    // blank, the first piece ends at 1208.
    std::uint32_t bottom = std::min(image.height, top + rows);
    while (bottom < image.height && !blank(bottom)) ++bottom;
    // On a white margin: text against the edge of a picture is read badly.
    constexpr std::uint32_t kMargin = 24;
    core::RgbaImage piece{image.width * 2 + 2 * kMargin, (bottom - top) * 2 + 2 * kMargin, {}};
    piece.pixels.assign(std::size_t(piece.width) * piece.height * 4, 255);
    // Halving x and y makes each source pixel a block of two by two, without blending. The index
    // is widened to size_t before the multiplication, which keeps a tall image from overflowing 32
    // bits.
    for (std::uint32_t y = 0; y < (bottom - top) * 2; ++y)
      for (std::uint32_t x = 0; x < image.width * 2; ++x)
        std::memcpy(&piece.pixels[(std::size_t(y + kMargin) * piece.width + x + kMargin) * 4],
                    &image.pixels[(std::size_t(top + y / 2) * image.width + x / 2) * 4], 4);
    out.push_back(std::move(piece));
    top = bottom;
  }
  return out;
}

TEST(ScrollingCaptureOnX11, XtermScrollBackIsCapturedWithEveryLineOnceInOrder) {
  auto xterm = tool(TAVOLET_XTERM_PATH);
  auto tesseract = tool("/usr/bin/tesseract");
  if (!xterm || !tesseract) {
    if (test_support::x::running_in_ci()) FAIL() << "xterm or tesseract is missing";
    GTEST_SKIP() << "xterm or tesseract is missing";
  }
  std::string error;
  auto session = XSession::start({.window_manager = true, .width = 1280, .height = 1024}, &error);
  ASSERT_TRUE(session) << error;
  // 40 rows are visible, so most of the 600 lines lie in the scroll-back, whose 5000 lines are
  // enough to keep them all. The sleep after seq keeps the terminal open once the numbers are
  // printed.
  auto child = ChildProcess::start({*xterm, "-geometry", "30x40+40+30", "-T", "scrollback", "-sl", "5000",
                                    "-fa", "DejaVu Sans", "-fs", "12", "-bg", "white", "-fg", "black", "-e",
                                    "sh", "-c", "seq 1 " + std::to_string(kLines) + "; exec sleep 600"},
                                   session->environment(), session->root() / "xterm.log");
  ASSERT_TRUE(child);
  std::optional<test_support::x::XWindowInfo> terminal;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.title == "scrollback" && w.viewable) terminal = w;
        return terminal.has_value();
      },
      20s))
      << child->output();

  auto opened = platform::x11::open_screen_capture(session->display(), getpid());
  ASSERT_TRUE(opened) << opened.error().text();
  auto screen = *opened;
  auto monitors = screen->list_monitors();
  ASSERT_TRUE(monitors && !monitors->empty());

  // The region: the text column of the terminal, its whole height.
  const PhysicalRect region{std::uint32_t(terminal->x), std::uint32_t(terminal->y), 140,
                            std::uint32_t(terminal->height)};
  const std::int32_t cx = terminal->x + 70, cy = terminal->y + terminal->height / 2;
  // Two levels: the outer result tells whether the lookup worked, the inner one whether a window
  // lies there.
  auto pointed = screen->window_at(cx, cy);
  ASSERT_TRUE(pointed && *pointed) << "the terminal lies under the region's centre";
  EXPECT_EQ((*pointed)->pid, std::uint32_t(child->pid())) << "xterm names its process";
  EXPECT_FALSE((*pointed)->own);

  // The last page is showing: wait until the output is complete, then turn the view back to the top.
  Display* display = XOpenDisplay(session->display().c_str());
  ASSERT_TRUE(display);
  ASSERT_TRUE(poll_until([&] { return child->running(); }, 1s));
  std::this_thread::sleep_for(1s);
  // 300 notches upwards. About 560 lines lie above the last page, so two lines for each notch
  // already reach the top, and surplus notches change nothing there.
  ASSERT_TRUE(screen->scroll_wheel(cx, cy, -(kLines / 2)));
  // A known spot outside the region, compared with the pointer's position after the run. The pause
  // below gives the terminal time to redraw at the top.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 900, 700);
  XSync(display, False);
  std::this_thread::sleep_for(500ms);

  platform::fake::FakePlatform desk;
  desk.ui->become_ui_thread();
  // No event loop turns in this test, so posted work has to run at once instead of waiting for
  // one.
  desk.ui->run_posts_at_once = true;
  auto platform = desk.platform();
  platform->screen = screen;
  shell::AppServices services;
  services.platform = platform;
  shell::AppContext app(std::move(services));
  const auto& m = monitors->front();
  ScrollRunInput input{
      CaptureMonitor{monitor_id_text(m.handle), "capture-s-0", 1.0, m.x, m.y, m.width, m.height}, region,
      std::make_shared<std::atomic<bool>>(false), "s", std::nullopt};
  const auto started = std::chrono::steady_clock::now();
  auto out = run_scrolling_capture(app, input);
  ASSERT_TRUE(out) << out.error().text();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "scrolling capture of xterm: " << out->segment_count << " segments, " << out->height
            << " rows in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Checked apart from the numbers: a run that stopped before the end of the scroll-back is then
  // named as such, not just seen as missing lines.
  EXPECT_EQ(out->completion, ScrollCompletion::bottom)
      << out->segment_count << " segments in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The pointer is where the user left it.
  Window root_back, child_back;
  int px = 0, py = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root_back, &child_back, &px, &py, &wx, &wy, &mask);
  EXPECT_EQ(px, 900);
  EXPECT_EQ(py, 700);
  XCloseDisplay(display);

  auto image = core::decode_png_rgba(out->png);
  ASSERT_TRUE(image);
  std::vector<int> numbers;
  // One thread per recogniser: on a busy machine its own thread pool only makes it slower.
  auto environment = session->environment();
  environment["OMP_THREAD_LIMIT"] = "1";
  const auto pieces = cut_for_reading(*image, 1200);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto png = session->root() / ("piece-" + std::to_string(i) + ".png");
    auto encoded = core::encode_rgba_png(pieces[i]);
    ASSERT_TRUE(encoded);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the recogniser opens it.
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    const auto text = session->root() / ("piece-" + std::to_string(i));
    // Mode 6 reads the piece as one block of text, and the whitelist keeps letters out. Tesseract
    // adds .txt to the output name itself, which is why the name is passed without it and read
    // with it.
    auto reader = ChildProcess::start(
        {*tesseract, png.string(), text.string(), "--psm", "6", "-c", "tessedit_char_whitelist=0123456789"},
        environment, session->root() / "tesseract.log");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->wait_for_exit(300s), 0) << reader->output();
    std::ifstream read(text.string() + ".txt");
    std::string line;
    // Only a line holding one number and blanks counts. Empty lines are dropped; a line misread as
    // two numbers is dropped as well and then shows as a gap.
    static const std::regex number(R"(^\s*(\d+)\s*$)");
    while (std::getline(read, line)) {
      std::smatch match;
      if (std::regex_search(line, match, number)) numbers.push_back(std::stoi(match[1]));
    }
  }
  std::vector<int> expected(kLines);
  for (int i = 0; i < kLines; ++i) expected[i] = i + 1;
  // Stops at the end of the shorter list, so the two may differ in length. With 1, 2, 4 read, it
  // points at the 4, and the message lists up to eight numbers from there.
  const auto differs = std::mismatch(numbers.begin(), numbers.end(), expected.begin(), expected.end());
  std::string around;
  for (auto it = differs.first; it != numbers.end() && it < differs.first + 8; ++it)
    around += std::to_string(*it) + " ";
  EXPECT_EQ(numbers, expected) << out->segment_count << " segments, " << out->height << " rows; read "
                               << numbers.size() << " numbers, from the first difference on: " << around;
  if (numbers != expected) {
    std::ofstream keep("/tmp/scrolling-capture-xterm.png", std::ios::binary);
    keep.write(reinterpret_cast<const char*>(out->png.data()), out->png.size());
  }
}

TEST(ScrollingCaptureOnX11, OurOwnWindowUnderThePointIsMarkedAsOurs) {
  std::string error;
  auto session = XSession::start({.window_manager = false, .width = 800, .height = 600}, &error);
  ASSERT_TRUE(session) << error;
  Display* display = XOpenDisplay(session->display().c_str());
  ASSERT_TRUE(display);
  Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0);
  XStoreName(display, own, "own window");
  XClassHint hint{const_cast<char*>("own"), const_cast<char*>("Own")};
  XSetClassHint(display, own, &hint);
  long pid = getpid();
  XChangeProperty(display, own, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(display, own);
  XSync(display, False);
  auto opened = platform::x11::open_screen_capture(session->display(), getpid());
  ASSERT_TRUE(opened);
  // The window manager places it where it likes.
  auto centre = [&] {
    // Half of 300 by 200 is 150, 100 inside the window; the server turns that into desktop
    // coordinates, 250, 200 for a window at 100, 100.
    int x = 0, y = 0;
    Window child_window;
    XTranslateCoordinates(display, own, DefaultRootWindow(display), 150, 100, &x, &y, &child_window);
    return std::pair{x, y};
  };
  std::optional<platform::PointedWindow> found;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto [x, y] = centre();
        auto pointed = (*opened)->window_at(x, y);
        if (pointed && *pointed) found = **pointed;
        return found.has_value();
      },
      10s))
      << [&] {
           std::string seen;
           for (const auto& w : session->windows(false))
             seen += w.title + " " + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
                     std::to_string(w.width) + "x" + std::to_string(w.height) + "; ";
           const auto [x, y] = centre();
           auto pointed = (*opened)->window_at(x, y);
           return seen + " centre " + std::to_string(x) + "," + std::to_string(y) + ": " +
                  (!pointed   ? pointed.error().text()
                   : *pointed ? "window " + std::to_string((*pointed)->window)
                              : "none");
         }();
  EXPECT_TRUE(found->own);
  const auto [x, y] = centre();
  // Picks the corner farther from the window: a centre at 250, 200 gives 780, 590, beyond the
  // window's edges at 400 and 300.
  auto nothing = (*opened)->window_at(x < 400 ? 780 : 10, y < 300 ? 590 : 10);
  // A point without a window is a successful answer that holds nothing, not an error.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "the bare desktop";
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavolet::capture

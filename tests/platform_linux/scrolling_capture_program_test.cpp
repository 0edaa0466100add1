// A scrolling capture of another program as a user makes one: a region of Mousepad showing a file of 400
// numbered lines that look alike (the same words after each number) is captured with the editor's 长截图,
// copied, read back from the clipboard by another X client (xclip) and read by Tesseract: every number from
// the region's first line to the file's last is there once, in order.
#include <gtest/gtest.h>

#include "core/png.h"
#include "platform/linux/tesseract/tesseract_ocr.h"
// After gtest and our own headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture_desk.h"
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
// A run ends by itself at the bottom or at its time limit of a minute and a half.
constexpr auto kRunBound = 180s;
constexpr int kLines = 400;

// The numbers Tesseract reads at the start of the picture's lines, top to bottom. It reads the column of
// numbers alone, twice enlarged, in pieces of a dozen lines: on the whole width of a tall picture of
// look-alike lines it drops whole pieces, and at the editor's size it takes a 0 for an O now and then.
constexpr int kMostAhead = 30;

std::vector<int> numbers_read(const core::RgbaImage& image) {
  auto ocr = platform::tesseract::make_tesseract_ocr("eng");
  constexpr std::uint32_t kColumn = 120, kEnlarge = 2;
  const std::uint32_t column = std::min(kColumn, image.width);
  std::vector<int> out;
  // A line cut by a piece's edge is read whole in the next piece, which starts a little above.
  constexpr std::uint32_t kPiece = 300, kOverlapRows = 60;
  for (std::uint32_t top = 0; top < image.height; top += kPiece - kOverlapRows) {
    const std::uint32_t rows = std::min(kPiece, image.height - top);
    const std::uint32_t w = column * kEnlarge, h = rows * kEnlarge;
    std::vector<std::uint8_t> piece(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto* from = &image.pixels[(std::size_t(top + y / kEnlarge) * image.width + x / kEnlarge) * 4];
        auto* to = &piece[(std::size_t(y) * w + x) * 4];
        to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = 255;  // BGRA
      }
    auto operation = ocr->recognize(piece, w, h);
    if (!operation) break;
    if (!poll_until([&] { return *(*operation)->status() != platform::SystemOcrStatus::started; }, kBound))
      break;
    auto result = (*operation)->results();
    if (!result) break;
    static const std::regex number("^\\s*([0-9OoDQIl|]{4})");
    for (const auto& line : result->lines) {
      std::smatch m;
      if (!std::regex_search(line.text, m, number)) continue;
      std::string digits = m[1];
      for (char& c : digits)
        if (c == 'O' || c == 'o' || c == 'D' || c == 'Q')
          c = '0';
        else if (c == 'I' || c == 'l' || c == '|')
          c = '1';
      const int value = std::stoi(digits);
      // A line read twice where two pieces overlap, or a number misread far ahead of the last (a run that
      // lost more than that many lines leaves the rest unread, and the test fails at the end).
      if (!out.empty() && (value <= out.back() || value > out.back() + kMostAhead)) continue;
      out.push_back(value);
    }
    if (top + rows >= image.height) break;
  }
  return out;
}

core::RgbaImage rgba(const test_support::x::Screenshot& shot) {
  core::RgbaImage image{std::uint32_t(shot.width), std::uint32_t(shot.height), {}};
  image.pixels.reserve(shot.rgb.size() / 3 * 4);
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    image.pixels.insert(image.pixels.end(), {shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2], 255});
  return image;
}

struct Region {
  int x, y, width, height;
};

struct ScrollDesk {
  std::unique_ptr<XSession> session;
  std::unique_ptr<XInput> input;
  std::unique_ptr<ChildProcess> editor, program;
  std::optional<test_support::x::XWindowInfo> window;
  std::string error;

  void start() {
    session = XSession::start({.window_manager = true, .width = 1920, .height = 1080}, &error);
    ASSERT_TRUE(session) << error;
    input = std::make_unique<XInput>(session->display());
    ASSERT_TRUE(input->ok());
    const fs::path file = session->root() / "numbers.txt";
    {
      std::ofstream out(file);
      char line[96];
      for (int i = 1; i <= kLines; ++i) {
        std::snprintf(line, sizeof line, "%04d the same words stand on every line here\n", i);
        out << line;
      }
    }
    auto env = session->environment();
    editor = ChildProcess::start({TAVOLET_MOUSEPAD_PATH, "--disable-server", file.string()}, env,
                                 session->root() / "editor.log", &error);
    ASSERT_TRUE(editor) << error;
    ASSERT_TRUE(poll_until(
        [&] {
          for (const auto& w : session->windows(false))
            if (w.viewable && w.title.find("numbers.txt") != std::string::npos && w.width > 300) window = w;
          return window.has_value();
        },
        kBound))
        << editor->output();
    program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env,
                                  session->root() / "program.log", &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
    ASSERT_TRUE(poll_until([&] { return test_support::capture_pool_warm(*program); }, kBound))
        << program->output();
  }

  bool overlay_shown() const { return test_support::capture_overlay_shown(*session); }

  // The shortcut, a drag over the region (both end pixels in), and the editor.
  void select(const Region& r) {
    input->chord({XK_Control_L, XK_Shift_L, XK_a});
    ASSERT_TRUE(poll_until([&] { return overlay_shown(); }, kBound)) << program->output();
    ASSERT_TRUE(input->wait_until_pointer_free(kBound));
    input->move({r.x, r.y});
    input->button(1, true);
    input->move({r.x + r.width / 2, r.y + r.height / 2});
    input->move({r.x + r.width - 1, r.y + r.height - 1});
    input->button(1, false);
  }
};

TEST(ScrollingCaptureOnTheDesktop, ALongCaptureOfAnEditorHoldsEveryNumberedLineOnceInOrder) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_MOUSEPAD_PATH)) << "mousepad comes from scripts/setup";
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  ScrollDesk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const auto& w = *d.window;
  // The text under the editor's menus, its numbers whole, left of its scroll bar.
  const Region region{w.x + 1, w.y + 90, 420, 320};
  // The numbers the region shows before the run: the long picture starts with them.
  auto before = d.session->capture(region.x, region.y, region.width, region.height);
  ASSERT_TRUE(before);
  const auto first_shown = numbers_read(rgba(*before));
  ASSERT_FALSE(first_shown.empty());
  ASSERT_NO_FATAL_FAILURE(d.select(region));
  // The editor's toolbar under the selection's right end, white once the editor is up.
  const int toolbar_x = region.x + region.width - 233, toolbar_y = region.y + region.height + 26;
  auto toolbar_shown = [&] {
    auto shot = d.session->capture(toolbar_x, toolbar_y, 1, 1);
    return shot && shot->rgb[0] > 220 && shot->rgb[1] > 220 && shot->rgb[2] > 220;
  };
  // Enter takes the selection into the editor (pressed again while the focus was still on its way).
  ASSERT_TRUE(poll_until(
      [&] {
        d.input->chord({XK_Return});
        return poll_until(toolbar_shown, 3s);
      },
      kBound))
      << d.program->output();
  auto control_shown = [&] {
    auto control = d.session->window_by_role("scroll-control");
    return control && control->viewable;
  };
  // 长截图 by the keyboard: the six tools, (past the disabled undo and redo) recognise, then it.
  for (int i = 0; i < 8; ++i) d.input->chord({XK_Tab});
  d.input->chord({XK_space});
  // The run shows its stop control over the real screen, the editor hidden, and gives the editor back
  // with the long picture when it ends (at the bottom, or at its own time limit).
  ASSERT_TRUE(poll_until(control_shown, kBound)) << "长截图 did not start a run\n" << d.program->output();
  ASSERT_TRUE(poll_until([&] { return !control_shown() && d.overlay_shown(); }, kRunBound))
      << d.program->output();
  // Enter copies once the editor holds the long picture; while it is still taking it in, Enter is
  // ignored, so it is pressed again until the capture ends.
  ASSERT_TRUE(poll_until(
      [&] {
        d.input->chord({XK_Return});
        return poll_until([&] { return !d.overlay_shown(); }, 3s);
      },
      kBound))
      << d.program->output();
  auto image = test_support::clipboard_picture(*d.session, kBound);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, std::uint32_t(region.width));
  const auto numbers = numbers_read(*image);
  // The editor after the run: at the end of the file (its last line on screen below the region), and the
  // region's last line is where the long picture ends.
  auto after = d.session->capture(region.x, region.y, region.width, w.y + w.height - region.y);
  ASSERT_TRUE(after);
  const auto last_shown = numbers_read(rgba(*after));
  ASSERT_FALSE(last_shown.empty());
  EXPECT_EQ(last_shown.back(), kLines) << "the run scrolled the editor to the end of the file";
  auto region_after = d.session->capture(region.x, region.y, region.width, region.height);
  ASSERT_TRUE(region_after);
  const auto region_last = numbers_read(rgba(*region_after));
  ASSERT_FALSE(region_last.empty());
  ASSERT_FALSE(numbers.empty());
  // In order, none missing between the first and the last read; the whole file unless the editor said the
  // picture ends early.
  std::string gaps;
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1)
      gaps += " " + std::to_string(numbers[i - 1]) + "->" + std::to_string(numbers[i]);
  EXPECT_TRUE(gaps.empty()) << "lines lost or read out of order:" << gaps;
  EXPECT_EQ(numbers.front(), first_shown.front()) << "the picture starts with the region's first line";
  EXPECT_EQ(numbers.back(), region_last.back()) << "the picture ends with the region's last line at the end";
  EXPECT_EQ(d.program->output().find("status:unmatched"), std::string::npos) << "a step was not lined up";
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

}  // namespace
}  // namespace tavolet

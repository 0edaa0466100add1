#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "capture/scrolling_document.h"
#include "capture/scrolling_stitch.h"

namespace tavolet::capture {
namespace {

using testing::ScrollingDocument;

// A frame of the document as the region would show it at this offset.
ScrollFrame frame_at(const testing::DocumentLayout& layout, std::uint32_t offset) {
  ScrollingDocument document(layout);
  ScrollFrame frame{layout.width, layout.height,
                    std::vector<std::uint8_t>(std::size_t(layout.width) * layout.height * 4)};
  for (std::uint32_t row = 0; row < layout.height; ++row) {
    auto* out = &frame.pixels[std::size_t(row) * layout.width * 4];
    if (row < layout.header || row >= layout.height - layout.footer) {
      document.window_row(row, out, 0, layout.width);
      continue;
    }
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      const auto value = document.content(offset + row - layout.header, x);
      out[x * 4] = std::uint8_t(value >> 16);
      out[x * 4 + 1] = std::uint8_t(value >> 8);
      out[x * 4 + 2] = std::uint8_t(value);
      out[x * 4 + 3] = 255;
    }
  }
  return frame;
}

TEST(ScrollOverlapSearch, ContentMovedUpByAHundredRowsIsFoundAtThatShift) {
  const testing::DocumentLayout layout{.width = 400, .height = 600};
  const auto previous = frame_at(layout, 0);
  const auto current = frame_at(layout, 100);
  EXPECT_EQ(overlap_score(previous, current, 100, 0, 0), 0.0);
  EXPECT_GT(overlap_score(previous, current, 99, 0, 0), 18.0);
  EXPECT_EQ(find_scroll_overlap(previous, current), (ScrollOverlap{100, 0}));
}

TEST(ScrollOverlapSearch, PeriodicContentThatMatchesAtSeveralShiftsIsRefused) {
  // 100 rows of a 40-row pattern look like 20 or 60 as well: which one it was cannot be told, and taking
  // the smallest would drop 80 rows from the picture.
  const testing::DocumentLayout layout{.width = 200, .height = 600, .period = 40};
  EXPECT_EQ(find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 100)), std::nullopt);
}

// A text editor's document: lines of 20 rows, every line the same text after its own number, over a
// background a shade darker a line down (so that no row of two frames is alike by chance). One line off,
// the sampled score barely sees a difference: only the digits tell the lines apart.
struct TextLines {
  std::uint32_t width = 240, height = 300, header = 0, footer = 0;
  static constexpr std::uint32_t kLine = 20;

  static bool digit_on(std::uint32_t digit, std::uint32_t gx, std::uint32_t gy) {
    return testing::mix(digit + 1, gx * 16 + gy) & 1;
  }
  std::uint32_t content(std::uint32_t row, std::uint32_t x) const {
    const std::uint32_t line = row / kLine, within = row % kLine;
    const std::uint32_t shade = 0xF0 - (line % 8);
    std::uint32_t value = shade << 16 | shade << 8 | shade;
    if (within >= 4 && within < 16) {
      const std::uint32_t gy = within - 4;
      bool ink = false;
      if (x >= 6 && x < 6 + 4 * 7) {  // the line's number, four digits
        const std::uint32_t place = (x - 6) / 7, gx = (x - 6) % 7;
        std::uint32_t digit = line;
        for (std::uint32_t p = place; p < 3; ++p) digit /= 10;
        ink = gx < 6 && digit_on(digit % 10, gx, gy);
      } else if (x >= 44) {  // the same words on every line
        ink = testing::mix(gy, x / 3) % 3 == 0;
      }
      if (ink) value = 0x202020;
    }
    return value;
  }
  std::uint32_t fixed(std::uint32_t row, std::uint32_t x) const {
    return row < header ? 0x304050u + (x / 16 % 2) * 0x101010u + row : 0x506070u + (x / 24 % 2) * 0x080808u + row;
  }
  // The window at this scroll offset, `rows` high (the whole document shown so far when taller).
  ScrollFrame frame(std::uint32_t offset, std::uint32_t rows) const {
    ScrollFrame out{width, rows, std::vector<std::uint8_t>(std::size_t(width) * rows * 4)};
    for (std::uint32_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t v = y < header            ? fixed(y, x)
                                : y >= rows - footer ? fixed(height - (rows - y), x)
                                                     : content(offset + y - header, x);
        auto* p = &out.pixels[(std::size_t(y) * width + x) * 4];
        p[0] = std::uint8_t(v >> 16), p[1] = std::uint8_t(v >> 8), p[2] = std::uint8_t(v), p[3] = 255;
      }
    return out;
  }
};

TEST(ScrollOverlapSearch, LinesThatLookAlikeAreStitchedWholeOrTheStepIsRefusedNeverALineShort) {
  struct Case {
    const char* what;
    TextLines document;
    std::uint32_t moved;
    bool found;  // a step past the search's reach must be refused
  } cases[] = {
      // 300 moving rows: shifts up to 270 are searched.
      {"one line", {}, 20, true},
      {"an odd number of rows", {}, 137, true},
      {"just inside the reach", {}, 269, true},
      {"at the reach", {}, 270, true},
      {"just past the reach", {}, 271, false},
      {"a line past the reach", {}, 290, false},
      // 248 moving rows between a toolbar and a status bar: shifts up to 224.
      {"framed, one line", {.header = 30, .footer = 22}, 20, true},
      {"framed, just inside", {.header = 30, .footer = 22}, 223, true},
      {"framed, at the reach", {.header = 30, .footer = 22}, 224, true},
      {"framed, just past", {.header = 30, .footer = 22}, 225, false},
      {"framed, a line past", {.header = 30, .footer = 22}, 244, false},
  };
  for (const auto& c : cases) {
    const auto& d = c.document;
    const auto previous = d.frame(0, d.height), current = d.frame(c.moved, d.height);
    const auto found = find_scroll_overlap(previous, current);
    if (!c.found) {
      EXPECT_EQ(found, std::nullopt) << c.what << ": a match at " << (found ? found->shift : 0);
      continue;
    }
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->shift, c.moved) << c.what;
    auto stitched = stitch_scroll_segments({previous, current}, {*found});
    ASSERT_TRUE(stitched) << c.what;
    const auto expected = d.frame(0, d.height + c.moved);
    ASSERT_EQ(stitched->height, expected.height) << c.what;
    EXPECT_TRUE(stitched->pixels == expected.pixels) << c.what << ": the picture is not the document";
  }
}

TEST(ScrollOverlapSearch, AFixedHeaderAndFooterAreLeftOutAndTheFooterIsReported) {
  const testing::DocumentLayout layout{.width = 300, .height = 400, .header = 30, .footer = 22};
  const auto found = find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 57));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ScrollOverlap{57, 22}));
  // The search's reach is these frames' own: 400 - 30 - 22 = 348 rows compared, less a tenth; without a
  // header and footer it is a tenth less than the whole frame, not what a frame with the largest could reach.
  EXPECT_EQ(scroll_search_reach(frame_at(layout, 0), frame_at(layout, 57)), 314u);
  const testing::DocumentLayout plain{.width = 300, .height = 400};
  EXPECT_EQ(scroll_search_reach(frame_at(plain, 0), frame_at(plain, 57)), 360u);
}

TEST(ScrollOverlapSearch, NoOverlapForShortOrMismatchedOrUnmovedFrames) {
  const testing::DocumentLayout short_layout{.width = 100, .height = 31};
  EXPECT_FALSE(find_scroll_overlap(frame_at(short_layout, 0), frame_at(short_layout, 5))) << "31 rows";
  const testing::DocumentLayout layout{.width = 100, .height = 200};
  auto narrower = frame_at({.width = 99, .height = 200}, 10);
  EXPECT_FALSE(find_scroll_overlap(frame_at(layout, 0), narrower));
  EXPECT_FALSE(find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 0))) << "alike without a shift";
  EXPECT_FALSE(find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 500))) << "nothing in common";
}

TEST(ScrollFrameComparison, SampledDifferencesCountOnlyFromTwoInARowAndAboveSix) {
  const testing::DocumentLayout layout{.width = 256, .height = 40};
  const auto base = frame_at(layout, 0);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> columns;  // sampled columns (every second one at this width) changed in row 7
    int delta;
    bool equal;
  } cases[] = {
      {"one sample of a row", {10}, 60, true},       {"two samples of a row", {10, 20}, 60, false},
      {"two samples by 6", {10, 20}, 6, true},       {"two samples by 7", {10, 20}, 7, false},
      {"two unsampled columns", {11, 21}, 60, true},
  };
  for (const auto& c : cases) {
    auto changed = base;
    for (auto column : c.columns) {
      auto* p = &changed.pixels[(std::size_t(7) * layout.width + column) * 4];
      p[1] = std::uint8_t(p[1] >= 128 ? p[1] - c.delta : p[1] + c.delta);
    }
    EXPECT_EQ(frames_equal(base, changed), c.equal) << c.what;
  }
  auto taller = frame_at({.width = 256, .height = 41}, 0);
  EXPECT_FALSE(frames_equal(base, taller));
}

TEST(ScrollNotches, NextStepAimsAtAboutHalfTheFrameAndGrowsByOneAtMost) {
  struct Case {
    std::uint32_t notches, height, shift, next;
  } cases[] = {
      {1, 100, 10, 2},   // would be 4, grows by one
      {1, 100, 60, 1},   // more than 45 % already
      {3, 100, 50, 2},   // 13500 / 5000
      {8, 1000, 10, 8},  // never above 8
      {7, 1000, 10, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_scroll_notches(c.notches, c.height, c.shift), c.next)
        << c.notches << " notches, " << c.height << " rows, shift " << c.shift;
}

TEST(ScrollNotches, AStepStaysWithinTheSearchsReachAtTheMostRowsANotchHasMoved) {
  struct Case {
    std::uint32_t notches, reach, rows_per_notch, capped;
  } cases[] = {
      {8, 270, 20, 8},   // 8 x 20 = 160 fits two thirds of the reach (180)
      {8, 270, 40, 4},   // 180 / 40
      {3, 270, 200, 1},  // even one notch is more: one it is
      {5, 90, 0, 5},     // nothing measured yet
      {8, 0, 20, 8},     // the search tried nothing: no step was matched to measure by
  };
  for (const auto& c : cases)
    EXPECT_EQ(cap_scroll_notches(c.notches, c.reach, c.rows_per_notch), c.capped)
        << c.notches << " notches, reach " << c.reach << ", " << c.rows_per_notch << " rows a notch";
}

TEST(ScrollStitching, FramesPasteIntoTheDocumentWithHeaderAndFooterOnce) {
  const testing::DocumentLayout layout{.width = 120, .height = 200, .header = 20, .footer = 15};
  const std::vector<std::uint32_t> offsets = {0, 70, 150, 190};
  std::vector<ScrollFrame> frames;
  std::vector<ScrollOverlap> overlaps;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    frames.push_back(frame_at(layout, offsets[i]));
    if (i > 0) {
      auto found = find_scroll_overlap(frames[i - 1], frames[i]);
      ASSERT_TRUE(found) << i;
      overlaps.push_back(*found);
    }
  }
  auto stitched = stitch_scroll_segments(frames, overlaps);
  ASSERT_TRUE(stitched) << stitched.error().text();
  const auto expected = ScrollingDocument(layout).expected(190 + 165);
  ASSERT_EQ(stitched->height, expected.height);
  EXPECT_TRUE(stitched->pixels == expected.pixels);
}

TEST(ScrollStitching, RefusesMismatchedListsAndImagesPastTheLimits) {
  const testing::DocumentLayout layout{.width = 10, .height = 100};
  const auto frame = frame_at(layout, 0);
  EXPECT_EQ(stitch_scroll_segments({frame, frame}, {}).error().text(), "scroll_capture_too_large");
  EXPECT_EQ(stitch_scroll_segments({frame, frame}, {{32'668, 0}}).error().text(), "scroll_capture_too_large");
  EXPECT_TRUE(stitch_scroll_segments({frame, frame}, {{32'667, 0}}));
  EXPECT_EQ(encode_scroll_png({}).error().text(), "scroll_capture_too_large");
}

}  // namespace
}  // namespace tavolet::capture

#include <gtest/gtest.h>

#include <cstring>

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

TEST(ScrollOverlapSearch, PeriodicContentTakesTheSmallestShiftThatMatches) {
  const testing::DocumentLayout layout{.width = 200, .height = 600, .period = 40};
  EXPECT_EQ(find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 100)), (ScrollOverlap{20, 0}))
      << "100 rows of a 40-row pattern look like 20";
}

TEST(ScrollOverlapSearch, AFixedHeaderAndFooterAreLeftOutAndTheFooterIsReported) {
  const testing::DocumentLayout layout{.width = 300, .height = 400, .header = 30, .footer = 22};
  const auto found = find_scroll_overlap(frame_at(layout, 0), frame_at(layout, 57));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ScrollOverlap{57, 22}));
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

// The pixel side of the scrolling capture: whether two frames of the region are alike, how far the content
// moved between two of them (with a fixed header and footer left out of the search), how many wheel notches
// the next step takes, and the tall image pasted from the kept frames. Pure functions over RGBA frames: they
// know nothing of windows or of the wheel, so that they are tested on documents painted in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/png.h"

namespace tavolet::capture {

using ScrollFrame = core::RgbaImage;

inline constexpr std::uint32_t kMaxStitchedHeight = 32'767;
inline constexpr std::uint64_t kMaxScrollPixels = 100'000'000;

// How the content moved from the last kept frame to the next one.
struct ScrollOverlap {
  std::uint32_t shift = 0;   // rows the content moved up, 1 or more
  std::uint32_t bottom = 0;  // rows of a fixed footer, alike in both frames, at most a quarter of the height
  bool operator==(const ScrollOverlap&) const = default;
};

// Alike at about 128 columns a row: a row with two samples that differ by more than 6 in a colour channel
// makes the frames differ; alpha is not looked at.
bool frames_equal(const ScrollFrame& a, const ScrollFrame& b);
// One row alike at about 48 columns, each channel within 2.
bool rows_equal(const ScrollFrame& a, const ScrollFrame& b, std::uint32_t row);
// The mean absolute channel difference (0 .. 255) between previous shifted up by k rows and current, over
// about 48 x 48 samples of the rows between the header and the footer; the largest double when no row is
// left to compare.
double overlap_score(const ScrollFrame& previous, const ScrollFrame& current, std::uint32_t k,
                     std::uint32_t top, std::uint32_t bottom);
// The best shift that clearly explains the change better than no shift and, compared pixel by pixel, clearly
// better than any other shift of the search; none for frames under 32 rows, of different sizes, or without
// such a match (a step that moved past the searched shifts on lines that look alike finds none).
std::optional<ScrollOverlap> find_scroll_overlap(const ScrollFrame& previous, const ScrollFrame& current);
// The wheel notches of the next step after a shift of k rows in frames of `height` rows: about 45 % of the
// frame a step, at most one notch more than the last and never more than 8.
std::uint32_t next_scroll_notches(std::uint32_t notches, std::uint32_t height, std::uint32_t k);
// The largest shift the search tries between these two frames (their own header and footer left out); 0
// when it tries none.
std::uint32_t scroll_search_reach(const ScrollFrame& previous, const ScrollFrame& current);
// At most as many notches as keep a step, at the most rows a notch has moved so far, within two thirds of
// the search's reach (a target may scroll farther a notch than the 45 % aim assumes); at least 1.
std::uint32_t cap_scroll_notches(std::uint32_t notches, std::uint32_t reach, std::uint32_t rows_per_notch);
// The kept frames pasted into one image: each new frame's newly scrolled rows laid over the old footer and
// its footer drawn again below them, so that a fixed header and footer appear once.
// "scroll_capture_too_large" past 32,767 rows or 100,000,000 pixels, or when the counts do not match.
core::Result<ScrollFrame> stitch_scroll_segments(const std::vector<ScrollFrame>& segments,
                                                 const std::vector<ScrollOverlap>& overlaps);
// 8-bit RGBA PNG; "scroll_capture_too_large" outside 1 .. 100,000,000 pixels, "scroll_encode_failed".
core::Result<std::vector<std::uint8_t>> encode_scroll_png(ScrollFrame image);

}  // namespace tavolet::capture

#include "capture/scrolling_stitch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavolet::capture {

using core::fail;
using core::Result;

namespace {

const std::uint8_t* pixel(const ScrollFrame& frame, std::uint32_t row, std::uint32_t column) {
  return &frame.pixels[(static_cast<std::size_t>(row) * frame.width + column) * 4];
}

bool well_formed(const ScrollFrame& frame) {
  return frame.pixels.size() == static_cast<std::size_t>(frame.width) * frame.height * 4;
}

int channel_difference(const std::uint8_t* a, const std::uint8_t* b, int channel) {
  return std::abs(int(a[channel]) - int(b[channel]));
}

// Every `step`-th column, or every one when the step would be below `minimum`.
std::uint32_t column_step(std::uint32_t width, std::uint32_t divisor, std::uint32_t minimum) {
  const std::uint32_t step = width / divisor;
  return step >= minimum ? step : 1;
}

// Rows alike from one end inward, at most a quarter of the height.
std::uint32_t fixed_rows(const ScrollFrame& a, const ScrollFrame& b, bool from_top) {
  const std::uint32_t limit = a.height / 4;
  std::uint32_t count = 0;
  while (count < limit) {
    const std::uint32_t row = from_top ? count : a.height - 1 - count;
    if (!rows_equal(a, b, row)) break;
    ++count;
  }
  return count;
}

}  // namespace

bool frames_equal(const ScrollFrame& a, const ScrollFrame& b) {
  if (a.width != b.width || a.height != b.height || !well_formed(a) || !well_formed(b)) return false;
  const std::uint32_t step = std::max<std::uint32_t>(a.width / 128, 1);
  for (std::uint32_t row = 0; row < a.height; ++row) {
    int differing = 0;
    for (std::uint32_t column = 0; column < a.width; column += step) {
      const auto* p = pixel(a, row, column);
      const auto* q = pixel(b, row, column);
      if (channel_difference(p, q, 0) > 6 || channel_difference(p, q, 1) > 6 ||
          channel_difference(p, q, 2) > 6)
        if (++differing >= 2) return false;
    }
  }
  return true;
}

bool rows_equal(const ScrollFrame& a, const ScrollFrame& b, std::uint32_t row) {
  if (a.width != b.width || row >= a.height || row >= b.height || !well_formed(a) || !well_formed(b))
    return false;
  const std::uint32_t step = column_step(a.width, 48, 2);
  for (std::uint32_t column = 0; column < a.width; column += step) {
    const auto* p = pixel(a, row, column);
    const auto* q = pixel(b, row, column);
    for (int channel = 0; channel < 3; ++channel)
      if (channel_difference(p, q, channel) > 2) return false;
  }
  return true;
}

namespace {

// The score, or more than `bound` as soon as the sum shows it cannot end at or below it: most shifts are
// plainly wrong after a row or two of samples, which keeps the search over every shift cheap.
double bounded_score(const ScrollFrame& previous, const ScrollFrame& current, std::uint32_t k,
                     std::uint32_t top, std::uint32_t bottom, double bound) {
  const std::int64_t height = previous.height;
  const std::int64_t n = height - std::int64_t(top) - std::int64_t(bottom) - std::int64_t(k);
  const std::uint32_t width = previous.width;
  if (n <= 0 || width == 0) return std::numeric_limits<double>::max();
  const std::int64_t row_step = n / 48 >= 2 ? n / 48 : 1;
  const std::uint32_t col_step = column_step(width, 48, 2);
  const std::uint64_t rows = static_cast<std::uint64_t>((n + row_step - 1) / row_step);
  const std::uint64_t columns = (width + col_step - 1) / col_step;
  const double samples = double(rows * columns);
  const double limit = bound * 3.0 * samples;
  std::uint64_t sum = 0;
  for (std::int64_t r = top; r < std::int64_t(top) + n; r += row_step) {
    const auto* before = pixel(previous, static_cast<std::uint32_t>(r + k), 0);
    const auto* now = pixel(current, static_cast<std::uint32_t>(r), 0);
    for (std::uint32_t x = 0; x < width; x += col_step) {
      const auto* p = before + std::size_t(x) * 4;
      const auto* q = now + std::size_t(x) * 4;
      sum += static_cast<std::uint64_t>(channel_difference(p, q, 0) + channel_difference(p, q, 1) +
                                        channel_difference(p, q, 2));
    }
    if (double(sum) > limit) return std::numeric_limits<double>::max();
  }
  return samples == 0 ? 0.0 : double(sum) / (3.0 * samples);
}

}  // namespace

double overlap_score(const ScrollFrame& previous, const ScrollFrame& current, std::uint32_t k,
                     std::uint32_t top, std::uint32_t bottom) {
  return bounded_score(previous, current, k, top, bottom, std::numeric_limits<double>::infinity());
}

namespace {

// The share of the compared pixels that plainly differ, every row and every column: the sampled score can
// miss what tells two look-alike lines apart (the digits of a line number), this cannot.
double mismatch(const ScrollFrame& previous, const ScrollFrame& current, std::uint32_t k, std::uint32_t top,
                std::uint32_t bottom) {
  const std::int64_t n = std::int64_t(previous.height) - top - bottom - k;
  const std::uint32_t width = previous.width;
  if (n <= 0 || width == 0) return 1.0;
  std::uint64_t differing = 0;
  for (std::int64_t r = top; r < std::int64_t(top) + n; ++r) {
    const auto* before = pixel(previous, static_cast<std::uint32_t>(r + k), 0);
    const auto* now = pixel(current, static_cast<std::uint32_t>(r), 0);
    for (std::uint32_t x = 0; x < width; ++x, before += 4, now += 4)
      if (channel_difference(before, now, 0) > 24 || channel_difference(before, now, 1) > 24 ||
          channel_difference(before, now, 2) > 24)
        ++differing;
  }
  return double(differing) / (double(n) * width);
}

// How many of the sampled matches are looked at whole, and how far apart two shifts must be to count as
// two answers rather than one match blurred over a row or two.
constexpr std::size_t kCheckedMatches = 16;
constexpr std::int64_t kSameMatch = 2;

}  // namespace

namespace {

// The rows the search compares: a fixed header and footer left out, and the shifts it tries (1 to reach).
struct SearchBounds {
  std::uint32_t top = 0, bottom = 0;
  std::int64_t reach = 0;
};

std::optional<SearchBounds> search_bounds(const ScrollFrame& previous, const ScrollFrame& current) {
  const std::uint32_t height = previous.height;
  if (height < 32 || previous.width != current.width || previous.height != current.height ||
      !well_formed(previous) || !well_formed(current))
    return std::nullopt;
  const std::uint32_t top = fixed_rows(previous, current, true);
  const std::uint32_t bottom = fixed_rows(previous, current, false);
  const std::int64_t m = std::int64_t(height) - top - bottom;
  const std::int64_t e = m / 10 >= 25 ? m / 10 : 24;
  if (m <= e) return std::nullopt;
  return SearchBounds{top, bottom, m - e};
}

}  // namespace

std::uint32_t scroll_search_reach(const ScrollFrame& previous, const ScrollFrame& current) {
  const auto bounds = search_bounds(previous, current);
  return bounds ? static_cast<std::uint32_t>(bounds->reach) : 0;
}

std::optional<ScrollOverlap> find_scroll_overlap(const ScrollFrame& previous, const ScrollFrame& current) {
  const auto bounds = search_bounds(previous, current);
  if (!bounds) return std::nullopt;
  const auto [top, bottom, reach] = *bounds;
  // Every shift that the samples let through (at most 18), best first; on equal scores the smaller shift.
  std::vector<std::pair<double, std::uint32_t>> matches;
  for (std::int64_t k = 1; k <= reach; ++k) {
    const double score = bounded_score(previous, current, static_cast<std::uint32_t>(k), top, bottom, 18.0);
    if (score <= 18.0) matches.emplace_back(score, static_cast<std::uint32_t>(k));
  }
  if (matches.empty()) return std::nullopt;
  std::sort(matches.begin(), matches.end());
  const double unshifted = overlap_score(previous, current, 0, top, bottom);
  if (!(unshifted > 0.01 && matches.front().first < 0.85 * unshifted)) return std::nullopt;
  // The best of the samples' few best, looked at whole, must be clearly better than any other answer: a
  // step that moved past the searched shifts leaves only matches one text line off on lines that look
  // alike, and taking one of them would drop a line from the picture without a word.
  if (matches.size() > kCheckedMatches) matches.resize(kCheckedMatches);
  for (auto& [score, k] : matches) score = mismatch(previous, current, k, top, bottom);
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto [best, best_k] = matches.front();
  for (const auto& [score, k] : matches)
    if (std::abs(std::int64_t(k) - std::int64_t(best_k)) > kSameMatch && score < 2.0 * best + 0.0005)
      return std::nullopt;
  return ScrollOverlap{best_k, bottom};
}

std::uint32_t cap_scroll_notches(std::uint32_t notches, std::uint32_t reach, std::uint32_t rows_per_notch) {
  // Two thirds of the reach leave room for a step that moves farther than the last one did.
  if (rows_per_notch == 0 || reach == 0) return notches;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::uint64_t(reach) * 2 / 3 / rows_per_notch,
                                                              1, std::max<std::uint32_t>(notches, 1)));
}

std::uint32_t next_scroll_notches(std::uint32_t notches, std::uint32_t height, std::uint32_t k) {
  const std::uint64_t aim = std::uint64_t(notches) * height * 45;
  const std::uint64_t moved = std::uint64_t(k) * 100;
  if (moved == 0 || moved > aim) return 1;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(aim / moved, std::min<std::uint32_t>(notches, 7) + 1));
}

Result<ScrollFrame> stitch_scroll_segments(const std::vector<ScrollFrame>& segments,
                                           const std::vector<ScrollOverlap>& overlaps) {
  if (segments.empty() || segments.size() != overlaps.size() + 1) return fail("scroll_capture_too_large");
  const auto& first = segments.front();
  std::uint64_t total = first.height;
  for (const auto& overlap : overlaps) total += overlap.shift;
  if (total > kMaxStitchedHeight || total * first.width > kMaxScrollPixels || !well_formed(first))
    return fail("scroll_capture_too_large");
  ScrollFrame canvas{first.width, static_cast<std::uint32_t>(total),
                     std::vector<std::uint8_t>(static_cast<std::size_t>(first.width) * total * 4)};
  const std::size_t canvas_stride = std::size_t(first.width) * 4;
  std::memcpy(canvas.pixels.data(), first.pixels.data(), first.pixels.size());
  std::int64_t y = first.height;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const auto& [k, b] = overlaps[i];
    const auto& frame = segments[i + 1];
    if (!well_formed(frame)) return fail("scroll_capture_too_large");
    const std::int64_t u = std::int64_t(k) + b;
    const std::int64_t start =
        std::max<std::int64_t>(0, std::min<std::int64_t>(frame.height, std::int64_t(first.height) - u));
    const std::int64_t rows = std::min<std::int64_t>(u, std::int64_t(frame.height) - start);
    const std::size_t bytes = std::size_t(std::min(frame.width, first.width)) * 4;
    for (std::int64_t row = 0; row < rows; ++row) {
      const std::int64_t to = y - b + row;
      if (to < 0 || to >= std::int64_t(total)) continue;
      std::memcpy(canvas.pixels.data() + std::size_t(to) * canvas_stride,
                  frame.pixels.data() + std::size_t(start + row) * frame.width * 4, bytes);
    }
    y += k;
  }
  return canvas;
}

Result<std::vector<std::uint8_t>> encode_scroll_png(ScrollFrame image) {
  const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
  if (pixels < 1 || pixels > kMaxScrollPixels) return fail("scroll_capture_too_large");
  auto encoded = core::encode_rgba_png_fast(image);
  image = {};  // only the PNG travels on
  if (!encoded) return fail("scroll_encode_failed");
  return std::move(*encoded);
}

}  // namespace tavolet::capture

// The scrolling capture's pixel work for 40 frames of 1200 x 800 (a long page scrolled about 45 % of the
// frame a step): the overlap search between each pair of frames and the stitch of all of them, beside the
// time of copying the same pixels once with memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/scrolling_stitch.h"

namespace {

using namespace tavolet::capture;

constexpr std::uint32_t kWidth = 1200, kHeight = 800, kFrames = 40, kShift = 360, kHeader = 48, kFooter = 24;

std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 2654435761u ^ (b + 0x9e3779b9u) * 40503u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// A page of text-like rows under a fixed toolbar and above a fixed status bar.
std::vector<ScrollFrame> make_frames() {
  const std::uint32_t page_rows = kHeight + kShift * kFrames;
  std::vector<std::uint8_t> page(std::size_t(kWidth) * page_rows * 4);
  for (std::uint32_t y = 0; y < page_rows; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool ink = (y % 18) < 12 && (mix(y / 18, x / 9) & 3) != 0 && (mix(y, x) & 1);
      auto* p = &page[(std::size_t(y) * kWidth + x) * 4];
      p[0] = p[1] = p[2] = ink ? 30 : 250;
      p[3] = 255;
    }
  std::vector<ScrollFrame> frames;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    ScrollFrame frame{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 4)};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      auto* row = &frame.pixels[std::size_t(y) * kWidth * 4];
      if (y < kHeader || y >= kHeight - kFooter) {
        std::memset(row, y < kHeader ? 200 : 120, std::size_t(kWidth) * 4);
        continue;
      }
      std::memcpy(row, &page[(std::size_t(i) * kShift + y) * kWidth * 4], std::size_t(kWidth) * 4);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

const std::vector<ScrollFrame>& frames() {
  static const auto made = make_frames();
  return made;
}

void BM_OverlapSearchAndStitch(benchmark::State& state) {
  const auto& all = frames();
  for (auto _ : state) {
    std::vector<ScrollOverlap> overlaps;
    for (std::size_t i = 1; i < all.size(); ++i) {
      auto found = find_scroll_overlap(all[i - 1], all[i]);
      if (!found || found->shift != kShift) state.SkipWithError("overlap not found");
      overlaps.push_back(found.value_or(ScrollOverlap{kShift, kFooter}));
    }
    auto stitched = stitch_scroll_segments(all, overlaps);
    benchmark::DoNotOptimize(stitched);
  }
}
BENCHMARK(BM_OverlapSearchAndStitch)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheSamePixels(benchmark::State& state) {
  const auto& all = frames();
  std::vector<std::uint8_t> out(std::size_t(kWidth) * kHeight * 4 * kFrames);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& frame : all) {
      std::memcpy(out.data() + at, frame.pixels.data(), frame.pixels.size());
      at += frame.pixels.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyOfTheSamePixels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A scrollable document painted into the fake screen: a window of another program with a fixed header and
// footer around a viewport onto content rows, scrolled by the fake wheel. Each content row is its own
// pseudo-random pattern (blocks of columns), unless the test asks for periodic content.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/png.h"
#include "platform/fake/fake_screen_capture.h"

namespace tavolet::capture::testing {

struct DocumentLayout {
  std::int32_t x = 100;  // the window on the screen
  std::int32_t y = 100;
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t header = 0;  // fixed rows at the top and the bottom of the window
  std::uint32_t footer = 0;
  std::uint32_t content_rows = 2000;
  std::uint32_t rows_per_notch = 30;
  std::uint32_t period = 0;  // content repeating every so many rows; 0: never
};

inline std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 2654435761u ^ (b + 0x9e3779b9u) * 40503u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

class ScrollingDocument {
 public:
  explicit ScrollingDocument(DocumentLayout layout) : layout_(layout) {}

  const DocumentLayout& layout() const { return layout_; }
  std::uint32_t viewport() const { return layout_.height - layout_.header - layout_.footer; }
  std::uint32_t max_offset() const {
    return layout_.content_rows > viewport() ? layout_.content_rows - viewport() : 0;
  }
  std::uint32_t offset() const { return offset_.load(); }
  bool scrollable = true;
  std::atomic<int> wheel_turns{0};
  // Called before each turn of the wheel takes effect, with its number (from 1).
  std::function<void(int turn)> on_wheel;

  // The RGB of a pixel of the window at (column, row of the window) for the current offset.
  void window_row(std::uint32_t row, std::uint8_t* out, std::uint32_t from, std::uint32_t count) const {
    const std::uint32_t offset = offset_.load();
    if (row >= layout_.header && row < layout_.height - layout_.footer) {
      // Content rows are painted once and copied after that: large regions are grabbed many times.
      const auto& cached = content_row(offset + row - layout_.header);
      std::memcpy(out, cached.data() + std::size_t(from) * 4, std::size_t(count) * 4);
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t column = from + i;
      const std::uint32_t value =
          row < layout_.header
              ? 0x203040u + (column / 16 % 2) * 0x101010u + row  // a toolbar
              : 0x405060u + (column / 24 % 2) * 0x080808u + (row - (layout_.height - layout_.footer));
      out[i * 4 + 0] = std::uint8_t(value >> 16);
      out[i * 4 + 1] = std::uint8_t(value >> 8);
      out[i * 4 + 2] = std::uint8_t(value);
      out[i * 4 + 3] = 255;
    }
  }
  const std::vector<std::uint8_t>& content_row(std::uint32_t row) const {
    std::lock_guard lock(cache_mutex_);
    auto& cached = cache_[row];
    if (cached.empty()) {
      cached.resize(std::size_t(layout_.width) * 4);
      for (std::uint32_t x = 0; x < layout_.width; ++x) {
        const auto value = content(row, x);
        cached[x * 4] = std::uint8_t(value >> 16);
        cached[x * 4 + 1] = std::uint8_t(value >> 8);
        cached[x * 4 + 2] = std::uint8_t(value);
        cached[x * 4 + 3] = 255;
      }
    }
    return cached;
  }
  std::uint32_t content(std::uint32_t row, std::uint32_t column) const {
    const std::uint32_t r = layout_.period ? row % layout_.period : row;
    return mix(r, column / 8) & 0xFFFFFF;
  }

  // The whole document as one image: header, every content row up to `rows`, footer.
  core::RgbaImage expected(std::uint32_t rows) const {
    core::RgbaImage out{layout_.width, layout_.header + rows + layout_.footer, {}};
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    ScrollingDocument fixed(layout_);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      auto* row = &out.pixels[std::size_t(y) * out.width * 4];
      if (y < layout_.header) {
        fixed.window_row(y, row, 0, out.width);
      } else if (y >= layout_.header + rows) {
        fixed.window_row(layout_.height - (out.height - y), row, 0, out.width);
      } else {
        for (std::uint32_t x = 0; x < out.width; ++x) {
          const auto value = content(y - layout_.header, x);
          row[x * 4] = std::uint8_t(value >> 16);
          row[x * 4 + 1] = std::uint8_t(value >> 8);
          row[x * 4 + 2] = std::uint8_t(value);
          row[x * 4 + 3] = 255;
        }
      }
    }
    return out;
  }

  // Paints the window (grey around it) and answers the wheel and the point look-ups of the fake screen.
  void install(platform::fake::FakeScreenCapture& screen, bool own = false) {
    screen.set_region_paint([this](std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
      platform::ScreenImage image{width, height,
                                  std::vector<std::uint8_t>(std::size_t(width) * height * 4, 128)};
      for (std::uint32_t r = 0; r < height; ++r) {
        auto* row = &image.pixels[std::size_t(r) * width * 4];
        const std::int64_t wy = std::int64_t(y) + r - layout_.y;
        if (wy < 0 || wy >= layout_.height) continue;
        const std::int64_t left = std::max<std::int64_t>(x, layout_.x);
        const std::int64_t right =
            std::min<std::int64_t>(std::int64_t(x) + width, layout_.x + std::int64_t(layout_.width));
        if (left >= right) continue;
        window_row(static_cast<std::uint32_t>(wy), row + (left - x) * 4,
                   static_cast<std::uint32_t>(left - layout_.x), static_cast<std::uint32_t>(right - left));
      }
      return image;
    });
    screen.set_pointed([this, own](std::int32_t x, std::int32_t y) -> std::optional<platform::PointedWindow> {
      if (covered.load()) return platform::PointedWindow{99, 5151, false};
      if (x < layout_.x || y < layout_.y || x >= layout_.x + std::int64_t(layout_.width) ||
          y >= layout_.y + std::int64_t(layout_.height))
        return std::nullopt;
      return platform::PointedWindow{77, 4242, own};
    });
    screen.set_wheel([this](std::int32_t, std::int32_t, std::int32_t notches) {
      const int turn = ++wheel_turns;
      if (on_wheel) on_wheel(turn);
      if (!scrollable) return;
      const std::int64_t moved =
          std::int64_t(offset_.load()) + std::int64_t(notches) * layout_.rows_per_notch;
      offset_.store(static_cast<std::uint32_t>(std::clamp<std::int64_t>(moved, 0, max_offset())));
    });
  }

  std::atomic<bool> covered{false};  // another window moved over the region's centre

 private:
  DocumentLayout layout_;
  std::atomic<std::uint32_t> offset_{0};
  mutable std::mutex cache_mutex_;
  mutable std::map<std::uint32_t, std::vector<std::uint8_t>> cache_;
};

// A clock for runs with many steps: every sleep returns at once, and moves the time on by its length when
// `advancing` (so that the 90-second limit is reached in a few milliseconds) or leaves it where it is.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(bool advancing) : advancing_(advancing) {}
  std::int64_t now_unix_ms() const override { return 1'760'000'000'000 + elapsed_ms(); }
  core::MonoTime now() const override { return core::MonoTime{} + std::chrono::milliseconds(elapsed_ms()); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any&, core::MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) const override {
    (void)lock;
    if (pred()) return true;
    if (stop.stop_requested()) return pred();
    if (advancing_) {
      const auto target =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::MonoTime{}).count();
      std::int64_t current = ms_.load();
      while (current < target && !ms_.compare_exchange_weak(current, target)) {
      }
    }
    return pred();
  }

 private:
  std::int64_t elapsed_ms() const { return ms_.load(); }
  bool advancing_;
  mutable std::atomic<std::int64_t> ms_{0};
};

}  // namespace tavolet::capture::testing

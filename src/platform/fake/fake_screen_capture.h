// A screen the test lays out: monitors, a colour per monitor (or per pixel through a function), and the
// windows of other programs, topmost first. Every operation can be told to fail.
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "platform/fake/fake_failures.h"
#include "platform/screen_capture.h"

namespace tavolet::platform::fake {

// Answers screen queries from a layout the test sets and makes grabbed images by calling a paint
// function. A query that returns a Result or a Status first goes through `failures`, which records
// it and may answer with a planned code; only then is the layout read under mutex_. Both grabs end
// in the same paint(), so they differ only in the name recorded and the failure planned for each,
// which lets a test break the direct way and keep the fallback working.
class FakeScreenCapture final : public ScreenCapture {
 public:
  using Paint = std::function<std::array<std::uint8_t, 3>(std::int32_t x, std::int32_t y)>;

  core::Result<std::vector<ScreenMonitor>> list_monitors() override {
    // Asked before mutex_ is taken, here and in the other operations: an observer set on
    // `failures` runs inside this call and may use this fake's setters, which would deadlock if
    // the lock were held.
    TRY(failures.call("list_monitors"));
    std::lock_guard lock(mutex_);
    // No monitors counts as a failed enumeration, so callers get either an error or at least one
    // monitor.
    if (monitors_.empty()) return core::fail("monitor_enumeration_failed");
    return monitors_;
  }
  core::Result<ScreenImage> grab_direct(std::int32_t x, std::int32_t y, std::uint32_t width,
                                        std::uint32_t height) override {
    // The rectangle goes into the record: a grab of 800 by 600 at -10,20 reads "grab_direct -10,20
    // 800x600".
    TRY(failures.call("grab_direct", region(x, y, width, height)));
    return paint(x, y, width, height);
  }
  core::Result<ScreenImage> grab_fallback(std::int32_t x, std::int32_t y, std::uint32_t width,
                                          std::uint32_t height) override {
    TRY(failures.call("grab_fallback", region(x, y, width, height)));
    return paint(x, y, width, height);
  }
  core::Result<std::vector<ScreenWindow>> list_windows() override {
    TRY(failures.call("list_windows"));
    std::lock_guard lock(mutex_);
    return windows_;
  }
  core::Status flush() override { return failures.call("flush"); }
  core::Result<std::optional<PointedWindow>> window_at(std::int32_t x, std::int32_t y) override {
    TRY(failures.call("window_at"));
    std::function<std::optional<PointedWindow>(std::int32_t, std::int32_t)> pointed;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that it runs without the lock and may itself change the layout. Without a
      // function the answer is a success holding no window, not an error.
      pointed = pointed_;
    }
    return pointed ? pointed(x, y) : std::nullopt;
  }
  bool activate_window(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    // Only recorded, in call order and with repeats; the id is not checked against the windows
    // set.
    activated_.push_back(window);
    return true;
  }
  core::Status scroll_wheel(std::int32_t x, std::int32_t y, std::int32_t notches) override {
    TRY(failures.call("scroll_wheel"));
    std::function<void(std::int32_t, std::int32_t, std::int32_t)> wheel;
    {
      std::lock_guard lock(mutex_);
      wheel = wheel_;
    }
    if (wheel) wheel(x, y, notches);
    return core::ok();
  }

  // Test side.
  void set_monitors(std::vector<ScreenMonitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void set_windows(std::vector<ScreenWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  // The colour of each pixel of the virtual screen; grey by default.
  void set_paint(Paint paint) {
    std::lock_guard lock(mutex_);
    paint_ = std::move(paint);
  }
  // A whole grabbed rectangle at once, for large screens; it takes the place of the pixel paint.
  using RegionPaint =
      std::function<ScreenImage(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height)>;
  void set_region_paint(RegionPaint paint) {
    std::lock_guard lock(mutex_);
    region_paint_ = std::move(paint);
  }

  // The window under each point, and what a turn of the wheel does (called outside the screen's lock, so it
  // may change the paint).
  void set_pointed(std::function<std::optional<PointedWindow>(std::int32_t, std::int32_t)> pointed) {
    std::lock_guard lock(mutex_);
    pointed_ = std::move(pointed);
  }
  void set_wheel(std::function<void(std::int32_t, std::int32_t, std::int32_t)> wheel) {
    std::lock_guard lock(mutex_);
    wheel_ = std::move(wheel);
  }
  std::vector<std::uint64_t> activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
  }

  FakeFailures failures;

 private:
  static std::string region(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
           std::to_string(height);
  }
  ScreenImage paint(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) const {
    std::lock_guard lock(mutex_);
    // Both kinds of paint function run with mutex_ held, so they must not call back into a method
    // of this fake that locks it. The region's image is returned as it comes, without a check of
    // its size.
    if (region_paint_) return region_paint_(x, y, width, height);
    // Widened before multiplying, since 32 bits would wrap: 40000 x 30000 x 4 is 4.8 billion
    // bytes, above the limit of about 4.29 billion.
    ScreenImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::uint32_t row = 0; row < height; ++row)
      for (std::uint32_t column = 0; column < width; ++column) {
        // The function gets screen coordinates, not image ones: column 5 of a grab that starts at
        // x = 100 asks for x = 105.
        auto rgb = paint_ ? paint_(x + static_cast<std::int32_t>(column), y + static_cast<std::int32_t>(row))
                          : std::array<std::uint8_t, 3>{128, 128, 128};
        // Rows are packed without padding, four bytes a pixel: at width 10, row 2, column 3 starts
        // at byte (2 * 10 + 3) * 4 = 92.
        auto* p = &image.pixels[(static_cast<std::size_t>(row) * width + column) * 4];
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
        p[3] = 255;
      }
    return image;
  }

  mutable std::mutex mutex_;
  std::vector<ScreenMonitor> monitors_ = {{1, 0, 0, 1920, 1080, 1.0}};
  std::vector<ScreenWindow> windows_;
  Paint paint_;
  RegionPaint region_paint_;
  std::function<std::optional<PointedWindow>(std::int32_t, std::int32_t)> pointed_;
  std::function<void(std::int32_t, std::int32_t, std::int32_t)> wheel_;
  std::vector<std::uint64_t> activated_;
};

}  // namespace tavolet::platform::fake

// Scripted stand-ins for the gesture's desktop readings and the drop layer: a test sets the next sample and
// plays a drag's enter, moves and drop into the layer's handler.
#pragma once

#include <mutex>
#include <optional>

#include "platform/drag_to_convert.h"

namespace tavolet::platform {

class FakeGestureInput final : public GestureInput {
 public:
  core::Result<GestureSample> sample() override {
    std::lock_guard lock(mutex_);
    if (fail_next_) {
      fail_next_ = false;
      return core::fail("gesture_input_failed");
    }
    return current_;
  }
  bool wait_for_press(std::chrono::milliseconds, std::stop_token) override {
    std::lock_guard lock(mutex_);
    ++waits_;
    return true;
  }
  void set(GestureSample sample) {
    std::lock_guard lock(mutex_);
    current_ = sample;
  }
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  int waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  GestureSample current_;
  bool fail_next_ = false;
  int waits_ = 0;
};

class FakeDropLayer final : public DropLayer {
 public:
  void set_handler(DropHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  core::Status place(PhysicalRect bounds) override {
    std::lock_guard lock(mutex_);
    if (fail_place_) return core::fail("conversion_donut_drop_registration_failed");
    placed_ = bounds;
    return core::ok();
  }
  void hide() override {
    std::lock_guard lock(mutex_);
    placed_.reset();
  }
  std::optional<PhysicalRect> placed() const {
    std::lock_guard lock(mutex_);
    return placed_;
  }
  void fail_place(bool fail) {
    std::lock_guard lock(mutex_);
    fail_place_ = fail;
  }

  // A drag as the layer's thread reports it (nothing when the layer is hidden).
  void enter(const std::vector<std::filesystem::path>& files) {
    if (auto h = handler(); h.enter) h.enter(files);
  }
  bool over(PhysicalPoint screen) {
    auto h = handler();
    return h.over && h.over(screen);
  }
  void leave() {
    if (auto h = handler(); h.leave) h.leave();
  }
  bool drop(const std::vector<std::filesystem::path>& files, PhysicalPoint screen) {
    auto h = handler();
    return h.drop && h.drop(files, screen);
  }

 private:
  DropHandler handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  mutable std::mutex mutex_;
  DropHandler handler_;
  std::optional<PhysicalRect> placed_;
  bool fail_place_ = false;
};

}  // namespace tavolet::platform

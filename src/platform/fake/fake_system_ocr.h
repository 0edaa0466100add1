// A system text recogniser in memory: answers the result the test sets (or a failure at a chosen step),
// stays "started" while the test holds it, and records the pixels it was given.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/system_ocr.h"

namespace tavolet::platform::fake {

// Plays a recogniser that works in the background: recognize() returns an operation, which the
// caller polls with status() before asking for results(). The test sets a Script beforehand, and
// each operation takes a copy, so a later set() affects only later operations. The release and
// cancel flags are shared by all operations of one recogniser and are not reset, so a test that
// needs them fresh uses a new one.
class FakeSystemOcr final : public SystemOcr {
 public:
  struct Script {
    std::uint32_t max_dimension = 10000;
    std::optional<std::string> max_dimension_error;
    std::optional<std::string> recognize_error;  // answered by recognize()
    bool hold = false;                           // the operation stays started until cancelled or released
    SystemOcrStatus final_status = SystemOcrStatus::completed;
    SystemOcrResult result;
  };

  void set(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Frees the operations already held and also those started later, even if their script says
  // hold.
  void release() { released_->store(true); }
  int started() const { return started_.load(); }
  std::vector<std::uint8_t> last_pixels() const {
    std::lock_guard lock(mutex_);
    return last_pixels_;
  }
  bool cancelled() const { return cancelled_->load(); }

  core::Result<std::uint32_t> max_image_dimension() override {
    std::lock_guard lock(mutex_);
    if (script_.max_dimension_error) return core::fail(*script_.max_dimension_error);
    return script_.max_dimension;
  }

  core::Result<std::unique_ptr<SystemOcrOperation>> recognize(std::vector<std::uint8_t> bgra, std::uint32_t,
                                                              std::uint32_t) override {
    std::lock_guard lock(mutex_);
    // Kept before the planned error is looked at, so a refused image can be inspected too, while
    // started() counts only operations handed out.
    last_pixels_ = std::move(bgra);
    if (script_.recognize_error) return core::fail(*script_.recognize_error);
    started_.fetch_add(1);
    return std::unique_ptr<SystemOcrOperation>(new Operation(script_, released_, cancelled_));
  }

 private:
  class Operation final : public SystemOcrOperation {
   public:
    Operation(Script script, std::shared_ptr<std::atomic<bool>> released,
              std::shared_ptr<std::atomic<bool>> cancelled)
        : script_(std::move(script)), released_(std::move(released)), cancelled_(std::move(cancelled)) {}
    core::Result<SystemOcrStatus> status() override {
      // Cancelling wins over both holding and a planned final status.
      if (cancelled_->load()) return SystemOcrStatus::cancelled;
      if (script_.hold && !released_->load()) return SystemOcrStatus::started;
      return script_.final_status;
    }
    void cancel() override { cancelled_->store(true); }
    core::Result<SystemOcrResult> results() override {
      // Looks at cancelling and the planned status but not at hold, so it is status() that tells
      // the caller when to ask.
      if (cancelled_->load() || script_.final_status != SystemOcrStatus::completed)
        return core::fail("ocr_recognition_failed");
      return script_.result;
    }

   private:
    Script script_;
    std::shared_ptr<std::atomic<bool>> released_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::uint8_t> last_pixels_;
  std::atomic<int> started_{0};
  // Shared pointers, so an operation can outlive the recogniser and still read its flags.
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavolet::platform::fake

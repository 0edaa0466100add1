// The deadline and cancellation of one recognition request: a shared token that the pipeline stages read,
// the check between stages, the cancellation that also stops a running inference, and the watchdog thread
// that cancels when the deadline passes while the worker is blocked inside an inference.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "ocr/paddle/ort_api.h"

namespace tavolet::ocr {

class OcrCancelToken {
 public:
  explicit OcrCancelToken(core::MonoTime deadline, const core::Clock& clock = core::system_clock())
      : deadline_(deadline), clock_(&clock), run_options_("local_ocr_state_failed") {}

  static std::shared_ptr<OcrCancelToken> create(core::MonoTime deadline,
                                                const core::Clock& clock = core::system_clock()) {
    return std::make_shared<OcrCancelToken>(deadline, clock);
  }

  core::MonoTime deadline() const { return deadline_; }
  const core::Clock& clock() const { return *clock_; }
  const std::atomic<bool>& cancelled_flag() const { return cancelled_; }
  bool cancelled() const { return cancelled_.load(); }
  void mark_cancelled() { cancelled_.store(true); }

  // The run options of the request's inferences, under the token's own lock.
  core::Guarded<std::shared_ptr<ort::RunOptions>>& run_options() { return run_options_; }

 private:
  core::MonoTime deadline_;
  const core::Clock* clock_;
  std::atomic<bool> cancelled_{false};
  core::Guarded<std::shared_ptr<ort::RunOptions>> run_options_;
};

// Before the deadline: "local_ocr_cancelled" when cancelled, else success. At or after it: cancels and
// answers "local_ocr_timeout".
core::Status check_local_ocr_deadline(OcrCancelToken& token);

// Sets the cancelled flag, then terminates the inference in flight, if any. Never fails.
void cancel_local_ocr_inference(OcrCancelToken& token);

class OcrDeadlineWatchdog {
 public:
  OcrDeadlineWatchdog() = default;
  OcrDeadlineWatchdog(OcrDeadlineWatchdog&&) = default;
  OcrDeadlineWatchdog& operator=(OcrDeadlineWatchdog&&) = default;
  // A watchdog whose owner goes away without stopping it cancels its token at once.
  ~OcrDeadlineWatchdog();

 private:
  friend core::Result<OcrDeadlineWatchdog> spawn_ocr_deadline_watchdog(std::shared_ptr<OcrCancelToken> token);
  friend void stop_ocr_deadline_watchdog(OcrDeadlineWatchdog& watchdog);
  struct Channel {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool stopped = false;
    bool closed = false;
  };
  std::shared_ptr<Channel> channel_;
  std::jthread thread_;
};

// Starts the "local-ocr-deadline" thread; "local_ocr_worker_unavailable" when it cannot start.
core::Result<OcrDeadlineWatchdog> spawn_ocr_deadline_watchdog(std::shared_ptr<OcrCancelToken> token);
// Stops and joins the watchdog; a second call does nothing.
void stop_ocr_deadline_watchdog(OcrDeadlineWatchdog& watchdog);

}  // namespace tavolet::ocr

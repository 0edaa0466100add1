/*
 * Ends a recognition request that runs out of time, from two sides. The pipeline calls the check
 * between its stages, while a watchdog thread sleeps until the deadline and covers the time spent
 * inside an inference. Both end in the same cancellation, which sets the token's flag and
 * terminates the current run options. The owner must stop the watchdog when the work is done,
 * because dropping it unstopped cancels the token.
 */
#include "ocr/local_ocr/deadline.h"

#include <system_error>

#include "core/log.h"
#include "core/thread_name.h"

namespace tavolet::ocr {

core::Status check_local_ocr_deadline(OcrCancelToken& token) {
  // The clock is asked before the flag, so a token that is both cancelled and past its deadline
  // answers with the timeout.
  if (token.clock().now() < token.deadline()) {
    if (token.cancelled()) return core::fail("local_ocr_cancelled");
    return core::ok();
  }
  cancel_local_ocr_inference(token);
  return core::fail("local_ocr_timeout");
}

void cancel_local_ocr_inference(OcrCancelToken& token) {
  // The flag goes first and outside the lock, so stages see it even while someone holds the lock.
  token.mark_cancelled();
  auto guard = token.run_options().lock();
  // When the lock cannot be had, the flag set above is the whole cancellation.
  if (!guard) return;
  if (const auto& options = **guard) {
    if (auto terminated = options->terminate(); !terminated)
      core::log::error("tavolet_lib::local_ocr")
          .kv("target", "local_ocr")
          .kv("action", "terminate")
          .kv("code", "local_ocr_terminate_failed");
  }
}

OcrDeadlineWatchdog::~OcrDeadlineWatchdog() {
  // Empty after a move or a stop, so only the current owner of a running watchdog signals here.
  // The thread member is destroyed after this body, which joins the thread.
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->cv.notify_all();
}

core::Result<OcrDeadlineWatchdog> spawn_ocr_deadline_watchdog(std::shared_ptr<OcrCancelToken> token) {
  OcrDeadlineWatchdog watchdog;
  watchdog.channel_ = std::make_shared<OcrDeadlineWatchdog::Channel>();
  try {
    watchdog.thread_ = std::jthread([channel = watchdog.channel_,
                                     token = std::move(token)](std::stop_token stop) {
      core::name_current_thread("local-ocr-deadline");
      std::unique_lock lock(channel->mutex);
      token->clock().wait_until(lock, channel->cv, token->deadline(), stop,
                                [&] { return channel->stopped || channel->closed; });
      // Read under the lock, which is then released so that the cancellation does not run while
      // holding the channel. Closed without stopped still cancels, as does a passed deadline.
      const bool stopped = channel->stopped;
      lock.unlock();
      if (!stopped) cancel_local_ocr_inference(*token);
    });
  } catch (const std::system_error&) {
    return core::fail("local_ocr_worker_unavailable");
  }
  return watchdog;
}

void stop_ocr_deadline_watchdog(OcrDeadlineWatchdog& watchdog) {
  if (!watchdog.channel_) return;
  {
    std::lock_guard lock(watchdog.channel_->mutex);
    watchdog.channel_->stopped = true;
  }
  watchdog.channel_->cv.notify_all();
  // Once joined, the watchdog can no longer cancel the token.
  if (watchdog.thread_.joinable()) watchdog.thread_.join();
  watchdog.channel_.reset();
}

}  // namespace tavolet::ocr

// CancellationToken: a shared flag that is cancelled once. Copies share one state, so a request can hand
// its token to every task it starts; cancelling wakes every Clock wait given its stop_token and runs the
// registered callbacks once, on the cancelling thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "core/clock.h"

namespace tavolet::core {

// Keeps a callback registered; destroying it unregisters the callback (waiting for it when it is running
// on another thread at that moment).
class CancellationCallback {
 public:
  CancellationCallback() = default;
  explicit CancellationCallback(std::stop_token token, std::function<void()> fn)
      : callback_(
            std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::move(fn))) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class CancellationToken {
 public:
  // A new, uncancelled state.
  CancellationToken() = default;

  // Cancels the shared state; true only for the call that cancelled it.
  bool cancel() const { return source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

  // For Clock waits and stop-aware waits (FifoMutex, OneShot).
  std::stop_token stop_token() const { return source_.get_token(); }

  // Runs fn once when the token is cancelled, or at once (on this thread) when it already is.
  [[nodiscard]] CancellationCallback on_cancel(std::function<void()> fn) const {
    return CancellationCallback(source_.get_token(), std::move(fn));
  }

  // Waits up to `duration` on the clock; true when the token was cancelled by then.
  bool wait_for(const Clock& clock, MonoClock::duration duration) const {
    return !clock.sleep_for(duration, source_.get_token());
  }

 private:
  // Mutable: cancelling changes the shared state, not the handle.
  mutable std::stop_source source_;
};

}  // namespace tavolet::core

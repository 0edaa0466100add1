// The UI thread: window work is posted to it; where a reply is needed it comes back within a bound. Work
// asked for from the UI thread itself runs in place.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/one_shot.h"

namespace tavolet::platform {

class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual bool is_ui_thread() const = 0;
  // Queues fn on the UI thread; fails when the event loop is gone.
  virtual core::Status post(std::function<void()> fn) = 0;
  // Ends the event loop; the process then exits with the code.
  virtual void exit(int code) = 0;
};

inline constexpr std::chrono::milliseconds kUiReplyBound{3000};

// Runs fn on the UI thread and waits for its answer: in place when already there; dispatch_failed_code when
// it cannot be posted, timeout_code when no answer comes within the bound (or the work was dropped).
// A caller that gave up must not have its work happen later unseen: work still queued when the bound
// passes is skipped when the loop reaches it; work the loop had already begun is waited for once more, and
// when even that runs out, `undo_late` (if given) is handed the late result on the UI thread so that it can
// take back what the work did (a window created for a caller that is gone).
template <class T>
core::Result<T> run_on_ui(UiThread& ui, std::function<core::Result<T>()> fn, std::string dispatch_failed_code,
                          std::string timeout_code, std::chrono::milliseconds bound = kUiReplyBound,
                          const core::Clock& clock = core::system_clock(),
                          std::function<void(core::Result<T>&)> undo_late = nullptr) {
  if (ui.is_ui_thread()) return fn();
  enum Stage : int { kQueued, kRunning, kAbandoned, kAnswered };
  auto stage = std::make_shared<std::atomic<int>>(kQueued);
  // Only the waiting side reads the channel's clock and it waits here, so the clock need not be owned.
  auto [reply, answer] = core::make_one_shot<core::Result<T>>(
      std::shared_ptr<const core::Clock>(std::shared_ptr<const core::Clock>(), &clock));
  // post takes a copyable function; the one reply is shared by its copies and abandoned with the last.
  auto posted = ui.post([reply = std::make_shared<core::Reply<core::Result<T>>>(std::move(reply)),
                         fn = std::move(fn), stage, undo_late = std::move(undo_late)] {
    int expected = kQueued;
    if (!stage->compare_exchange_strong(expected, kRunning)) return;  // the caller gave up before it began
    auto result = fn();
    expected = kRunning;
    if (!stage->compare_exchange_strong(expected, kAnswered)) {
      if (undo_late) undo_late(result);
      return;
    }
    reply->send(std::move(result));
  });
  if (!posted) return core::fail(std::move(dispatch_failed_code));
  auto result = answer.wait_for(bound);
  if (result) return std::move(*result);
  int expected = kQueued;
  if (stage->compare_exchange_strong(expected, kAbandoned)) return core::fail(std::move(timeout_code));
  if (expected == kRunning) {
    // Begun before the bound passed: its answer is on its way unless the work itself stalls.
    result = answer.wait_for(bound);
    if (result) return std::move(*result);
    expected = kRunning;
    if (stage->compare_exchange_strong(expected, kAbandoned)) return core::fail(std::move(timeout_code));
  }
  // Answered just as the wait ended: the reply follows at once.
  result = answer.wait_for(bound);
  if (result) return std::move(*result);
  return core::fail(std::move(timeout_code));
}

}  // namespace tavolet::platform

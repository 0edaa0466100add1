// The UI thread: window work is posted to it; where a reply is needed it comes back within a bound. Work
// asked for from the UI thread itself runs in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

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
template <class T>
core::Result<T> run_on_ui(UiThread& ui, std::function<core::Result<T>()> fn, std::string dispatch_failed_code,
                          std::string timeout_code, std::chrono::milliseconds bound = kUiReplyBound,
                          const core::Clock& clock = core::system_clock()) {
  if (ui.is_ui_thread()) return fn();
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<core::Result<T>> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto posted = ui.post([slot, fn = std::move(fn)] {
    auto answer = fn();
    std::lock_guard lock(slot->mutex);
    slot->answer.emplace(std::move(answer));
    slot->cv.notify_all();
  });
  if (!posted) return core::fail(std::move(dispatch_failed_code));
  std::unique_lock lock(slot->mutex);
  if (!clock.wait_until(lock, slot->cv, clock.now() + bound, {}, [&] { return slot->answer.has_value(); }))
    return core::fail(std::move(timeout_code));
  return std::move(*slot->answer);
}

}  // namespace tavolet::platform

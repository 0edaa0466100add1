// A one-shot reply channel: one side sends a single value, the other waits for it with a bound on the
// Clock. The waiter learns why no value came: nobody replied in time ("reply_timed_out"), the sending side
// was dropped without replying because its task failed or never ran ("reply_abandoned"), or its own stop was
// requested ("reply_cancelled"). Callers map these to their own codes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/blocking_scope.h"
#include "core/clock.h"
#include "core/error.h"

namespace tavolet::core {

inline constexpr const char* kReplyTimedOut = "reply_timed_out";
inline constexpr const char* kReplyAbandoned = "reply_abandoned";
inline constexpr const char* kReplyCancelled = "reply_cancelled";

namespace detail {

template <class T>
struct OneShotState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit OneShotState(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}

  // True when the value reached a waiter that is still there to take it.
  bool settle(std::optional<Value> v) {
    std::lock_guard guard(mutex);
    if (done) return false;
    value = std::move(v);
    done = true;
    settled.notify_all();
    return !waiter_gone;
  }

  std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  std::condition_variable_any settled;
  bool done = false;  // a value came or the sender is gone
  bool waiter_gone = false;  // the waiting half was dropped
  std::optional<Value> value;
};

}  // namespace detail

template <class T>
class Reply;
template <class T>
class OneShot;

template <class T>
std::pair<Reply<T>, OneShot<T>> make_one_shot(std::shared_ptr<const Clock> clock = system_clock_ptr());

// The sending half; move-only. Dropping it without sending tells the waiter "reply_abandoned".
template <class T>
class Reply {
 public:
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Reply() { abandon(); }

  // Delivers the value; later sends are ignored. False when nobody waits for it any more (the waiting half
  // was dropped), so a sender whose reply settles something can settle it itself.
  template <class... A>
  bool send(A&&... args) {
    if (!state_) return false;
    return std::exchange(state_, nullptr)
        ->settle(typename detail::OneShotState<T>::Value(std::forward<A>(args)...));
  }

 private:
  friend std::pair<Reply<T>, OneShot<T>> make_one_shot<T>(std::shared_ptr<const Clock>);
  explicit Reply(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void abandon() {
    if (state_) std::exchange(state_, nullptr)->settle(std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The waiting half; move-only. The value can be taken once.
template <class T>
class OneShot {
 public:
  OneShot(OneShot&&) noexcept = default;
  OneShot& operator=(OneShot&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShot() { leave(); }

  // Waits up to `timeout` on the channel's clock.
  Result<T> wait_for(MonoClock::duration timeout, std::stop_token stop = {}) {
    return wait_until(state_->clock->now() + timeout, std::move(stop));
  }
  Result<T> wait_until(MonoTime deadline, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done) {
      BlockingScope blocking;
      state_->clock->wait_until(lock, state_->settled, deadline, stop, [this] { return state_->done; });
    }
    if (!state_->done) return fail(stop.stop_requested() ? kReplyCancelled : kReplyTimedOut);
    if (!state_->value) return fail(kReplyAbandoned);
    if constexpr (std::is_void_v<T>) {
      state_->value.reset();
      return {};
    } else {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
  }
  // Waits without a bound (tests, and replies that are certain to come or be abandoned).
  Result<T> wait(std::stop_token stop = {}) {
    return wait_until(state_->clock->now() + std::chrono::hours(24 * 365 * 10), std::move(stop));
  }

  // True when waiting would not block: a value came or the sender is gone.
  bool ready() const {
    std::lock_guard guard(state_->mutex);
    return state_->done;
  }

 private:
  friend std::pair<Reply<T>, OneShot<T>> make_one_shot<T>(std::shared_ptr<const Clock>);
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void leave() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->waiter_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<Reply<T>, OneShot<T>> make_one_shot(std::shared_ptr<const Clock> clock) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(clock));
  return {Reply<T>(state), OneShot<T>(state)};
}

}  // namespace tavolet::core

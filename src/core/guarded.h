// Guarded<T>: the one way a managed state locks its fields. lock() answers the state's own code
// ("capture_state_lock_failed", ...) when the guard is poisoned or when the bounded wait runs out, so the
// specified lock-failure answers stay real even though C++ mutexes never break by themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"

namespace tavolet::core {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

    // Gives the lock back early; the guard is empty afterwards.
    void unlock() { release(); }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (!owner_) return;
      // An exception escaping while the lock is held leaves the fields in an unknown state.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }
    Guarded* owner_;
    int exceptions_;
  };

  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  explicit Guarded(std::string failure_code, T value = T{}, std::chrono::milliseconds wait = kDefaultWait)
      : failure_code_(std::move(failure_code)), wait_(wait), value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Result<Guard> lock() {
    if (poisoned_.load()) return fail(failure_code_);
    if (!mutex_.try_lock_for(wait_)) return fail(failure_code_);
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail(failure_code_);
    }
    return Guard(this);
  }

  // Never waits: answers the failure code when someone else holds the lock.
  Result<Guard> try_lock() {
    if (poisoned_.load() || !mutex_.try_lock()) return fail(failure_code_);
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail(failure_code_);
    }
    return Guard(this);
  }

  // Runs fn on the locked value and passes its answer through; fn may answer a Result itself.
  template <class F>
  auto with(F&& fn) -> Result<std::invoke_result_t<F, T&>>
    requires(!std::is_void_v<std::invoke_result_t<F, T&>>)
  {
    auto guard = TRY(lock());
    return std::forward<F>(fn)(*guard);
  }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& failure_code() const { return failure_code_; }

  // Test hook: makes every later lock() fail as a broken lock would.
  void poison_for_test() { poisoned_.store(true); }

 private:
  std::string failure_code_;
  std::chrono::milliseconds wait_;
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tavolet::core

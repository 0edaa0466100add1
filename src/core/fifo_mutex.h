// FifoMutex: a lock without data that is handed to its waiters strictly in the order they arrived, for
// locks held across a whole exchange with a peer (the account request lock) where a late caller must not
// overtake earlier ones. Unlocking hands the lock directly to the oldest waiter, so it is never free while
// someone waits; try_lock therefore fails both while it is held and while others queue for it.
//
// Waiting may happen on a worker of the task runtime: the wait runs in a BlockingScope, so the pool starts a
// stand-in worker meanwhile and waiting tasks cannot starve the tasks they wait for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.h"

namespace tavolet::core {

class FifoMutex {
 public:
  // Holds the lock until destroyed or unlocked; movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* owner) : owner_(owner) {}
    FifoMutex* owner_;
  };

  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits for the lock, in arrival order, without bound.
  [[nodiscard]] Guard lock();
  // Waits until the lock is handed over or stop is requested (nothing then; the place in the queue is given
  // up).
  [[nodiscard]] std::optional<Guard> lock(std::stop_token stop);
  // As above, and also gives up at the deadline on the clock.
  [[nodiscard]] std::optional<Guard> lock_until(const Clock& clock, MonoTime deadline,
                                                std::stop_token stop = {});
  // Never waits.
  [[nodiscard]] std::optional<Guard> try_lock();

  // How many callers are queued for the lock.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  std::optional<Guard> acquire(const Clock& clock, MonoTime deadline, std::stop_token stop);
  void release();

  mutable std::mutex mutex_;
  std::condition_variable_any handed_over_;
  bool held_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace tavolet::core

/*
 * Blocking and timed locking go through acquire, which takes a free lock at once or queues a
 * Waiter on its own stack. release grants the oldest waiter while held_ stays true, so no newcomer
 * can slip in between. mutex_ guards held_, the queue and the granted flags, not the time a Guard
 * lives.
 */
#include "core/fifo_mutex.h"

#include <algorithm>

#include "core/blocking_scope.h"

namespace tavolet::core {
namespace {

// Far enough to mean "no deadline" without overflowing the clock's arithmetic.
MonoTime no_deadline(const Clock& clock) {
  return clock.now() + std::chrono::hours(24 * 365 * 10);
}

}  // namespace

FifoMutex::Guard FifoMutex::lock() {
  auto guard = acquire(system_clock(), no_deadline(system_clock()), {});
  return std::move(*guard);
}

std::optional<FifoMutex::Guard> FifoMutex::lock(std::stop_token stop) {
  return acquire(system_clock(), no_deadline(system_clock()), std::move(stop));
}

std::optional<FifoMutex::Guard> FifoMutex::lock_until(const Clock& clock, MonoTime deadline,
                                                      std::stop_token stop) {
  return acquire(clock, deadline, std::move(stop));
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::size_t FifoMutex::waiting() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

std::optional<FifoMutex::Guard> FifoMutex::acquire(const Clock& clock, MonoTime deadline,
                                                   std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!held_) {
    held_ = true;
    return Guard(this);
  }
  // Comes after the free-lock test, so a caller already stopped still gets a lock nobody holds.
  if (stop.stop_requested()) return std::nullopt;
  Waiter self;
  const auto place = queue_.insert(queue_.end(), &self);
  {
    BlockingScope blocking;
    clock.wait_until(lock, handed_over_, deadline, stop, [&] { return self.granted; });
  }
  // Granted at the last moment counts: the lock is ours and must not be lost.
  if (self.granted) return Guard(this);
  // release pops only the waiter it grants, so this entry is still queued; left there, it would
  // point at a dead stack object.
  queue_.erase(place);
  return std::nullopt;
}

void FifoMutex::release() {
  std::lock_guard guard(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  queue_.front()->granted = true;
  queue_.pop_front();
  // All waiters share one condition, so waking just one might wake the wrong one.
  handed_over_.notify_all();
}

}  // namespace tavolet::core

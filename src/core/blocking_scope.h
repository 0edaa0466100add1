// BlockingScope marks a stretch in which the calling thread waits for someone else (a FifoMutex, a reply).
// On a worker of the task runtime's fixed pool it lets the pool start a stand-in worker while this one
// waits, so that tasks waiting for each other can never use up the pool; elsewhere it does nothing.
#pragma once

namespace tavolet::core {

namespace detail {
// Implemented by the runtime's pools; installed on each of their worker threads.
class BlockingObserver {
 public:
  virtual void blocking_started() = 0;
  virtual void blocking_ended() = 0;

 protected:
  ~BlockingObserver() = default;
};
void set_thread_blocking_observer(BlockingObserver* observer);
}  // namespace detail

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  detail::BlockingObserver* observer_;
};

}  // namespace tavolet::core

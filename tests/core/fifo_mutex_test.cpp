/*
 * Checks that a lock passes to blocked threads in the order they began to wait, and that a waiter
 * which gives up does not hold up the one behind it. In both tests the main thread takes the lock
 * first, then starts threads one at a time and polls waiting() until each is counted, so the
 * arrival order is fixed before anything is released.
 */
#include "core/fifo_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/eventually.h"

namespace tavolet::core {
namespace {

using testing::eventually;

TEST(FifoMutexTest, WaitersGetTheLockStrictlyInArrivalOrder) {
  FifoMutex lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = lock.lock();
      std::lock_guard record(order_mutex);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued: the count must be 1 after i = 0 and 5
    // after i = 4. Without the wait the scheduler would pick the arrival order.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  // Clearing joins the threads, so order can then be read without order_mutex.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(lock.try_lock()) << "free again once every waiter is done";
}

TEST(FifoMutexTest, AWaiterThatGivesUpLeavesTheQueueToTheNextOne) {
  const struct {
    const char* name;
    void (*give_up)(FakeClock&, std::stop_source&);
  } cases[] = {
      {"deadline", [](FakeClock& clock, std::stop_source&) { clock.advance(std::chrono::seconds(5)); }},
      {"stop", [](FakeClock&, std::stop_source& stop) { stop.request_stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FifoMutex lock;
    auto held = lock.try_lock();
    std::stop_source stop;
    // The results start as the opposite of what is expected, so a thread that never ran cannot
    // pass.
    std::atomic<bool> quitter_done{false}, quitter_got_it{true}, next_got_it{false};
    std::jthread quitter([&] {
      quitter_got_it =
          lock.lock_until(clock, clock.now() + std::chrono::seconds(5), stop.get_token()).has_value();
      quitter_done = true;
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    std::jthread next([&] { next_got_it = lock.lock().owns_lock(); });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    c.give_up(clock, stop);
    ASSERT_TRUE(eventually([&] { return quitter_done.load(); }));
    EXPECT_FALSE(quitter_got_it);
    EXPECT_EQ(lock.waiting(), 1u);
    held->unlock();
    next.join();
    EXPECT_TRUE(next_got_it);
  }
}

}  // namespace
}  // namespace tavolet::core

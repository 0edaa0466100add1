/*
 * Exercises a cancellation token whose copies share one state, the callbacks hung on it and a
 * clock wait that it can end. A callback stays registered only as long as the object returned by
 * on_cancel lives.
 */
#include "core/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavolet::core {
namespace {

TEST(CancellationTokenTest, CopiesShareOneStateThatIsCancelledOnce) {
  CancellationToken token;
  const CancellationToken copy = token;
  std::atomic<int> runs{0};
  // The registration must be kept in a variable; as a discarded temporary it would unregister
  // before the cancel.
  auto registration = copy.on_cancel([&] { ++runs; });
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_TRUE(token.cancel());
  EXPECT_FALSE(copy.cancel()) << "only the first cancel counts";
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(CancellationToken().is_cancelled()) << "a new token has its own state";
}

TEST(CancellationTokenTest, CallbacksRunAtOnceWhenLateAndNeverAfterUnregistering) {
  CancellationToken token;
  int dropped_runs = 0;
  {
    auto registration = token.on_cancel([&] { ++dropped_runs; });
  }
  token.cancel();
  EXPECT_EQ(dropped_runs, 0);
  int late_runs = 0;
  auto late = token.on_cancel([&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1);
}

TEST(CancellationTokenTest, CancelWakesAClockWaiter) {
  FakeClock clock;  // never advanced: only the cancel can end the wait
  CancellationToken token;
  std::atomic<bool> cancelled_wait{false};
  // The cancel may land before or after this thread starts waiting, and either order must end the
  // wait with true.
  std::jthread waiter([&] { cancelled_wait = token.wait_for(clock, std::chrono::hours(1)); });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(cancelled_wait);
}

}  // namespace
}  // namespace tavolet::core

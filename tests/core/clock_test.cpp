/*
 * Checks the system wall clock's unit and a fake clock whose time moves only when a test tells it
 * to. Sleepers run on threads of their own while the test thread advances the clock or requests a
 * stop.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavolet::core {
namespace {

TEST(ClockTest, SystemWallTimeIsMillisecondsSinceEpoch) {
  const auto ms = now_unix_ms();
  EXPECT_GT(ms, 1'700'000'000'000);  // after 2023, in milliseconds rather than seconds
  EXPECT_LT(ms, 5'000'000'000'000);
}

TEST(ClockTest, FakeSleeperWakesOnlyWhenAdvancedPastDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  const auto deadline = clock.now() + std::chrono::seconds(900);
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleep_until(deadline));
    woke = true;
  });
  clock.advance(std::chrono::seconds(899));
  // At 899 of 900 seconds the sleeper must still wait; this short real pause gives a wrongly woken
  // thread time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(ClockTest, StopRequestEndsASleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::jthread sleeper([&] { EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), stop.get_token())); });
  // The jthread joins at the end of the scope, before the clock it uses is destroyed.
  stop.request_stop();
}

TEST(ClockTest, FakeWallTimeMovesWithAdvanceAndCanJump) {
  FakeClock clock(1000);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_unix_ms(), 2500);
  const auto mono = clock.now();
  clock.set_unix_ms(10);
  EXPECT_EQ(clock.now_unix_ms(), 10);
  EXPECT_EQ(clock.now(), mono);
}

}  // namespace
}  // namespace tavolet::core

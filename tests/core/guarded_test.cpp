/*
 * Exercises a value wrapped in a lock, where lock() yields either a guard or an error carrying the
 * code given at construction. The error cases are a poisoned state, set directly or by an
 * exception, and a wait that outlasts its bound.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tavolet::core {
namespace {

TEST(GuardedTest, LockGivesAccessAndReleasesOnScopeExit) {
  Guarded<int> state("demo_state_lock_failed", 1);
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
    EXPECT_FALSE(state.try_lock()) << "held lock must refuse a second taker";
  }
  auto again = state.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(GuardedTest, PoisonedGuardAnswersTheStateCode) {
  Guarded<int> state("demo_state_lock_failed");
  state.poison_for_test();
  auto guard = state.lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().code(), "demo_state_lock_failed");
}

TEST(GuardedTest, ExceptionWhileHeldPoisons) {
  Guarded<int> state("demo_state_lock_failed");
  try {
    // Unwinding destroys this guard before the handler runs, so the state is already poisoned when
    // it is checked below.
    auto guard = state.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.poisoned());
  EXPECT_FALSE(state.lock());
}

TEST(GuardedTest, BoundedWaitRunsOut) {
  Guarded<int> state("demo_state_lock_failed", 0, std::chrono::milliseconds(20));
  auto held = state.lock();
  ASSERT_TRUE(held);
  // Declared after held and therefore joined before it is released: the lock stays taken for the
  // whole 20 ms wait.
  std::jthread other([&] {
    auto guard = state.lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().code(), "demo_state_lock_failed");
  });
}

}  // namespace
}  // namespace tavolet::core

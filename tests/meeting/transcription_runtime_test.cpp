// The one slot of background meeting jobs: reserving, attaching, asking and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "meeting/transcription_runtime.h"
#include "meeting_fixture.h"

namespace tavolet::meeting::testing {
namespace {

using namespace std::chrono_literals;

// Checks the condition up to 1000 times with a 10 ms sleep after each miss, so it gives up after
// roughly ten seconds. A condition that already holds returns at once without sleeping.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TranscriptionRuntime, AReservationIsBusyUntilItsTaskHasFinished) {
  MeetingDesk desk;
  TranscriptionRuntime runtime;
  auto token = reserve_transcription_runtime(runtime, "m-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(reserve_transcription_runtime(runtime, "m-2").error().code(), "meeting_transcription_busy");
  EXPECT_EQ(reserve_transcription_runtime(runtime, "m-1").error().code(), "meeting_transcription_busy");
  EXPECT_TRUE(is_meeting_transcription_active(runtime).value());

  // The task blocks on this shared future, which keeps the slot occupied for as long as the test
  // needs it. Without the gate the task could end before the busy checks run.
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(
      attach_transcription_task(runtime, "m-1", spawn_meeting_task(*desk.app, [gate] { gate.wait(); })));
  // A second attach finds no fresh reservation.
  auto stale = spawn_meeting_task(*desk.app, [] {});
  EXPECT_EQ(attach_transcription_task(runtime, "m-1", stale).error().code(), "meeting_transcription_stale");
  EXPECT_FALSE(stale->join());
  EXPECT_EQ(reserve_transcription_runtime(runtime, "m-2").error().code(), "meeting_transcription_busy");
  release.set_value();
  // The task ends on a thread of its own some time after the release, so the free slot has to be
  // polled for.
  ASSERT_TRUE(eventually([&] { return !is_meeting_transcription_active(runtime).value(); }));
  // A finished run frees the slot without a stop.
  EXPECT_TRUE(reserve_transcription_runtime(runtime, "m-2"));
  // A stop of another recording leaves the slot alone.
  EXPECT_EQ(stop_transcription_runtime(runtime, "m-1"), false);
  // The reservation of m-2 counts as active although no task was attached to it.
  EXPECT_TRUE(is_meeting_transcription_active(runtime).value());
}

TEST(TranscriptionRuntime, AStopCancelsAndWaitsForTheEndWhileASecondStopIsRefused) {
  MeetingDesk desk;
  TranscriptionRuntime runtime;
  auto token = reserve_transcription_runtime(runtime, "m-1").value();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> ended{false};
  // The task first waits for the cancellation and then for the gate, which separates being asked
  // to stop from having ended. The token is read by reference, the shared future by copy.
  ASSERT_TRUE(attach_transcription_task(runtime, "m-1", spawn_meeting_task(*desk.app, [&, gate] {
                                          while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
                                          gate.wait();
                                          ended = true;
                                        })));
  // A stop blocks until the task has ended, so it needs a thread of its own while the test goes
  // on.
  auto first = std::async(std::launch::async, [&] { return stop_transcription_runtime(runtime, "m-1"); });
  // Seeing the cancellation proves that the first stop is already under way before the second one
  // is tried.
  ASSERT_TRUE(eventually([&] { return token.is_cancelled(); }));
  EXPECT_EQ(stop_transcription_runtime(runtime, "m-1").error().code(), "meeting_transcription_busy");
  EXPECT_EQ(reserve_transcription_runtime(runtime, "m-2").error().code(), "meeting_transcription_busy");
  EXPECT_TRUE(is_meeting_transcription_active(runtime).value());
  // The task is cancelled but still held at the gate, so the first stop must not have returned.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get(), true);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(is_meeting_transcription_active(runtime).value());
}

TEST(TranscriptionRuntime, ATaskThatThrowsEndsItsStopWithAJoinFailureAndFreesTheSlot) {
  MeetingDesk desk;
  TranscriptionRuntime runtime;
  ASSERT_TRUE(reserve_transcription_runtime(runtime, "m-1"));
  ASSERT_TRUE(attach_transcription_task(
      runtime, "m-1", spawn_meeting_task(*desk.app, [] { throw std::runtime_error("boom"); })));
  // The exception does not leave the stop; it comes back as an error code, and the slot is free
  // afterwards all the same.
  EXPECT_EQ(stop_transcription_runtime(runtime, "m-1").error().code(), "meeting_transcription_join_failed");
  EXPECT_FALSE(is_meeting_transcription_active(runtime).value());
  EXPECT_TRUE(reserve_transcription_runtime(runtime, "m-2"));
  // Poisoning comes last because reading the slot then answers with a lock failure.
  runtime.slot.poison_for_test();
  EXPECT_EQ(is_meeting_transcription_active(runtime).error().code(), "meeting_transcription_lock_failed");
}

}  // namespace
}  // namespace tavolet::meeting::testing

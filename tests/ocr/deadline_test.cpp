// Deadline checks, cancellation and the watchdog, on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "ocr/local_ocr/deadline.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;

TEST(OcrDeadline, TimesOutAtTheDeadlineAndReportsCancellationBeforeIt) {
  core::FakeClock clock;
  OcrCancelToken token(clock.now() + 15s, clock);
  EXPECT_TRUE(check_local_ocr_deadline(token).has_value());

  clock.advance(15s);  // at the deadline itself
  for (int i = 0; i < 2; ++i) {
    auto checked = check_local_ocr_deadline(token);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), "local_ocr_timeout");
  }
  EXPECT_TRUE(token.cancelled());

  OcrCancelToken cancelled(clock.now() + 15s, clock);
  cancel_local_ocr_inference(cancelled);  // no run options: only the flag
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(check_local_ocr_deadline(cancelled).error().code(), "local_ocr_cancelled");
}

TEST(OcrDeadline, CancellationWithABrokenTokenLockStillSetsTheFlag) {
  core::FakeClock clock;
  OcrCancelToken token(clock.now() + 15s, clock);
  token.run_options().poison_for_test();
  cancel_local_ocr_inference(token);
  EXPECT_TRUE(token.cancelled());
}

// The watchdog cancels on its own thread: waits for it end within a bound (real time), so a watchdog that
// never cancels fails the test instead of hanging it.
bool cancelled_within_bound(const OcrCancelToken& token) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!token.cancelled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(OcrDeadlineWatchdog, CancelsOnlyWhenTheDeadlinePassesOrItsOwnerLeaves) {
  struct Case {
    const char* name;
    enum { stop_early, deadline_passes, owner_drops } action;
    bool cancelled;
  };
  const Case cases[] = {
      {"stopped before the deadline", Case::stop_early, false},
      {"deadline passes", Case::deadline_passes, true},
      {"owner drops the handle", Case::owner_drops, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    auto token = OcrCancelToken::create(clock.now() + 15s, clock);
    {
      auto watchdog = spawn_ocr_deadline_watchdog(token);
      ASSERT_TRUE(watchdog.has_value());
      if (c.action == Case::deadline_passes) {
        clock.advance(15s);
        // Stopping joins the watchdog's thread, so the flag is settled afterwards.
        ASSERT_TRUE(cancelled_within_bound(*token));
      }
      if (c.action != Case::owner_drops) {
        stop_ocr_deadline_watchdog(*watchdog);
        stop_ocr_deadline_watchdog(*watchdog);  // a second stop does nothing
      }
    }
    if (c.action == Case::owner_drops) {
      ASSERT_TRUE(cancelled_within_bound(*token));
    }
    EXPECT_EQ(token->cancelled(), c.cancelled);
  }
}

}  // namespace
}  // namespace tavolet::ocr

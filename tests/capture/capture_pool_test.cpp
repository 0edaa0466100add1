/*
 * Exercises the pool of prebuilt capture windows against a test desktop and a clock moved by hand.
 * The tests take a window through its life: a pre-warm creates it with a generation number, its
 * page reports that number back, a session reserves it, and after a reset it waits for the page's
 * confirmation or is evicted. Results are read both from the pool's entries and from the desktop's
 * record of windows and calls, because the two must agree. A window cannot be reserved before its
 * page has reported.
 */
#include <future>

#include "capture_fixture.h"

namespace tavolet::capture::testing {
namespace {

using core::log::Level;

TEST(CapturePool, APrewarmBuildsOneStampedWindowPerMonitorAndOnlyOneRunsAtATime) {
  CaptureDesk d;
  {
    // The two pre-warms overlap on separate threads and both must succeed. If they did not exclude
    // each other, the call record below could hold two creations of one label.
    auto first = std::async(std::launch::async, [&] { return prewarm_capture_windows(*d.app); });
    auto second = std::async(std::launch::async, [&] { return prewarm_capture_windows(*d.app); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
  }
  std::vector<std::string> created;
  for (const auto& call : d.desk.windows->calls())
    if (call.starts_with("create_window capture-")) created.push_back(call);
  EXPECT_EQ(created,
            (std::vector<std::string>{"create_window capture-warm-0", "create_window capture-warm-1"}));
  auto window = d.desk.windows->window("capture-warm-0");
  ASSERT_TRUE(window);
  // The generation comes from one counter shared by the pool, not one per label: the first window
  // gets 1 and the second gets 2.
  EXPECT_EQ(window->spec.init_script, "window.__CAPTURE_POOL_GENERATION__ = 1;");
  EXPECT_EQ(window->spec.title, "区域截图");
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(d.entry("capture-warm-1")->generation, 2u);
  EXPECT_TRUE(d.entry("capture-warm-1")->created);
  EXPECT_FALSE(d.entry("capture-warm-1")->reservable()) << "its page has not reported";
  // The page has to report the generation it was created with; that report turns a created window
  // into a reservable one.
  EXPECT_TRUE(capture_pool_initialized(*d.pool, "capture-warm-1", 2));
  EXPECT_TRUE(d.entry("capture-warm-1")->reservable());
  // A running capture makes a pre-warm do nothing.
  ASSERT_TRUE(
      begin_capture_session(*d.state, "s", {monitor("11", "x")}, CaptureMode::auto_, AfterCapture::edit, {}));
  // Leaves a gap that a pre-warm would normally fill, so the label still being absent afterwards
  // shows that the running capture held it back. The call still reports success.
  ASSERT_TRUE(d.desk.windows->destroy_window("capture-warm-0"));
  EXPECT_TRUE(prewarm_capture_windows(*d.app));
  EXPECT_FALSE(d.desk.windows->has_window("capture-warm-0"));
}

TEST(CapturePool, APrewarmAfterAMonitorWentAwayEvictsFreeWindowsAboveTheCount) {
  for (auto binding : {PoolBinding::idle, PoolBinding::bound, PoolBinding::resetting}) {
    CaptureDesk d(
        {{11, 0, 0, 1920, 1080, 1.0}, {12, 1920, 0, 1920, 1080, 1.0}, {13, 3840, 0, 1920, 1080, 1.0}});
    d.warm_pool(3);
    {
      auto guard = d.pool->entries.lock();
      auto& entry = (**guard)["capture-warm-2"];
      entry.binding = binding;
      // An idle entry belongs to no session, while the other two bindings carry the id of the
      // session that used the window.
      entry.session_id = binding == PoolBinding::idle ? "" : "old";
    }
    // Two monitors remain, so indexes 0 and 1 are within the count and index 2 is above it. A
    // bound window survives this because a session is still using it.
    d.desk.screen->set_monitors({{11, 0, 0, 1920, 1080, 1.0}, {12, 1920, 0, 1920, 1080, 1.0}});
    ASSERT_TRUE(prewarm_capture_windows(*d.app));
    const bool kept = binding == PoolBinding::bound;
    EXPECT_EQ(d.desk.windows->has_window("capture-warm-2"), kept) << int(binding);
    EXPECT_EQ(d.entry("capture-warm-2").has_value(), kept) << int(binding);
    EXPECT_EQ(d.entry("capture-warm-0")->generation, 1u) << "the others are left as they are";
    EXPECT_EQ(d.entry("capture-warm-1")->generation, 2u);
    // The eviction removed the entry as well, so a confirmation that arrives late from the old
    // page finds nothing to free.
    if (binding == PoolBinding::resetting) {
      EXPECT_EQ(capture_pool_reset(*d.pool, "capture-warm-2", "old").error().text(),
                "capture_pool_window_missing");
    }
  }
}

// A window under a pooled label that the pool holds no entry for (its creation finished after the
// pre-warm had given up on it) is destroyed, and the index is rebuilt rather than left cold for the run.
TEST(CapturePool, APrewarmReplacesAWindowOfItsLabelThatHasNoEntry) {
  CaptureDesk d({{11, 0, 0, 1920, 1080, 1.0}});
  // Created directly on the desktop, so the window exists while the pool knows nothing about it.
  ASSERT_TRUE(d.desk.windows->create_window({.label = "capture-warm-0"}));
  ASSERT_TRUE(prewarm_capture_windows(*d.app));
  std::vector<std::string> calls;
  for (const auto& call : d.desk.windows->calls())
    if (call == "create_window capture-warm-0" || call == "destroy_window capture-warm-0") calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{"create_window capture-warm-0", "destroy_window capture-warm-0",
                                             "create_window capture-warm-0"}));
  ASSERT_TRUE(d.entry("capture-warm-0"));
  EXPECT_TRUE(d.entry("capture-warm-0")->created);
  EXPECT_EQ(d.desk.windows->window("capture-warm-0")->spec.init_script,
            "window.__CAPTURE_POOL_GENERATION__ = 1;");
}

TEST(CapturePool, APageThatNeverReportsIsEvictedAfterFiveSeconds) {
  core::log::LogCapture logs;
  CaptureDesk d({{11, 0, 0, 1920, 1080, 1.0}});
  ASSERT_TRUE(prewarm_capture_windows(*d.app));
  // The clock stands 100 ms short of the five seconds here, and the next step takes it to 5100 ms,
  // 100 ms past them.
  d.advance(4900ms);
  EXPECT_TRUE(d.entry("capture-warm-0"));
  d.advance(200ms);
  // The watchdog's thread destroys the window, then logs: wait for the record, not only the window.
  ASSERT_TRUE(eventually([&] {
    return logs.contains(Level::warn, "tavolet_lib::capture",
                         "target:capture;action:pool_initialize;status:timeout;generation:1");
  }));
  EXPECT_FALSE(d.desk.windows->has_window("capture-warm-0"));
  EXPECT_FALSE(d.entry("capture-warm-0"));
  // The next pre-warm rebuilds the index with a newer generation; a page that reports in time stays.
  ASSERT_TRUE(prewarm_capture_windows(*d.app));
  // The counter goes on after an eviction, so the same label is now at generation 2. A late report
  // from the evicted page still says 1 and cannot mark the new window ready.
  EXPECT_EQ(d.entry("capture-warm-0")->generation, 2u);
  EXPECT_EQ(capture_pool_initialized(*d.pool, "capture-warm-0", 1).error().text(),
            "capture_pool_generation_mismatch");
  ASSERT_TRUE(capture_pool_initialized(*d.pool, "capture-warm-0", 2));
  // Goes past the five seconds once more, this time after a valid report, so the watchdog must
  // leave the window alone.
  d.advance(5100ms);
  EXPECT_TRUE(d.desk.windows->has_window("capture-warm-0"));
}

TEST(CapturePool, AReturnedWindowIsFreeAgainWhenItsPageConfirmsInTimeAndRebuiltWhenNot) {
  for (bool confirms : {true, false}) {
    core::log::LogCapture logs;
    CaptureDesk d({{11, 0, 0, 1920, 1080, 1.0}});
    d.warm_pool(1);
    ASSERT_TRUE(reserve_pooled_windows(*d.pool, {"capture-warm-0"}, "s1"));
    ASSERT_TRUE(reset_capture_session(*d.app, "capture-warm-0", "s1"));
    EXPECT_EQ(d.entry("capture-warm-0")->binding, PoolBinding::resetting);
    EXPECT_EQ(capture_pool_reset(*d.pool, "capture-warm-0", "s0").error().text(), "invalid_capture_session")
        << "an earlier session's confirmation";
    // The confirmation has two seconds. At 1900 ms it is still in time; the branches then move to
    // 2200 ms or 2100 ms, both beyond the limit.
    d.advance(1900ms);
    if (confirms) {
      ASSERT_TRUE(capture_pool_reset(*d.pool, "capture-warm-0", "s1"));
      d.advance(300ms);
      EXPECT_TRUE(d.entry("capture-warm-0")->reservable());
      EXPECT_EQ(d.entry("capture-warm-0")->generation, 1u);
    } else {
      d.advance(200ms);
      ASSERT_TRUE(eventually([&] {
        return logs.contains(Level::warn, "tavolet_lib::capture",
                             "target:capture;action:pool_reset;status:timeout;session_id:s1");
      }));
      // The rebuild follows on another thread and needs time of its own, so the entry is polled
      // until it exists again and is marked created.
      d.advance(200ms);
      ASSERT_TRUE(eventually([&] {
        auto entry = d.entry("capture-warm-0");
        return entry && entry->created;
      })) << "a pre-warm follows the eviction";
      EXPECT_GT(d.entry("capture-warm-0")->generation, 1u);
    }
  }
}

TEST(CapturePool, ReadyReportsAndReservationsCheckInTheirOrder) {
  CaptureDesk d(
      {{11, 0, 0, 1920, 1080, 1.0}, {12, 1920, 0, 1920, 1080, 1.0}, {13, 3840, 0, 1920, 1080, 1.0}});
  d.warm_pool(3);
  {
    // The guard's block ends before the reservation, which needs the same entries.
    auto guard = d.pool->entries.lock();
    (**guard)["capture-warm-2"].ready = false;
  }
  // The third window is not ready, so the two that could be reserved must stay idle too.
  EXPECT_FALSE(reserve_pooled_windows(*d.pool, {"capture-warm-0", "capture-warm-1", "capture-warm-2"}, "s"));
  EXPECT_EQ(d.entry("capture-warm-0")->binding, PoolBinding::idle) << "all or nothing";
  ASSERT_TRUE(reserve_pooled_windows(*d.pool, {"capture-warm-0", "capture-warm-1"}, "s"));
  // Generation 9 is wrong and the window is also bound; the answer names the generation, so that
  // is checked first. With the right generation 1, the binding is what refuses the report.
  EXPECT_EQ(capture_pool_initialized(*d.pool, "capture-warm-0", 9).error().text(),
            "capture_pool_generation_mismatch");
  EXPECT_EQ(capture_pool_initialized(*d.pool, "capture-warm-0", 1).error().text(), "capture_pool_busy");
  EXPECT_EQ(capture_pool_initialized(*d.pool, "capture-s-0", 1).error().text(),
            "capture_pool_window_missing");
  // A poisoned lock must come back as an error from the report and as a refusal from the
  // reservation, not as a crash.
  d.pool->entries.poison_for_test();
  EXPECT_EQ(capture_pool_initialized(*d.pool, "capture-warm-2", 3).error().text(),
            "capture_pool_state_failed");
  EXPECT_FALSE(reserve_pooled_windows(*d.pool, {"capture-warm-2"}, "t"));
}

}  // namespace
}  // namespace tavolet::capture::testing

#include "shell/runtime_liveness.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "platform/fake/fake_platform.h"

namespace tavolet::shell {
namespace {

using core::log::Level;
using platform::fake::FakeUiThread;
using platform::fake::FakeWindowProbe;

constexpr std::string_view kModule = "tavolet_lib::runtime_liveness";

struct Watched {
  std::shared_ptr<FakeUiThread> ui = std::make_shared<FakeUiThread>();
  std::shared_ptr<FakeWindowProbe> probe = std::make_shared<FakeWindowProbe>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  RuntimeLiveness watchdog{ui, probe, {{"pet", 0x11}, {"launcher", 0x22}}, clock};

  // The UI loop is blocked for `stall` checks after the probe of the first check, then runs; `after` more
  // checks follow.
  void run(int stalled_checks, int after) {
    ASSERT_TRUE(watchdog.check());
    for (int i = 0; i < stalled_checks; ++i) ASSERT_TRUE(watchdog.check());
    ui->run_pending();
    for (int i = 0; i < after; ++i) {
      ASSERT_TRUE(watchdog.check());
      ui->run_pending();
    }
  }
  std::vector<core::log::Record> lines(const core::log::LogCapture& logs) const {
    std::vector<core::log::Record> out;
    for (auto& r : logs.records())
      if (r.target == kModule) out.push_back(r);
    return out;
  }
};

TEST(RuntimeLiveness, AShortStallLeavesNoTrace) {
  Watched w;
  core::log::LogCapture logs;
  // Blocked for 12 s: the probe posted at 0 s waits through the checks at 5 and 10 s.
  w.run(2, 3);
  EXPECT_TRUE(w.lines(logs).empty());
}

TEST(RuntimeLiveness, ALongStallIsReportedOnceWithTheWindowsAndItsEndOnce) {
  Watched w;
  platform::WindowProbeReport pet;
  pet.visible = true;
  pet.rect = {100, 200, 500, 600};
  pet.region = platform::RegionKind::simple;
  pet.region_box = {120, 220, 480, 580};
  w.probe->set(0x11, pet);  // the launcher window is gone: zeros
  core::log::LogCapture logs;
  // Blocked for 30 s: six checks find the probe pending.
  w.run(6, 2);
  auto lines = w.lines(logs);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, Level::error);
  EXPECT_EQ(lines[0].message, "target:runtime_liveness;action:main_loop;status:stalled;pid:" +
                                  std::to_string(::getpid()) + ";version:0.2.18;missed_checks:3");
  EXPECT_EQ(
      lines[1].message,
      "target:runtime_liveness;action:window;label:pet;visible:true;minimized:false;rect:100,200,500,600;"
      "region:2;region_rect:120,220,480,580;affinity:0");
  EXPECT_EQ(lines[2].message,
            "target:runtime_liveness;action:window;label:launcher;visible:false;minimized:false;rect:0,0,0,0;"
            "region:0;region_rect:0,0,0,0;affinity:0");
  EXPECT_EQ(lines[3].level, Level::warn);
  EXPECT_EQ(lines[3].message, "target:runtime_liveness;action:main_loop;status:resumed;missed_checks:6");
}

TEST(RuntimeLiveness, TheThreadProbesEveryPeriodAndEndsWithTheLoop) {
  Watched w;
  ASSERT_TRUE(w.watchdog.start());
  // The first probe is posted once the clock has moved through one period.
  while (w.ui->pending() == 0) {
    w.clock->advance(kLivenessPeriod);
    std::this_thread::yield();
  }
  EXPECT_EQ(w.ui->pending(), 1u);
  // The loop runs the probe and then ends: the next post is refused and the thread stops by itself.
  w.ui->run_pending();
  w.ui->exit(0);
  auto posts = [&w] {
    auto calls = w.ui->failures().calls();
    return std::count(calls.begin(), calls.end(), "post");
  };
  while (posts() < 2) {
    w.clock->advance(kLivenessPeriod);
    std::this_thread::yield();
  }
  EXPECT_EQ(w.ui->pending(), 0u);
}

}  // namespace
}  // namespace tavolet::shell

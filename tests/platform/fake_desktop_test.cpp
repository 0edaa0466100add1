// The fakes stand in for the desktop in every subsystem's tests, so their rules must hold: a passive show
// never activates, a close that is not prevented destroys, a reply from the UI thread is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake/fake_platform.h"

namespace tavolet::platform::fake {
namespace {

// Pins down the rules that the fake window host, UI thread, instance registry and popup menus
// keep. Window tests drive a host through calls and delivered events, then read visibility, focus
// and the log of calls back from it. The run_on_ui tests split the work between threads: a caller
// posts and waits, another thread drains the queue with run_pending, and the wait is measured on a
// fake clock that the test advances. The threads keep in step by watching the queue length and
// atomic flags.
TEST(FakeWindowHostTest, ShowFocusesOnlyFocusableWindowsAndPassiveShowNever) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create_window({.label = "launcher", .logical_width = 520, .logical_height = 1080}));
  ASSERT_TRUE(host.create_window(
      {.label = "voice-overlay", .logical_width = 168, .logical_height = 48, .focusable = false}));
  EXPECT_FALSE(*host.is_visible("launcher")) << "windows start hidden";
  EXPECT_EQ(host.create_window({.label = "launcher"}).error().code(), "window_label_taken");

  ASSERT_TRUE(host.show("launcher"));
  EXPECT_TRUE(*host.is_focused("launcher"));
  ASSERT_TRUE(host.show("voice-overlay"));
  EXPECT_FALSE(*host.is_focused("voice-overlay"));
  EXPECT_TRUE(*host.is_focused("launcher"));

  // Hiding first means the passive show has to bring the window back, which is where it must not
  // take the focus along.
  ASSERT_TRUE(host.hide("launcher"));
  ASSERT_TRUE(host.show_passive("launcher"));
  EXPECT_TRUE(*host.is_visible("launcher"));
  EXPECT_FALSE(*host.is_focused("launcher"));
  EXPECT_FALSE(host.window("launcher")->activated_on_last_show);

  EXPECT_EQ(host.show("missing").error().code(), "window_not_found");
}

TEST(FakeWindowHostTest, EventsMoveAndCloseWindowsAndMonitorsFollowTheCentre) {
  FakeWindowHost host;
  host.set_monitors({{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
                     {"right", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5}});
  ASSERT_TRUE(host.create_window({.label = "pet", .logical_width = 150, .logical_height = 150}));
  ASSERT_TRUE(host.create_window({.label = "launcher", .logical_width = 520, .logical_height = 1080}));
  std::vector<std::string> seen;
  // The return value decides a close request: true prevents it and keeps the window, false lets
  // the host destroy it.
  host.set_event_handler([&](const WindowEvent& event) {
    seen.push_back(event.label);
    return event.label == "launcher";  // the workbench only hides on close
  });

  host.deliver({WindowEventKind::kMoved, "pet", {2500, 300}, {}, 1.0});
  EXPECT_EQ(host.current_monitor("pet")->name, "right");
  EXPECT_EQ(host.monitor_at({10, 10})->value().name, "left");
  // A point on no monitor is a successful answer without a value, not an error.
  EXPECT_FALSE(host.monitor_at({-5, 10})->has_value());

  EXPECT_TRUE(host.deliver({WindowEventKind::kCloseRequested, "launcher", {}, {}, 1.0}));
  EXPECT_TRUE(host.has_window("launcher"));
  EXPECT_FALSE(host.deliver({WindowEventKind::kCloseRequested, "pet", {}, {}, 1.0}));
  EXPECT_FALSE(host.has_window("pet"));
  EXPECT_EQ(seen, (std::vector<std::string>{"pet", "launcher", "pet"}));
}

TEST(FakeWindowHostTest, PlannedFailuresAndMissingHandles) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create_window({.label = "pet"}));
  host.failures().fail_once("show_passive", "passive_window_show_failed");
  EXPECT_EQ(host.show_passive("pet").error().code(), "passive_window_show_failed");
  EXPECT_TRUE(host.show_passive("pet"));
  EXPECT_TRUE(host.native_handle("pet"));
  host.drop_native_handle("pet");
  EXPECT_FALSE(host.native_handle("pet"));
  // Failed calls are logged like the others, while arranging a failure or dropping a handle leaves
  // no entry.
  EXPECT_EQ(host.calls(),
            (std::vector<std::string>{"create_window pet", "show_passive pet", "show_passive pet",
                                      "native_handle pet", "native_handle pet"}));
}

TEST(RunOnUiTest, InPlaceOnTheUiThreadPostedOtherwiseAndBounded) {
  FakeUiThread ui;
  core::FakeClock clock;
  auto answer_seven = []() -> core::Result<int> { return 7; };

  // From the UI thread itself: in place, nothing queued.
  ui.become_ui_thread();
  EXPECT_EQ(run_on_ui<int>(ui, answer_seven, "dispatch_failed", "timeout", kUiReplyBound, clock), 7);
  EXPECT_EQ(ui.pending(), 0u);

  // From another thread: answered once the loop runs the work.
  core::Result<int> posted = 0;
  std::jthread caller(
      [&] { posted = run_on_ui<int>(ui, answer_seven, "dispatch_failed", "timeout", kUiReplyBound, clock); });
  while (ui.pending() == 0) std::this_thread::yield();
  ui.run_pending();
  // posted is a plain variable written by the other thread, so it may be read after the join and
  // not before.
  caller.join();
  EXPECT_EQ(posted, 7);

  // Work that is never run ends with the time-out code once the bound passes on the clock.
  core::Result<int> dropped = 0;
  std::atomic<bool> done = false;
  std::jthread waiter([&] {
    dropped = run_on_ui<int>(ui, answer_seven, "dispatch_failed", "timeout", kUiReplyBound, clock);
    done = true;
  });
  while (ui.pending() == 0) std::this_thread::yield();
  // Advancing once is not enough, because the waiter may take its start time after that step;
  // repeated steps carry the clock past the bound whenever it started.
  while (!done) {
    clock.advance(std::chrono::milliseconds(500));
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(dropped.error().code(), "timeout");
  ui.drop_pending();

  // A post that fails is reported with the dispatch code without waiting; nobody advances the
  // clock here, so a time-out could not end the call.
  ui.failures().fail("post", "loop gone");
  std::jthread refused([&] {
    EXPECT_EQ(
        run_on_ui<int>(ui, answer_seven, "dispatch_failed", "timeout", kUiReplyBound, clock).error().code(),
        "dispatch_failed");
  });
}

// A UI thread that stalls past the bound: the caller has its time-out, and what it asked for does not
// happen later unseen. Work still queued is skipped; work that had begun and outlasts a second bound is
// handed back to be undone.
TEST(RunOnUiTest, WorkACallerGaveUpOnIsSkippedOrTakenBack) {
  FakeUiThread ui;
  core::FakeClock clock;
  std::atomic<int> ran = 0;
  auto counted = [&]() -> core::Result<int> {
    ++ran;
    return 7;
  };
  auto wait_out = [&](std::atomic<bool>& done) {
    while (!done) {
      clock.advance(std::chrono::milliseconds(500));
      std::this_thread::yield();
    }
  };

  core::Result<int> queued = 0;
  std::atomic<bool> queued_done = false;
  std::jthread gives_up([&] {
    queued = run_on_ui<int>(ui, counted, "dispatch_failed", "timeout", kUiReplyBound, clock);
    queued_done = true;
  });
  while (ui.pending() == 0) std::this_thread::yield();
  wait_out(queued_done);
  gives_up.join();
  EXPECT_EQ(queued.error().code(), "timeout");
  // The loop still takes the entry off the queue and counts it, but the work inside is skipped.
  EXPECT_EQ(ui.run_pending(), 1);
  EXPECT_EQ(ran, 0) << "the stalled loop reached the work after its caller had gone";

  std::atomic<bool> began = false, release = false, stalled_done = false;
  std::atomic<int> undone = 0;
  core::Result<int> stalled = 0;
  std::jthread caller([&] {
    stalled = run_on_ui<int>(
        ui,
        [&]() -> core::Result<int> {
          began = true;
          while (!release) std::this_thread::yield();
          return 7;
        },
        "dispatch_failed", "timeout", kUiReplyBound, clock, [&](core::Result<int>& late) { undone = *late; });
    stalled_done = true;
  });
  while (ui.pending() == 0) std::this_thread::yield();
  // The loop needs its own thread, because the work holds it until release is set while this
  // thread moves the clock.
  std::jthread loop([&] { ui.run_pending(); });
  while (!began) std::this_thread::yield();
  // Work that has begun gets a second bound, so the clock is advanced past both until the caller
  // gives up. Release comes after that, which makes the result late.
  wait_out(stalled_done);
  caller.join();
  EXPECT_EQ(stalled.error().code(), "timeout");
  release = true;
  // Joining the loop ensures that the late result has been handed over before undone is read.
  loop.join();
  EXPECT_EQ(undone, 7) << "the late result went to be undone";

  // Work that began in time and answers within the second bound still answers its caller.
  core::Result<int> slow = 0;
  std::atomic<bool> slow_began = false, slow_release = false, slow_done = false;
  std::jthread patient([&] {
    slow = run_on_ui<int>(
        ui,
        [&]() -> core::Result<int> {
          slow_began = true;
          while (!slow_release) std::this_thread::yield();
          return 8;
        },
        "dispatch_failed", "timeout", kUiReplyBound, clock, [&](core::Result<int>&) { undone = -1; });
    slow_done = true;
  });
  while (ui.pending() == 0) std::this_thread::yield();
  std::jthread slow_loop([&] { ui.run_pending(); });
  while (!slow_began) std::this_thread::yield();
  // A single step past the first bound, in contrast to wait_out: the caller is now inside its
  // second bound, where the finished work still counts.
  clock.advance(kUiReplyBound + std::chrono::milliseconds(500));
  slow_release = true;
  slow_loop.join();
  patient.join();
  EXPECT_EQ(slow, 8);
  // Still the 7 from the part above: the handler that sets -1 did not run, since the result
  // reached its caller.
  EXPECT_EQ(undone, 7);
}

TEST(FakeShellServicesTest, SecondInstanceHandsOverToTheFirst) {
  // Both instances share this registry, which is how the second finds the first.
  auto session = std::make_shared<FakeInstanceRegistry>();
  FakeSingleInstance first(session), second(session);
  std::vector<std::string> received;
  ASSERT_EQ(first.acquire(std::vector<std::string>{"tavolet"}, "/home",
                          [&](std::vector<std::string> args, std::string folder) {
                            received = std::move(args);
                            // Adding the folder to the arguments lets one comparison check both.
                            received.push_back(folder);
                          }),
            SingleInstance::Role::kFirst);
  EXPECT_EQ(second.acquire(std::vector<std::string>{"tavolet", "--from-autostart"}, "/tmp", nullptr),
            SingleInstance::Role::kHandedOver);
  EXPECT_EQ(received, (std::vector<std::string>{"tavolet", "--from-autostart", "/tmp"}));

  first.release();
  EXPECT_EQ(second.acquire(std::vector<std::string>{"tavolet"}, "/", [](auto, auto) {}),
            SingleInstance::Role::kFirst);
}

TEST(FakeShellServicesTest, MenusDeliverOnlyShownEnabledItems) {
  FakePopupMenus menus;
  std::vector<std::string> chosen;
  menus.set_handler([&](std::string_view id) { chosen.emplace_back(id); });
  const MenuItem items[] = {{"open", "打开", true}, {"", "", true}, {"exit", "退出", false}};
  // The menu has to be shown before anything can be chosen from it: exit is on it but disabled,
  // and missing is not on it at all.
  ASSERT_TRUE(menus.popup("pet", {10, 20}, items));
  EXPECT_TRUE(menus.choose("open"));
  EXPECT_FALSE(menus.choose("exit"));
  EXPECT_FALSE(menus.choose("missing"));
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace tavolet::platform::fake

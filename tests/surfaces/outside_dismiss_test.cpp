#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "surfaces/primary_surface/popup.h"
#include "workbench_fixture.h"

namespace tavolet::surfaces {
namespace {

using testing::WorkbenchDesk;

constexpr platform::NativeWindow kEditor = 0x9001;  // another application's window
constexpr platform::NativeWindow kBrowser = 0x9002;

// The workbench presented with activation while the editor had the foreground, then activated.
struct ActivatedWorkbench : WorkbenchDesk {
  ActivatedWorkbench(bool activate = true) {
    desk.foreground->set_foreground(kEditor);
    EXPECT_TRUE(present_workbench_page(*app, WorkbenchPage::tools, true, activate));
  }
  bool visible() const { return window("launcher").visible; }
  // A capture session held from now on, as the capture subsystem reports it to the surfaces.
  void capture_now() {
    neighbours->capture_active = [] { return true; };
  }
  // Runs every dismissal task queued so far, each after its delay on the fake clock, then the UI steps.
  void run_dismissals() {
    while (auto task = take_task()) {
      std::atomic<bool> done{false};
      std::thread runner([&] {
        (*task)();
        done = true;
      });
      // The task sleeps on the fake clock; move it on until the task has posted its step.
      while (!done) {
        clock->advance(kOutsideDismissDelay);
        std::this_thread::yield();
      }
      runner.join();
    }
    desk.ui->run_pending();
  }
};

TEST(OutsideDismiss, AClickIntoAnotherApplicationHidesTheWorkbench) {
  ActivatedWorkbench d;
  d.desk.foreground->set_foreground(kBrowser);
  EXPECT_TRUE(d.visible());
  ASSERT_EQ(d.task_count(), 1u);
  d.run_dismissals();
  EXPECT_FALSE(d.visible());
  auto hidden = d.events->named(kWorkbenchHiddenEvent);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].label, std::nullopt);  // to every window
  EXPECT_FALSE(d.tracker().armed);
}

TEST(OutsideDismiss, RacesAreSettledByTheGeneration) {
  struct Case {
    const char* name;
    std::function<void(ActivatedWorkbench&)> meanwhile;  // between the outside click and the task's step
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ActivatedWorkbench&) {}, true},
      {"back_to_workbench",
       [](ActivatedWorkbench& d) { d.desk.foreground->set_foreground(d.handle("launcher")); }, false},
      {"back_then_out_again_only_newest_acts",
       [](ActivatedWorkbench& d) {
         d.desk.foreground->set_foreground(d.handle("launcher"));
         d.desk.foreground->set_foreground(kEditor);
       },
       true},
      {"minimised", [](ActivatedWorkbench& d) { ASSERT_TRUE(minimize_workbench(*d.app, "launcher")); },
       false},
      {"update_enforced", [](ActivatedWorkbench& d) { d.update->store(true); }, false},
      {"capture_began", [](ActivatedWorkbench& d) { d.capture_now(); }, false},
      {"represented",
       [](ActivatedWorkbench& d) {
         ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::quick_ai, true, true));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivatedWorkbench d;
    d.desk.foreground->set_foreground(kBrowser);
    c.meanwhile(d);
    d.run_dismissals();
    const bool minimised_away = std::string(c.name) == "minimised";
    EXPECT_EQ(!d.visible(), c.hidden || minimised_away);
    auto hidden_to_all = 0;
    for (const auto& sent : d.events->named(kWorkbenchHiddenEvent)) hidden_to_all += !sent.label.has_value();
    EXPECT_EQ(hidden_to_all, c.hidden ? 1 : 0);
  }
}

TEST(OutsideDismiss, ACaptureOverlayTakingTheForegroundLeavesTheWorkbenchUp) {
  ActivatedWorkbench d;
  d.capture_now();
  d.desk.foreground->set_foreground(kBrowser);  // the overlay, as far as the workbench can tell
  d.run_dismissals();
  EXPECT_TRUE(d.visible());
  EXPECT_TRUE(d.events->named(kWorkbenchHiddenEvent).empty());
  EXPECT_TRUE(d.tracker().armed);  // a later click elsewhere, after the capture, still hides it
}

TEST(OutsideDismiss, ClickingOurReminderCardLeavesTheWorkbenchUp) {
  ActivatedWorkbench d;
  ASSERT_TRUE(d.desk.windows->create_window(
      {.label = "health-reminder", .logical_width = 420, .logical_height = 360, .focusable = true}));
  d.desk.foreground->set_foreground(d.handle("launcher"));
  d.desk.foreground->set_foreground(d.handle("health-reminder"));  // its 知道了 pressed
  d.run_dismissals();
  EXPECT_TRUE(d.visible());
  EXPECT_TRUE(d.events->named(kWorkbenchHiddenEvent).empty());

  // The card went away and the foreground came back; a click into another application still hides it.
  d.desk.foreground->set_foreground(d.handle("launcher"));
  d.desk.foreground->set_foreground(kBrowser);
  d.run_dismissals();
  EXPECT_FALSE(d.visible());
}

// One of the program's own small windows closing hands the foreground to whatever window the window manager
// picks; that is no click of the user's elsewhere. When the workbench was active before, it gets the
// foreground back; when another application was, nothing changes.
TEST(OutsideDismiss, OurSmallWindowClosingNeverCountsAsLeavingTheWorkbench) {
  struct Case {
    const char* name;
    const char* label;
    bool workbench_active_before;
  };
  for (const Case& c : {Case{"the reminder card from the active workbench", "health-reminder", true},
                        Case{"a pin from the active workbench", "pin-1", true},
                        Case{"the reminder card from another application", "health-reminder", false}}) {
    SCOPED_TRACE(c.name);
    ActivatedWorkbench d;
    ASSERT_TRUE(d.desk.windows->create_window(
        {.label = c.label, .logical_width = 420, .logical_height = 360, .focusable = true}));
    ASSERT_TRUE(d.desk.windows->show_passive(c.label));
    d.desk.foreground->set_foreground(c.workbench_active_before ? d.handle("launcher") : kBrowser);
    d.run_dismissals();
    ASSERT_EQ(d.visible(), c.workbench_active_before);
    if (!c.workbench_active_before) {
      // Shown again, without activation, as a reminder finds it while the user types elsewhere.
      ASSERT_TRUE(present_workbench_page(*d.app, WorkbenchPage::tools, true, true));
      d.desk.foreground->set_foreground(kBrowser);
      d.run_dismissals();
      ASSERT_TRUE(d.visible());
    }
    ASSERT_TRUE(d.desk.windows->focus("pet"));
    const auto hidden_before = d.events->named(kWorkbenchHiddenEvent).size();
    d.desk.foreground->set_foreground(d.handle(c.label));  // its button pressed
    ASSERT_TRUE(d.desk.windows->hide(c.label));
    d.desk.foreground->set_foreground(kEditor);  // the window manager's pick once it is gone
    EXPECT_EQ(d.task_count(), 0u);
    d.run_dismissals();
    EXPECT_TRUE(d.visible());
    EXPECT_EQ(d.events->named(kWorkbenchHiddenEvent).size(), hidden_before);
    EXPECT_EQ(d.window("launcher").focused, c.workbench_active_before);
  }
}

// A small window still shown when the user goes on from it to another application: that is a click
// elsewhere.
TEST(OutsideDismiss, LeavingOurSmallWindowForAnotherApplicationHidesTheWorkbench) {
  ActivatedWorkbench d;
  ASSERT_TRUE(d.desk.windows->create_window(
      {.label = "health-reminder", .logical_width = 420, .logical_height = 360, .focusable = true}));
  ASSERT_TRUE(d.desk.windows->show_passive("health-reminder"));
  d.desk.foreground->set_foreground(d.handle("launcher"));
  d.desk.foreground->set_foreground(d.handle("health-reminder"));
  d.desk.foreground->set_foreground(kBrowser);
  d.run_dismissals();
  EXPECT_FALSE(d.visible());
}

TEST(OutsideDismiss, WindowsOwnedByTheWorkbenchCountAsItsOwn) {
  struct Case {
    const char* name;
    int depth;  // owner steps from the foreground window to the workbench; -1: a cycle
    bool own;
  };
  const std::vector<Case> cases = {
      {"modal_dialog", 1, true}, {"chain_31", 31, true}, {"chain_32", 32, false}, {"cycle", -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivatedWorkbench d;
    const platform::NativeWindow base = 0x5000;
    if (c.depth < 0) {
      d.desk.foreground->set_owner(base, base + 1);
      d.desk.foreground->set_owner(base + 1, base);
    } else {
      for (int i = 0; i + 1 < c.depth; ++i) d.desk.foreground->set_owner(base + i, base + i + 1);
      d.desk.foreground->set_owner(base + c.depth - 1, d.handle("launcher"));
    }
    d.desk.foreground->set_foreground(base);
    EXPECT_EQ(foreground_belongs_to_workbench(*d.app), c.own);
    d.run_dismissals();
    EXPECT_EQ(d.visible(), c.own);
  }
}

TEST(OutsideDismiss, OnlyAnActivatedWorkbenchIsDismissed) {
  // Presented without activation: typing on elsewhere does not dismiss it.
  ActivatedWorkbench quiet(false);
  quiet.desk.foreground->set_foreground(kBrowser);
  quiet.run_dismissals();
  EXPECT_TRUE(quiet.visible());
  // Once the user clicks into it, a later outside click does.
  quiet.desk.foreground->set_foreground(quiet.handle("launcher"));
  quiet.desk.foreground->set_foreground(kBrowser);
  quiet.run_dismissals();
  EXPECT_FALSE(quiet.visible());

  // The window that had the foreground when the workbench was presented changes nothing.
  ActivatedWorkbench same;
  same.desk.foreground->set_foreground(kEditor);
  EXPECT_EQ(same.task_count(), 0u);

  // A hidden workbench ignores every change.
  ActivatedWorkbench closed;
  ASSERT_TRUE(close_workbench_window(*closed.app, "launcher"));
  closed.desk.foreground->set_foreground(kBrowser);
  EXPECT_EQ(closed.task_count(), 0u);
}

TEST(OutsideDismiss, APoisonedTrackerNeverDismisses) {
  ActivatedWorkbench d;
  d.app->find<WorkbenchForegroundState>()->fields.poison_for_test();
  d.desk.foreground->set_foreground(kBrowser);
  d.run_dismissals();
  EXPECT_TRUE(d.visible());
  EXPECT_FALSE(claim_outside_dismiss(*d.app, 1));
}

TEST(OutsideDismiss, AFailedHideIsLoggedAndLeavesItShown) {
  ActivatedWorkbench d;
  d.desk.windows->failures().fail("hide_passive", "x_refused");
  core::log::LogCapture logs;
  d.desk.foreground->set_foreground(kBrowser);
  d.run_dismissals();
  EXPECT_TRUE(d.visible());
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::primary_surface::popup",
                            "target:workbench;action:outside_dismiss;code:passive_window_hide_failed"));
  EXPECT_TRUE(d.events->named(kWorkbenchHiddenEvent).empty());
}

}  // namespace
}  // namespace tavolet::surfaces

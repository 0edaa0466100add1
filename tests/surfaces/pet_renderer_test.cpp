/*
 * Tests that the pet's web page is reloaded when it fails, but at most three times within a
 * sliding minute. The first test drives the limiter alone with a fake clock; the others go through
 * an app context set up by the pet fixture and count reloads on the fake window. Grants are kept
 * in a PetRendererState, so requests made earlier in a test use up the allowance of later ones
 * until the clock is advanced. The last tests queue an activation in StartupState and let
 * run_pending_activation serve it, which recovers the pet and brings the workbench forward.
 */
#include <gtest/gtest.h>

#include "shell/startup_state.h"
#include "surfaces/pet_fixture.h"
#include "surfaces/pet_renderer.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::surfaces {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using testing::monitor;
using testing::PetFixture;

// With grants at 0, 10 and 20 s, the request at 30 s is refused. A grant aged exactly 60 s no
// longer counts, so the boundary lies between the checks at 59 s and 60 s.
TEST(PetRendererRecovery, ThreeRecoveriesWithinSixtySecondsThenARefusal) {
  core::FakeClock clock;
  core::log::LogCapture logs;
  PetRendererState state;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(request_pet_renderer_recovery(state, clock, "renderer_script_failed")) << i;
    clock.advance(10s);
  }
  auto refused = request_pet_renderer_recovery(state, clock, "renderer_script_failed");
  // A fatal check, because the error may be read only when the request was refused.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "pet_renderer_recovery_limited");
  EXPECT_TRUE(
      logs.contains(Level::error, "tavolet_lib::pet_renderer",
                    "target:pet_renderer;action:recover;status:rate_limited;reason:renderer_script_failed"));
  clock.advance(29s);  // the first grant is 59 s old: still inside the window
  EXPECT_FALSE(request_pet_renderer_recovery(state, clock, "render_process_failed"));
  clock.advance(1s);  // 60 s: it leaves the window, and the refusals were never counted
  EXPECT_TRUE(request_pet_renderer_recovery(state, clock, "render_process_failed"));
  // The window now holds the grants from 10, 20 and 60 s: one slot had opened and was used at
  // once.
  EXPECT_FALSE(request_pet_renderer_recovery(state, clock, "render_process_failed"));
  // A poisoned lock has its own error code, so a broken state is not mistaken for a used-up
  // allowance.
  state.granted.poison_for_test();
  EXPECT_EQ(request_pet_renderer_recovery(state, clock, "x").error().code(), "pet_renderer_lock_failed");
}

class PetRendererTest : public PetFixture {
 protected:
  // The renderer state is registered with the app because handle_pet_renderer_failure receives the
  // app alone and has to find the state there.
  void SetUp() override {
    start();
    renderer = std::make_shared<PetRendererState>();
    app->manage(renderer);
  }
  int reloads() { return fake.windows->window("pet")->reloads; }
  std::shared_ptr<PetRendererState> renderer;
};

// The two refused reasons leave the allowance untouched: two grants and one failed reload make
// three, and the request after them is the first to be limited. The clock stands still throughout,
// so no grant expires.
TEST_F(PetRendererTest, ThePageMayAskForAReloadWithItsOwnReasonsOnly) {
  struct Case {
    const char* reason;
    const char* code;  // empty: granted
  };
  const Case cases[] = {
      {"render_process_failed", "pet_renderer_reason_invalid"},
      {"manual_recovery", "pet_renderer_reason_invalid"},
      {"renderer_script_failed", ""},
      {"surface_initialization_failed", ""},
  };
  for (const auto& c : cases) {
    auto answer = recover_pet_renderer(*app, *renderer, c.reason);
    EXPECT_EQ(answer ? std::string() : answer.error().code(), c.code) << c.reason;
  }
  EXPECT_EQ(reloads(), 2);
  fake.windows->failures().fail("reload", "gone");
  EXPECT_EQ(recover_pet_renderer(*app, *renderer, "renderer_script_failed").error().code(),
            "pet_renderer_reload_failed");
  // The failed reload still counted: the fourth within the minute is refused.
  fake.windows->failures().clear();
  EXPECT_EQ(recover_pet_renderer(*app, *renderer, "renderer_script_failed").error().code(),
            "pet_renderer_recovery_limited");
}

// The reload counts are running totals, since the cases share one fixture: crashed gives 1,
// unresponsive adds one to give 2, and browser_exited leaves it at 2.
TEST_F(PetRendererTest, ARendererThatEndedOrHangsIsReloadedOthersAreOnlyLogged) {
  struct Case {
    const char* label;
    const char* reason;
    int reloads;
    const char* record;
  };
  const Case cases[] = {
      {"pet", "crashed", 1, "target:pet_renderer;action:process_failed;kind:1;reason:0;exit_code:0"},
      {"pet", "unresponsive", 2, "target:pet_renderer;action:process_failed;kind:2;reason:0;exit_code:0"},
      {"pet", "browser_exited", 2, "target:pet_renderer;action:process_failed;kind:0;reason:0;exit_code:0"},
  };
  for (const auto& c : cases) {
    // Emptied so that a record left by the previous case cannot satisfy the check.
    logs.clear();
    handle_pet_renderer_failure(*app, c.label, c.reason);
    EXPECT_EQ(reloads(), c.reloads) << c.label << " " << c.reason;
    if (c.record) {
      EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib::pet_renderer", c.record)) << c.reason;
    }
  }
}

TEST_F(PetRendererTest, AnotherWindowWhoseSharedWebProcessEndedIsLoadedAgainWithinItsOwnLimit) {
  // The windows share the pet's web process: when it crashes, the workbench's page is gone with it.
  ASSERT_TRUE(fake.windows->create_window({.label = "launcher", .logical_width = 800, .logical_height = 600}));
  const auto launcher_reloads = [&] { return fake.windows->window("launcher")->reloads; };
  // For the pet this reason causes a reload; for another window it does not.
  handle_pet_renderer_failure(*app, "launcher", "unresponsive");
  EXPECT_EQ(launcher_reloads(), 0) << "only a page whose process ended is loaded again";
  for (int i = 1; i <= 3; ++i) {
    handle_pet_renderer_failure(*app, "launcher", "crashed");
    EXPECT_EQ(launcher_reloads(), i);
  }
  EXPECT_TRUE(logs.contains(Level::warn, "tavolet_lib::pet_renderer",
                            "target:window_renderer;action:reload;status:success;label:launcher;reason:crashed"));
  handle_pet_renderer_failure(*app, "launcher", "crashed");
  EXPECT_EQ(launcher_reloads(), 3) << "a page that keeps ending its process is not started again and again";
  EXPECT_TRUE(logs.contains(Level::warn, "tavolet_lib::pet_renderer",
                            "target:window_renderer;action:reload;status:rate_limited;label:launcher;reason:crashed"));
  EXPECT_EQ(reloads(), 0) << "the pet's own limit is untouched";
  // After a full window the three earlier grants have expired, and terminated is then handled like
  // crashed.
  clock->advance(kRecoveryWindow);
  handle_pet_renderer_failure(*app, "launcher", "terminated");
  EXPECT_EQ(launcher_reloads(), 4);
}

TEST_F(PetRendererTest, ASecondStartBringsADockedPetBackOnScreen) {
  auto startup = std::make_shared<shell::StartupState>();
  app->manage(startup);
  // Once start-up is ready the launch has an activation of its own pending. Taking it here makes
  // the later request the one under test.
  startup->mark_ready();
  (void)startup->take_activation();
  press_left(false);
  drag_to(1850, 300);
  // The clock step and the task run let the drag watch finish before the state is read.
  clock->advance(kDragWatchInterval);
  run_tasks();
  // Confirms the starting point: without a saved rectangle, some of the checks below would also
  // hold for a pet that had never been docked.
  ASSERT_TRUE(fields().restore_rect);
  startup->request_activation();
  run_pending_activation(*app);
  EXPECT_EQ(fields().mode, PetSurfaceMode::normal);
  EXPECT_FALSE(fields().motion);
  EXPECT_FALSE(fields().handle_position);
  EXPECT_EQ(*read_pet_bounds(*app), (PetRect{1706, 300, 150, 150}));
  EXPECT_EQ(reloads(), 1);
  EXPECT_TRUE(logs.contains(Level::warn, "tavolet_lib::pet_surface",
                            "target:pet_surface;action:manual_recovery;status:success"));
}

// The workbench window beside the pet, showing `page` as the one the user last had open.
void open_workbench_on(shell::AppContext& app, platform::fake::FakePlatform& fake, WorkbenchPage page) {
  // ASSERT_TRUE leaves the enclosing function with a plain return, so this helper has to return
  // void. The window is created but not shown, so a test that later finds it visible knows the
  // activation did it.
  ASSERT_TRUE(
      fake.windows->create_window({.label = "launcher", .logical_width = 800, .logical_height = 600}));
  auto workbench = std::make_shared<WorkbenchState>();
  app.manage(workbench);
  app.emplace<WorkbenchForegroundState>();
  app.emplace<WorkbenchForegroundHook>();
  ASSERT_TRUE(store_workbench_page(*workbench, page));
}

TEST_F(PetRendererTest, ASecondStartBringsTheWorkbenchForwardOnTheUsersPage) {
  auto startup = std::make_shared<shell::StartupState>();
  app->manage(startup);
  open_workbench_on(*app, fake, WorkbenchPage::recorder);
  startup->mark_ready();
  (void)startup->take_activation();  // the launch's own activation, served at the end of start-up
  startup->request_activation();
  run_pending_activation(*app);
  EXPECT_TRUE(fake.windows->window("launcher")->visible);
  EXPECT_TRUE(fake.windows->window("launcher")->focused);
  auto stored = read_workbench_page(*app->find<WorkbenchState>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second, WorkbenchPage::recorder);
  const auto notices = events->named(kWorkbenchPageEvent);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().payload["page"], "recorder");
}

TEST_F(PetRendererTest, ASecondStartDuringACaptureOnlyLogsTheBusyPet) {
  auto startup = std::make_shared<shell::StartupState>();
  app->manage(startup);
  open_workbench_on(*app, fake, WorkbenchPage::recorder);
  // The launch's own activation is not taken here, yet one run serves it together with the new
  // request, as the unchanged event count at the end shows.
  startup->mark_ready();
  startup->request_activation();
  // A running capture makes the pet refuse recovery, but that refusal does not stop the workbench
  // from being shown.
  neighbours->capture_active = [] { return true; };
  run_pending_activation(*app);
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib",
                            "target:application;action:recover_pet;code:pet_surface_busy"));
  EXPECT_TRUE(fake.windows->window("launcher")->visible);
  EXPECT_EQ(reloads(), 0);
  const auto notices = events->records().size();
  run_pending_activation(*app);  // taken: nothing more
  EXPECT_EQ(events->records().size(), notices);
}

}  // namespace
}  // namespace tavolet::surfaces

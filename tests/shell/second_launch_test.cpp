/*
 * Checks how a second launch becomes an activation of the running program, in two hops: a task is
 * spawned, and that task posts a function to the UI thread. Harness holds each hop back in a list,
 * tasks and then posted, so a test can look at the state between them and run each one itself. The
 * flags in StartupState, together with the launch arguments, decide whether a task is started at
 * all.
 */
#include "shell/second_launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/startup_state.h"

namespace tavolet::shell {
namespace {

// A context whose spawned tasks wait in a list until the test runs them, and a UI thread that only records.
struct Harness {
  std::vector<std::function<void()>> tasks;
  std::vector<std::function<void()>> posted;
  bool ui_alive = true;
  std::unique_ptr<AppContext> app;
  std::shared_ptr<StartupState> startup;
  std::vector<std::string> logged;

  explicit Harness(std::vector<std::string> first_launch) {
    AppServices services;
    // The lambda keeps a pointer to this Harness, so the object must stay where it is while app
    // can still spawn.
    services.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    app = std::make_unique<AppContext>(std::move(services));
    startup = std::make_shared<StartupState>(first_launch);
    app->manage(startup);
  }
  PostToUi post() {
    return [this](std::function<void()> fn) {
      if (!ui_alive) return false;
      posted.push_back(std::move(fn));
      return true;
    };
  }
  void run_tasks() {
    // Taken out first, so a task that spawns another appends to an emptied list and not to the one
    // being walked; the new task waits for the next call.
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& task : pending) task();
  }
};

TEST(SecondLaunch, RequestsActivationUnlessItComesFromTheSessionStart) {
  struct Case {
    const char* name;
    bool ready;
    bool earlier_request_pending;
    std::vector<std::string> arguments;
    bool starts_task;
    bool requested_after;
    bool recover_after;
  };
  // Recovery of the pet is asked for only in the first row, where a launch without the switch
  // meets a ready application. In the fourth row the task runs for the earlier request alone.
  const Case cases[] = {
      {"a launch after start-up", true, false, {"/usr/bin/tavolet"}, true, true, true},
      {"a launch during start-up waits for the set-up step", false, false, {"/usr/bin/tavolet"}, false, true, false},
      {"from the session start, nothing pending", true, false, {"/usr/bin/tavolet", "--from-autostart"}, false, false,
       false},
      {"from the session start with a pending request", true, true, {"tavolet", "x", "--from-autostart"}, true, true,
       false},
      {"the switch counts anywhere, the program path included", true, false, {"--from-autostart"}, false, false,
       false},
  };
  for (const auto& c : cases) {
    Harness h({"/usr/bin/tavolet", "--from-autostart"});  // the first launch carried no request
    if (c.earlier_request_pending) h.startup->request_activation();
    if (c.ready) h.startup->mark_ready();
    int activations = 0;
    const bool started = handle_second_launch(*h.app, c.arguments, h.post(), [&] { ++activations; });
    EXPECT_EQ(started, c.starts_task) << c.name;
    const auto flags = h.startup->snapshot();
    EXPECT_EQ(flags.activation_requested, c.requested_after) << c.name;
    EXPECT_EQ(flags.recover_pet_on_activation, c.recover_after) << c.name;
    h.run_tasks();
    ASSERT_EQ(h.posted.size(), c.starts_task ? 1u : 0u) << c.name;
    for (auto& fn : h.posted) fn();
    EXPECT_EQ(activations, c.starts_task ? 1 : 0) << c.name;
  }
}

TEST(SecondLaunch, ActivationTaskPostsOnlyFromTheRuntimeAndReportsAGoneUiThread) {
  Harness h({"/usr/bin/tavolet"});
  std::vector<std::string> errors;
  int activations = 0;
  start_activation_task(*h.app, h.post(), [&] { ++activations; },
                        [&](std::string_view line) { errors.emplace_back(line); });
  EXPECT_TRUE(h.posted.empty()) << "nothing is posted before the task runs";
  h.run_tasks();
  ASSERT_EQ(h.posted.size(), 1u);

  h.ui_alive = false;
  start_activation_task(*h.app, h.post(), [&] { ++activations; },
                        [&](std::string_view line) { errors.emplace_back(line); });
  h.run_tasks();
  EXPECT_EQ(errors, (std::vector<std::string>{"target:application;action:activate;status:dispatch_failed"}));
  // Still 0: the first function was posted but not run here, and the second was refused, which
  // gave the one error line.
  EXPECT_EQ(activations, 0);
}

}  // namespace
}  // namespace tavolet::shell

/*
 * Follows a page's command from its window label to the text it gets back. Most tests share a
 * fixture that registers a few bodies and then sends invocations through handle_invocation, which
 * checks the window's permissions, then the start-up gate, and then hands over to the dispatcher.
 * The fixture's executor holds spawned work back, so a test decides when and in what order it
 * finishes. Two further tests use a real task runtime to check threads and timers, and the last
 * one exercises the start-up flags without any commands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/task_runtime.h"
#include "shell/command_gate.h"
#include "shell/startup_state.h"

namespace tavolet::shell {
namespace {

using nlohmann::json;

// Spawned work waits here until the test runs it, so "answers after the dispatcher returned" is observable.
struct ManualExecutor {
  std::deque<std::function<void()>> queue;
  // Each task leaves the queue before it runs, so a task may push more work without disturbing the
  // loop. Work added that way is run too, because the loop ends only on an empty queue.
  void run_all() {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

class CommandGateTest : public ::testing::Test {
 protected:
  CommandGateTest()
      : app_(AppServices{
            .spawn = [this](std::function<void()> task) { executor_.queue.push_back(std::move(task)); }}) {
    // Needed before open_gate, which dereferences whatever find returns for this state.
    app_.emplace<StartupState>();
    // Shared by the three succeeding commands. Recording "label:text" lets a test see which window
    // a body ran for, with which argument, and in what order the bodies ran.
    auto body = [this](Caller caller, std::string text) -> core::Result<json> {
      ran_.push_back(caller.label + ":" + text);
      return json{{"echo", text}};
    };
    // One command of each mode, each bound to its own windows by the permission sets.
    EXPECT_TRUE(
        app_.commands().add("get_pet_surface", body, param::window(), param::arg<std::string>("text")));
    EXPECT_TRUE(app_.commands().add("start_capture", body, param::window(), param::arg<std::string>("text")));
    EXPECT_TRUE(
        app_.commands().add("get_update_status", body, param::window(), param::arg<std::string>("text")));
    // Fails from inside its own body, which shows how a body's refusal travels, as opposed to one
    // made by the permissions or the gate.
    EXPECT_TRUE(app_.commands().add(
        "get_capture_result", [](Caller) -> core::Status { return core::fail("forbidden_window"); },
        param::window()));
  }

  // Sends one invocation and answers what the page received so far ("" when nothing yet).
  std::vector<std::string>& invoke(std::string command, std::string label, json args = {{"text", "hi"}}) {
    // A deque keeps references to its elements valid when more are appended. The callback below
    // and the caller both hold this reference across later invoke calls, which a vector would
    // break by reallocating.
    auto& answers = answers_.emplace_back();
    handle_invocation(
        app_,
        Invocation{std::move(command), std::move(label), std::move(args), {}, [&answers](Answer answer) {
                     // Answers are appended, not overwritten, so a command that answered twice
                     // would show up as two entries.
                     answers.push_back(answer ? "ok " + answer->dump() : "error " + answer.error());
                   }});
    return answers;
  }

  void open_gate() { app_.find<StartupState>()->mark_ready(); }

  ManualExecutor executor_;
  // Declared after executor_, so it is destroyed before the queue that its spawn callback pushes
  // into.
  AppContext app_;
  std::vector<std::string> ran_;
  std::deque<std::vector<std::string>> answers_;
};

TEST_F(CommandGateTest, EachModeRunsItsBodyAndAnswersOnce) {
  open_gate();
  // No queued task is run before the check, so the answer must have arrived while invoke was still
  // on the stack. The same holds for get_update_status below.
  auto& in_place = invoke("get_pet_surface", "pet");
  EXPECT_EQ(in_place, std::vector<std::string>{R"(ok {"echo":"hi"})"});

  auto& in_line = invoke("get_update_status", "launcher");
  EXPECT_EQ(in_line, std::vector<std::string>{R"(ok {"echo":"hi"})"});

  auto& first = invoke("start_capture", "pet", {{"text", "one"}});
  auto& second = invoke("start_capture", "launcher", {{"text", "two"}});
  EXPECT_TRUE(first.empty());  // the dispatcher returned before the task ran
  EXPECT_TRUE(second.empty());
  ASSERT_EQ(executor_.queue.size(), 2u);
  // Spawned tasks may finish in either order.
  auto later = std::move(executor_.queue.front());
  // The first task is taken out and kept aside, so run_all finishes only the second. With "two"
  // answered and "one" still empty, each answer is seen to go to its own invocation, whatever the
  // order of completion.
  executor_.queue.pop_front();
  executor_.run_all();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{R"(ok {"echo":"two"})"});
  later();
  EXPECT_EQ(first, std::vector<std::string>{R"(ok {"echo":"one"})"});

  // This is the order in which bodies ran, not the order of the calls: "launcher:two" precedes
  // "pet:one" because the first task was held back.
  EXPECT_EQ(ran_, (std::vector<std::string>{"pet:hi", "launcher:hi", "launcher:two", "pet:one"}));
  auto& refused = invoke("get_capture_result", "capture-result");
  // Running the queue first makes the check independent of whether this command is spawned or
  // answers directly.
  executor_.run_all();
  EXPECT_EQ(refused, std::vector<std::string>{"error forbidden_window"});
}

TEST_F(CommandGateTest, RefusalsInTheOrderTheShellChecksThem) {
  // The answer is the complete text the page gets, with the "error " prefix that invoke adds.
  struct Case {
    const char* what;
    std::string command;
    std::string label;
    bool ready;
    json args;
    std::string answer;
  };
  // The rows pin the order of checks. A window without the grant gets the ACL text even while the
  // gate is closed, so permissions come before the gate. An unknown name also gets the ACL text,
  // and "not found" appears only for exit_app, which is granted to the launcher but has no body
  // here. Argument errors come last.
  const Case cases[] = {
      {"window not granted, during start-up",
       "start_capture",
       "voice-overlay",
       false,
       {{"text", "x"}},
       "error Command start_capture not allowed by ACL"},
      {"unknown name, during start-up",
       "no_such_command",
       "launcher",
       false,
       {},
       "error Command no_such_command not allowed by ACL"},
      {"admitted but starting", "start_capture", "pet", false, {{"text", "x"}}, "error application_starting"},
      {"letter case differs",
       "Start_Capture",
       "pet",
       true,
       {{"text", "x"}},
       "error Command Start_Capture not allowed by ACL"},
      {"capture result window is not an overlay",
       "export_capture",
       "capture-result",
       true,
       {},
       "error Command export_capture not allowed by ACL"},
      {"admitted, body not registered yet",
       "exit_app",
       "launcher",
       true,
       {},
       "error Command exit_app not found"},
      {"missing argument", "get_pet_surface", "pet", true, json::object(),
       "error command get_pet_surface missing required key text"},
      {"wrong argument type",
       "get_pet_surface",
       "pet",
       true,
       {{"text", 1}},
       "error invalid args `text` for command `get_pet_surface`: invalid type: number, expected a string"},
  };
  // Start-up cases come first: the gate never closes again.
  for (const auto& c : cases) {
    if (c.ready) open_gate();
    auto& answers = invoke(c.command, c.label, c.args);
    // Lets a spawned command answer as well, so that one loop serves rows of every mode.
    executor_.run_all();
    EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << c.what;
  }
  // Covers the argument rows too: a missing or mistyped argument is refused before the body is
  // entered.
  EXPECT_TRUE(ran_.empty());
}

TEST_F(CommandGateTest, StartingRefusalRunsNoBodyAndTheRepeatAfterReadySucceeds) {
  EXPECT_EQ(invoke("get_pet_surface", "pet"), std::vector<std::string>{"error application_starting"});
  EXPECT_EQ(invoke("start_capture", "pet"), std::vector<std::string>{"error application_starting"});
  // start_capture is normally spawned, but the gate refuses it before any task is queued, so
  // nothing is left over to run once the gate opens.
  EXPECT_TRUE(executor_.queue.empty());
  EXPECT_TRUE(ran_.empty());
  open_gate();
  // Same command and window as the first call above. The earlier refusal leaves no trace that
  // would block a repeat.
  EXPECT_EQ(invoke("get_pet_surface", "pet"), std::vector<std::string>{R"(ok {"echo":"hi"})"});
}

// Calls the dispatcher directly, past permissions and gate. For a name without a body it returns
// false and leaves the callback alone, so the caller can still give the one answer.
TEST_F(CommandGateTest, DispatcherLeavesUnservedNamesUnanswered) {
  open_gate();
  bool answered = false;
  for (std::string name : {"exit_app", "not_a_command"}) {
    Invocation invocation{name, "launcher", json::object(), {}, [&](Answer) { answered = true; }};
    EXPECT_FALSE(dispatch_command(app_, invocation)) << name;
  }
  EXPECT_FALSE(answered);
}

TEST(SpawnedCommandTest, RunsOnTheSharedRuntimeAndAnswersFromThere) {
  auto runtime = std::make_shared<core::TaskRuntime>();
  // Lives outside the inner block, so it outlasts the app and the callback that fulfils it from
  // another thread.
  std::promise<std::string> answered;
  {
    AppContext app(AppServices{.runtime = runtime});
    app.emplace<StartupState>();
    app.find<StartupState>()->mark_ready();
    const auto ui_thread = std::this_thread::get_id();
    ASSERT_TRUE(app.commands().add("start_capture", [ui_thread]() -> core::Result<json> {
      // Answers true only when the body runs on a thread other than the one that sent the
      // invocation.
      return json(std::this_thread::get_id() != ui_thread);
    }));
    handle_invocation(app, Invocation{"start_capture", "pet", json::object(), {}, [&](Answer answer) {
                                        answered.set_value(answer ? answer->dump() : answer.error());
                                      }});
    // Blocks until the callback has run, so the test needs no polling or sleep.
    EXPECT_EQ(answered.get_future().get(), "true");
    // Done while app still exists, since app is destroyed at the end of this block.
    runtime->shutdown();
  }
}

TEST(SpawnedCommandTest, SlowCommandsBeyondTheFixedWorkersLeaveTimersOnTime) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  constexpr std::size_t kFixedWorkers = 2;
  // With two fixed workers this makes four commands. If the bodies occupied those workers, running
  // would stop at 2 and the timer would find no free thread.
  constexpr int kSlowCommands = 2 * kFixedWorkers;
  auto runtime = std::make_shared<core::TaskRuntime>(core::system_clock_ptr(),
                                                     core::TaskRuntimeOptions{.worker_threads = kFixedWorkers});
  std::promise<void> release;
  // A shared future lets all the bodies wait for the same single release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0;
  std::atomic<int> answered = 0;
  AppContext app(AppServices{.runtime = runtime});
  // However the test ends, the bodies are let go and joined before what they use goes away.
  struct Finish {
    std::promise<void>& release;
    core::TaskRuntime& runtime;
    // Remembers the release, because calling set_value twice on a promise throws and let_go runs
    // both at the end of the test and in the destructor.
    bool released = false;
    void let_go() {
      if (!std::exchange(released, true)) release.set_value();
    }
    // Also runs when a failed assertion returns early. The release has to come before the
    // shutdown, since a body still waiting on it could not be joined. As finish is declared after
    // app, this happens before app is destroyed.
    ~Finish() {
      let_go();
      runtime.shutdown();
    }
  } finish{release, *runtime};

  app.emplace<StartupState>();
  app.find<StartupState>()->mark_ready();
  // A slow service call: the body waits without telling the runtime, as a network read does.
  ASSERT_TRUE(app.commands().add("start_capture", [&]() -> core::Status {
    // Counted before the wait. No body can leave before the release, so a count of 4 means four
    // bodies are blocked at the same time.
    ++running;
    released.wait();
    return core::ok();
  }));
  for (int i = 0; i < kSlowCommands; ++i)
    handle_invocation(app, Invocation{"start_capture", "pet", json::object(), {}, [&](Answer) { ++answered; }});
  // Gives up after ten seconds and returns the last count, so a failure prints how far it got
  // instead of hanging.
  auto wait_until = [](const std::atomic<int>& count, int wanted) {
    const auto deadline = Steady::now() + 10s;
    while (count < wanted && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
    return count.load();
  };
  EXPECT_EQ(wait_until(running, kSlowCommands), kSlowCommands) << "every slow command is in flight at once";

  // Shared with the timer's callback, so the promise still exists if the timer fires after a
  // failed assertion has left this scope.
  auto fired = std::make_shared<std::promise<Steady::time_point>>();
  auto fired_at = fired->get_future();
  const auto armed = Steady::now();
  runtime->after(100ms, [fired] { fired->set_value(Steady::now()); });
  ASSERT_EQ(fired_at.wait_for(10s), std::future_status::ready) << "the timer starved behind the commands";
  // The limit is far above the 100 ms delay to tolerate a busy machine. The commands are still
  // blocked at this point, so the timer had to fire alongside them.
  EXPECT_LT(fired_at.get() - armed, 5s);

  finish.let_go();
  EXPECT_EQ(wait_until(answered, kSlowCommands), kSlowCommands);
}

// A start counts as a request for activation unless --from-autostart is among the arguments. The
// flag is found after another switch and even as the sole element.
TEST(StartupStateTest, ActivationFlags) {
  const std::vector<std::string> normal = {"/usr/bin/tavolet"};
  const std::vector<std::string> autostart = {"/usr/bin/tavolet", "--x", "--from-autostart"};
  EXPECT_TRUE(StartupState(normal).snapshot().activation_requested);
  EXPECT_FALSE(StartupState(autostart).snapshot().activation_requested);
  EXPECT_FALSE(StartupState(std::vector<std::string>{"--from-autostart"}).snapshot().activation_requested);

  StartupState state(autostart);
  state.request_activation();  // a second launch during start-up
  EXPECT_EQ(state.take_activation().requested, false) << "nothing is taken before ready";
  auto flags = state.snapshot();
  // The early take returned nothing but did not use up the request, which is still pending here.
  // Recovery stays false because the request came before ready.
  EXPECT_TRUE(flags.activation_requested);
  EXPECT_FALSE(flags.recover_pet_on_activation);

  state.mark_ready();
  auto taken = state.take_activation();
  EXPECT_TRUE(taken.requested);
  EXPECT_FALSE(taken.recover_pet);
  // Taking clears the request, so one launch leads to one activation.
  EXPECT_FALSE(state.take_activation().requested) << "taken once";

  state.request_activation();  // a second launch after start-up also recovers the pet
  taken = state.take_activation();
  EXPECT_TRUE(taken.requested);
  EXPECT_TRUE(taken.recover_pet);
}

}  // namespace
}  // namespace tavolet::shell

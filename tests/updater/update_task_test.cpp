/*
 * Drives the update checks with a fake clock and scripted answers and watches their events, status
 * and enforcement. The background task runs a pass, which builds a facility through make_facility;
 * ScriptedFacility takes its answer from the shared ReleaseScript, and the pass then records the
 * outcome in UpdateState and emits events. The task runs on the runtime's threads, so the tests
 * wait for task_passes to rise before they look at anything or change the script. Other tests call
 * run_update_check or the registered commands directly, without the task.
 */
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "ai/quick_ai_state.h"
#include "capture/capture_state.h"
#include "conversion/conversion_state.h"
#include "core/clock.h"
#include "core/eventually.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcription_runtime.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "updater/updater.h"
#include "updater_fixture.h"
#include "voice/session.h"

namespace tavolet::updater {
namespace {

using core::testing::eventually;
using nlohmann::json;
using namespace std::chrono_literals;

// A release request that answers what the test scripted, one answer per pass (the last one again when
// the script runs out), taking as long on the fake clock as the test says.
struct ReleaseScript {
  // Guards all the fields below, since the test replaces answers and reads counts while a pass may
  // run on another thread.
  std::mutex mutex;
  // An answer has three forms: a failure is a check that did not succeed, an empty optional is a
  // check that found no release, and a record is a release on offer.
  std::deque<core::Result<std::optional<ReleaseRecord>>> answers;
  std::chrono::seconds pass_length{0};
  int calls = 0;
  std::vector<std::int64_t> began_ms;  // monotonic milliseconds at each request
};

// Each call of make_facility builds a new one, so the position in the script and the call count
// live in the shared ReleaseScript and not here.
class ScriptedFacility final : public ReleaseFacility {
 public:
  ScriptedFacility(std::shared_ptr<ReleaseScript> script, std::shared_ptr<core::FakeClock> clock)
      : script_(std::move(script)), clock_(std::move(clock)) {}
  core::Result<std::optional<ReleaseRecord>> check() override {
    std::chrono::seconds length;
    // The answer when nothing was scripted: a successful check without a release.
    core::Result<std::optional<ReleaseRecord>> answer = std::optional<ReleaseRecord>();
    {
      std::lock_guard lock(script_->mutex);
      // Taken before the clock is advanced, so it marks the start of the request and not its end.
      script_->began_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count());
      ++script_->calls;
      if (!script_->answers.empty()) {
        answer = script_->answers.front();
        // Keeps the last answer in place: a script of A and B answers A, B, B and so on.
        if (script_->answers.size() > 1) script_->answers.pop_front();
      }
      length = script_->pass_length;
    }
    // The clock moves only after the lock is released, so whatever the advance wakes does not run
    // into a held script mutex.
    if (length.count() > 0) clock_->advance(length);
    return answer;
  }

 private:
  std::shared_ptr<ReleaseScript> script_;
  std::shared_ptr<core::FakeClock> clock_;
};

ReleaseRecord release_of(const std::string& version, const std::string& enforcement) {
  ReleaseRecord r;
  r.version = version;
  r.notes = "notes of " + version;
  r.installer_url = "https://updates.example.test/d/Tavolet_" + version + ".AppImage";
  r.signature = "sig";
  // The enforcement is put only into the policy of the raw document; no field of the record
  // carries it, so the pass has to read it from there.
  r.raw_document = json{{"version", version},
                        {"policy", {{"channel", "direct"}, {"enforcement", enforcement}, {"revision", 1}}}}
                       .dump();
  return r;
}

class UpdateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::UpdaterSettings settings;
    settings.public_key = "KEY";
    settings.manifest_url = "https://gitee.com/tavolet/pet/raw/main/latest.json";
    settings.manifest_host = "gitee.com";
    settings.service_origin = std::string("https://updates.example.test");
    shell::AppServices services;
    services.platform = platform::fake::make_fake_platform();
    services.events = events_;
    services.clock = clock_;
    services.runtime = runtime_;
    app_ = std::make_unique<shell::AppContext>(services);
    auto state = std::make_shared<UpdateState>();
    // The result is dereferenced without a check, so the settings above must stay acceptable to
    // build_updater_config.
    state->config = *shell::build_updater_config(settings);
    // Releases below 0.2.0 carry no layered manifest: the passes need no network.
    state->environment.running_version = "0.1.5";
    state->environment.runtime = runtime_.get();
    // Captures the shared pointers by value and not the fixture, so the factory does not depend on
    // the fixture's lifetime.
    state->environment.make_facility = [script = script_, clock = clock_](ReleaseFacilityOptions) {
      return core::Result<std::shared_ptr<ReleaseFacility>>(
          std::make_shared<ScriptedFacility>(script, clock));
    };
    // The tests keep the same object that the app manages, which lets them read task_passes and
    // exchange make_facility.
    state_ = state;
    app_->manage(state);
  }
  // Stops the runtime while the app still exists. Members are destroyed in reverse order, so
  // without this app_ would go before runtime_ while the task still refers to it.
  void TearDown() override { runtime_->shutdown(); }

  // Replaces what is left of the old script, including the repeated last answer; the next request
  // sees the new one.
  void script(std::vector<core::Result<std::optional<ReleaseRecord>>> answers) {
    std::lock_guard lock(script_->mutex);
    script_->answers.assign(answers.begin(), answers.end());
  }
  int calls() {
    std::lock_guard lock(script_->mutex);
    return script_->calls;
  }
  bool passes_ended(std::uint64_t n) {
    return eventually([&] { return state_->task_passes.load() >= n; });
  }
  // The next pass of the task, after the wait from the end of the previous one.
  void next_pass() {
    // The count is read before the clock moves. Read afterwards, it could already include the new
    // pass, and the wait would be for one that never comes. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    const auto ended = state_->task_passes.load();
    clock_->advance(kPassInterval);
    ASSERT_TRUE(passes_ended(ended + 1));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& r : events_->records()) names.push_back(r.event);
    return names;
  }
  bool enforced() { return update_in_progress(*app_); }

  // The order of these members matters: runtime_ is built from clock_, which therefore has to be
  // declared first.
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  std::shared_ptr<core::TaskRuntime> runtime_ = std::make_shared<core::TaskRuntime>(clock_);
  std::shared_ptr<shell::RecordingEventSink> events_ = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<ReleaseScript> script_ = std::make_shared<ReleaseScript>();
  std::unique_ptr<shell::AppContext> app_;
  std::shared_ptr<UpdateState> state_;
};

TEST_F(UpdateTaskTest, TheFirstPassRunsAtOnceAndEachNextOneThirtySecondsAfterTheLastEnded) {
  script_->pass_length = 10s;
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));
  EXPECT_EQ(calls(), 1);
  clock_->advance(29s);  // 39 s after the first pass began
  // Real time, not the fake clock: it gives a pass that came too early the chance to show itself
  // before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls(), 1);
  clock_->advance(1s);
  ASSERT_TRUE(passes_ended(2));
  std::lock_guard lock(script_->mutex);
  // The first pass runs from 0 to 10 s and the second begins 30 s later, at 40 s. An interval
  // measured between starts would give 30,000 here.
  EXPECT_EQ(script_->began_ms[1] - script_->began_ms[0], 40'000);
}

TEST_F(UpdateTaskTest, AnUrgentReleaseIsEnforcedOnceAndReleasedByAPassThatFindsNone) {
  script({std::optional<ReleaseRecord>(release_of("0.1.9", "urgent"))});
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"updater://checked", "updater://required"}));
  // The event of the pass is sent before the release is enforced, so it still says false; the
  // second pass reports true.
  EXPECT_EQ(events_->named("updater://checked")[0].payload["enforced"], false);
  EXPECT_EQ(events_->named("updater://required")[0].payload["version"], "0.1.9");
  EXPECT_TRUE(enforced());
  auto status = get_update_status(*state_);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["enforced"], true);
  EXPECT_EQ((*status)["pending"]["enforcement"], "urgent");

  events_->clear();
  next_pass();
  // The same release found again sends no second "required".
  EXPECT_EQ(event_names(), (std::vector<std::string>{"updater://checked"}));
  EXPECT_EQ(events_->named("updater://checked")[0].payload["enforced"], true);

  script({std::optional<ReleaseRecord>()});
  events_->clear();
  next_pass();
  // When a release is withdrawn, the enforcement has already ended by the time "checked" is sent,
  // the reverse of the enforcing pass. The expected list holds "released" twice.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"updater://checked", "updater://released", "updater://released"}));
  EXPECT_EQ(events_->named("updater://checked")[0].payload["enforced"], false);
  EXPECT_FALSE(enforced());
}

TEST_F(UpdateTaskTest, ARestartReleaseIsRequiredOnlyWhenTheFirstSuccessfulPassFindsIt) {
  // Found later while running: a notice, once.
  script({std::optional<ReleaseRecord>(), std::optional<ReleaseRecord>(release_of("0.1.9", "restart"))});
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));
  next_pass();
  next_pass();
  EXPECT_EQ(events_->named("updater://notice").size(), 1u);
  EXPECT_TRUE(events_->named("updater://required").empty());
  EXPECT_FALSE(enforced());
}

TEST_F(UpdateTaskTest, ARestartReleaseFoundAtStartStaysRequiredAfterAFailedPass) {
  // The failure is used up by the first pass; the restart release then answers every later one
  // until the script is replaced.
  script({core::fail("update_check_failed"), std::optional<ReleaseRecord>(release_of("0.1.9", "restart"))});
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));  // a failed pass does not count as the start's pass
  EXPECT_FALSE(enforced());
  next_pass();
  EXPECT_TRUE(enforced());
  EXPECT_EQ(events_->named("updater://required").size(), 1u);
  // The latch holds the restart release on later passes, and a failed pass keeps the required state.
  next_pass();
  EXPECT_TRUE(enforced());
  script({core::fail("update_check_failed")});
  next_pass();
  EXPECT_TRUE(enforced());
  // The failed pass still sends its event, marked as not checked, although the enforcement
  // remains.
  EXPECT_EQ(events_->named("updater://checked").back().payload["checked"], false);
  // An optional release ends it.
  script({std::optional<ReleaseRecord>(release_of("0.1.9", "optional"))});
  next_pass();
  EXPECT_FALSE(enforced());
}

TEST_F(UpdateTaskTest, NoticesComeOncePerVersionAndAgainAfterTheReleaseWasWithdrawn) {
  script({std::optional<ReleaseRecord>(release_of("0.1.9", "optional"))});
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));
  next_pass();
  script({std::optional<ReleaseRecord>(release_of("0.1.10", "optional"))});
  next_pass();
  next_pass();
  script({std::optional<ReleaseRecord>()});
  next_pass();
  script({std::optional<ReleaseRecord>(release_of("0.1.10", "optional"))});
  next_pass();
  std::vector<std::string> versions;
  for (const auto& r : events_->named("updater://notice")) versions.push_back(r.payload["version"]);
  // Six passes give three notices: 0.1.9, silence, 0.1.10, silence, no release, and 0.1.10 again
  // because the empty pass made the version new once more.
  EXPECT_EQ(versions, (std::vector<std::string>{"0.1.9", "0.1.10", "0.1.10"}));
  EXPECT_FALSE(enforced());
}

TEST_F(UpdateTaskTest, AnUrgentReleaseWaitsWhileEachKindOfWorkRuns) {
  core::log::LogCapture logs;
  // Called before the states below are managed, so the probes must look them up when asked and not
  // at installation.
  install_update_probes(*app_);
  auto capture = std::make_shared<capture::CaptureState>();
  auto voice = std::make_shared<voice::VoiceInputState>();
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char pattern[] = "/tmp/tavolet-updater-ai-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  auto quick = ai::init_quick_ai_state(folder / "launcher.sqlite3", clock_);
  ASSERT_TRUE(quick);
  app_->manage(capture);
  app_->manage(voice);
  app_->manage(*quick);
  auto conversion = std::make_shared<conversion::ConversionState>(folder, conversion::ConversionDesktop{});
  app_->manage(conversion);
  auto meeting =
      meeting::open_meeting_recording_state(folder / "launcher.sqlite3", folder / "recordings", clock_);
  ASSERT_TRUE(meeting) << meeting.error().text();
  app_->manage(*meeting);
  auto& recordings = **meeting;

  // One kind of work: set(true) starts it, set(false) ends it, and code is the answer expected
  // from find_active_work meanwhile.
  struct Work {
    const char* what;
    std::function<void(bool)> set;
    std::string code;
  };
  // Lives outside the lambda so that the session id from the start of the request is still there
  // to finish it.
  std::optional<ai::BegunQuickAiRequest> request;
  // The order is used twice below: the first entry has to be the one that wins when all run, and
  // index 4 has to be the dictation.
  const Work works[] = {
      {"conversion", [&](bool on) { (*conversion->job->lock())->busy = on; }, "update_conversion_active"},
      {"capture", [&](bool on) { capture->tearing_down.store(on); }, "update_capture_active"},
      {"recording",
       [&](bool on) {
         auto session = recordings.session.lock();
         (*session)->current_session_id = on ? std::optional<std::uint64_t>(3) : std::nullopt;
       },
       "update_recording_active"},
      {"transcription",
       [&](bool on) {
         // A transcription blocks with the same code as a recording, even when no recording
         // session is open.
         if (on)
           ASSERT_TRUE(meeting::reserve_transcription_runtime(recordings.transcription_runtime, "m-1"));
         else
           (*recordings.transcription_runtime.slot.lock())->reset();
       },
       "update_recording_active"},
      {"dictation",
       [&](bool on) {
         auto guard = voice->session.lock();
         if (on)
           **guard = voice::VoiceSession{.target = {},
                                         .pending_target = {},
                                         .error_code = std::nullopt,
                                         .session_id = 7,
                                         .generation = 1,
                                         .stop_requested = false,
                                         .phase = voice::VoicePhase::recording};
         else
           (*guard)->reset();
       },
       "update_voice_active"},
      {"quick AI",
       [&](bool on) {
         if (on)
           request = *ai::begin_quick_ai_request(**quick);
         else
           ai::finish_quick_ai_request(**quick, request->session_id);
       },
       "update_ai_active"},
  };
  // Each kind is ended before the next begins, so a code can only come from the kind under test.
  for (const auto& work : works) {
    work.set(true);
    EXPECT_EQ(find_active_work(*app_), work.code) << work.what;
    work.set(false);
  }
  // All at once: the first in order decides.
  for (const auto& work : works) work.set(true);
  EXPECT_EQ(find_active_work(*app_), "update_conversion_active");
  for (const auto& work : works) work.set(false);
  EXPECT_EQ(find_active_work(*app_), std::nullopt);

  script({std::optional<ReleaseRecord>(release_of("0.1.9", "urgent"))});
  // Only the dictation is running now. Two passes find the urgent release and put it off, and the
  // first pass after its end enforces it without a new answer in the script.
  works[4].set(true);
  start_update_task(*app_);
  ASSERT_TRUE(passes_ended(1));
  next_pass();
  EXPECT_FALSE(enforced());
  EXPECT_TRUE(logs.contains(core::log::Level::info, "tavolet_lib::updater",
                            "target:updater;action:enforce;status:deferred_active_work"));
  works[4].set(false);
  next_pass();
  EXPECT_TRUE(enforced());
  // The error_code form keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST_F(UpdateTaskTest, APassDuringAPassIsBusyAndAFailingRequestEndsThePass) {
  // While one pass waits for its answer, a second one is refused and the status shows the check running.
  std::promise<void> entered, leave;
  // A shared future can be copied into the facility, whereas a plain one could only be moved.
  auto left = leave.get_future().share();
  state_->environment.make_facility =
      [&](ReleaseFacilityOptions) -> core::Result<std::shared_ptr<ReleaseFacility>> {
    struct Held final : ReleaseFacility {
      std::promise<void>* entered;
      std::shared_future<void> left;
      core::Result<std::optional<ReleaseRecord>> check() override {
        // A promise can be fulfilled once only, so this facility serves a single request; the test
        // swaps it out before the next pass.
        entered->set_value();
        left.wait();
        // An exception from the request has to come out of the pass as "update_check_failed" and
        // must not leave the pass marked as running.
        throw std::runtime_error("the request broke");
      }
    };
    auto held = std::make_shared<Held>();
    held->entered = &entered;
    held->left = left;
    return std::shared_ptr<ReleaseFacility>(held);
  };
  auto first = runtime_->spawn_blocking([&] { return run_update_check(*app_, true); });
  // Waits until the first pass is inside its request; without this the second call could come
  // first and start a pass of its own.
  entered.get_future().wait();
  auto status = get_update_status(*state_);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["checked"], false);
  EXPECT_TRUE((*status)["pending"].is_null());
  // The second pass is refused at once and not queued. If it waited, the test would hang, because
  // the first is let go only on the next line.
  EXPECT_EQ(run_update_check(*app_, true).error().text(), "update_busy");
  leave.set_value();
  auto answer = first.wait();
  ASSERT_TRUE(answer);
  // The outer result says that the runtime ran the job, the inner one is the answer of the pass.
  EXPECT_EQ(answer->error().text(), "update_check_failed");
  EXPECT_EQ(events_->named("updater://checked").back().payload["checked"], false);
  // The pass is over: a new one may run.
  script({std::optional<ReleaseRecord>()});
  // The factory above refers to local variables of this test, so it is replaced before another
  // pass can use it.
  state_->environment.make_facility = [script = script_, clock = clock_](ReleaseFacilityOptions) {
    return core::Result<std::shared_ptr<ReleaseFacility>>(std::make_shared<ScriptedFacility>(script, clock));
  };
  EXPECT_TRUE(run_update_check(*app_, true));
}

TEST(UpdateStateTest, AnUnconfiguredOrBrokenStateAnswersItsCodes) {
  shell::AppServices services;
  // Only an event sink is supplied; the app has no runtime, clock or platform, which the calls
  // below have to do without.
  services.events = std::make_shared<shell::RecordingEventSink>();
  shell::AppContext app(services);
  // With no UpdateState managed at all, nothing is in progress.
  EXPECT_FALSE(update_in_progress(app));
  auto state = std::make_shared<UpdateState>();
  state->environment.running_version = "0.2.18";
  app.manage(state);
  EXPECT_EQ(run_update_check(app, true).error().text(), "update_not_configured");
  EXPECT_EQ(
      get_update_status(*state)->dump(),
      R"({"available":false,"checked":false,"currentVersion":"0.2.18","pending":null,"enforced":false})");
  start_update_task(app);  // no runtime is even asked for
  state->runtime.poison_for_test();
  // A state that cannot be locked counts as an update in progress, while the status call reports
  // the failure by its code.
  EXPECT_TRUE(update_in_progress(app));
  EXPECT_EQ(get_update_status(*state).error().text(), "update_state_lock_failed");

  core::log::LogCapture logs;
  EXPECT_EQ(authorize_update_caller("pet").error().text(), "settings_window_required");
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::updater",
                            "target:updater;action:authorize;status:denied"));
  EXPECT_TRUE(authorize_update_caller("launcher"));
}

}  // namespace
}  // namespace tavolet::updater

namespace tavolet::updater {
namespace {

TEST_F(UpdateTaskTest, TheCommandsAnswerTheWorkbenchAloneAndACheckFromThePetRunsNoPass) {
  core::log::LogCapture logs;
  shell::CommandRegistry registry;
  ASSERT_TRUE(register_updater_commands(registry));
  // Calls a registered command as the given window would; the label is what the authorization
  // decides on.
  auto call = [&](const char* command, const char* label) {
    shell::Invocation invocation;
    invocation.command = command;
    invocation.window_label = label;
    return (*registry.find(command))(*app_, invocation);
  };
  for (const char* command : {"get_update_status", "check_for_update"}) {
    auto refused = call(command, "pet");
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "settings_window_required") << command;
  }
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::updater",
                            "target:updater;action:authorize;status:denied"));
  // Refused calls must not reach the release request, so the script has not been asked yet.
  EXPECT_EQ(calls(), 0);

  script({std::optional<ReleaseRecord>(release_of("0.1.9", "optional"))});
  auto offer = call("check_for_update", "launcher");
  ASSERT_TRUE(offer);
  // The size is null because this release, below 0.2.0, has no layered manifest to take it from.
  EXPECT_EQ(*offer, (json{{"downloadBytes", nullptr},
                          {"version", "0.1.9"},
                          {"notes", "notes of 0.1.9"},
                          {"enforcement", "optional"}}));
  EXPECT_EQ(calls(), 1);
  // The event of the pass came before the answer.
  EXPECT_EQ(events_->named("updater://checked").back().payload["pending"]["version"], "0.1.9");
  auto status = call("get_update_status", "launcher");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["pending"]["version"], "0.1.9");
  EXPECT_EQ((*status)["checked"], true);
}

}  // namespace
}  // namespace tavolet::updater

// The worker host against a scripted worker: verification, the request, answer lines, cancel, the deadline
// and the end of every process the worker started.
#include <signal.h>

#include "conversion/converter_worker.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"
#include "platform/fake/fake_child_process.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

struct WorkerRun {
  StateFixture f;
  Recorder recorder;
  fs::path source;
  WorkerRun() {
    install_scripted_core(f.state.root);
    source = f.dir.path() / "speech.wav";
    write_bytes(source, "RIFF");
  }
  // A run of the whole job: start, wait for the end, answer the last status.
  json run(const std::string& target) {
    auto started = start_file_conversion(f.state, Paths{source}, target, true, recorder.channel());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    EXPECT_TRUE(wait_idle(*f.state.job));
    return (*f.state.job->lock())->last_status;
  }
  bool worker_running() {
    auto guard = f.state.job->lock();
    return guard && (*guard)->worker_input != nullptr;
  }
};

TEST(ConverterWorker, ForwardsEveryLineAndEndsAtTheEndOfItsOutput) {
  struct Case {
    std::string target;
    std::vector<std::string> kinds;  // after "starting"
    std::string error;               // of the final "error" status, if any
  };
  const std::vector<Case> cases = {
      {"complete", {"complete"}, ""},
      {"progress_exit", {"progress", "error"}, "conversion_worker_failed"},
      {"complete_then_progress", {"complete", "progress"}, ""},
      {"error_line", {"error"}, "conversion_engine_failed"},
      {"empty_line", {"error"}, "conversion_response_invalid"},
      {"line_exact", {"complete"}, ""},
      {"line_over", {"error"}, "conversion_response_invalid"},
  };
  for (const auto& c : cases) {
    WorkerRun run;
    const json last = run.run(c.target);
    auto kinds = run.recorder.kinds();
    ASSERT_FALSE(kinds.empty()) << c.target;
    EXPECT_EQ(kinds.front(), "starting") << c.target;
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 1, kinds.end()), c.kinds) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(last["code"], c.error) << c.target;
    }
    EXPECT_EQ(last.value("kind", ""), c.kinds.back()) << c.target;
  }
}

TEST(ConverterWorker, SendsTheRequestWithItsMembersInOrder) {
  WorkerRun run;
  const json last = run.run("echo");
  const std::string expected = worker_request_line(run.f.state.root, Paths{run.source}, "echo");
  EXPECT_EQ(last["request"].dump() + "\n", expected);
  EXPECT_EQ(expected.substr(0, 21), "{\"command\":\"convert\",");
  const std::string inspect = worker_request_line(run.f.state.root, Paths{run.source}, "__inspect");
  const json parsed = json::parse(inspect);
  EXPECT_EQ(parsed["command"], "inspect");
  EXPECT_EQ(parsed["target"], "__inspect");
  EXPECT_EQ(parsed["dataDirectory"], (run.f.state.root / "worker-data").string());
}

TEST(ConverterWorker, ACoreFileThatDiffersFromTheCatalogueStartsNothing) {
  WorkerRun run;
  auto counting = std::make_shared<platform::fake::FakeChildLauncher>(platform::posix_child_launcher());
  ConversionState state = run.f.state;
  state.desktop.launcher = counting;
  write_bytes(state.root / kWorkerPath, std::string(kScriptedWorker) + "\n");
  auto claim = claim_conversion_job(*state.job);
  ASSERT_TRUE(claim.has_value());
  auto outcome = run_converter_worker(state, *state.job, Paths{run.source}, "complete", run.recorder.channel());
  EXPECT_EQ(outcome.error().text(), "update_content_hash_mismatch");
  EXPECT_TRUE(counting->failures().calls().empty());
}

TEST(ConverterWorker, StartAndConfinementFailuresAnswerWorkerStartFailed) {
  for (const std::string step : {"launch", "confine"}) {
    WorkerRun run;
    auto launcher = std::make_shared<platform::fake::FakeChildLauncher>(platform::posix_child_launcher());
    launcher->failures().fail(step, "child_" + step + "_failed");
    ConversionState state = run.f.state;
    state.desktop.launcher = launcher;
    auto claim = claim_conversion_job(*state.job);
    ASSERT_TRUE(claim.has_value());
    auto outcome = run_converter_worker(state, *state.job, Paths{run.source}, "complete", run.recorder.channel());
    EXPECT_EQ(outcome.error().text(), "conversion_worker_start_failed") << step;
  }
}

TEST(ConverterWorker, AWorkerThatExitsBeforeReadingALongRequestLeavesTheProgramAlive) {
  WorkerRun run;
  write_bytes(run.f.state.root / "worker-data" / "exit-early", "");
  // A request far beyond a pipe's buffer: the write fails (no SIGPIPE ends the program) and never hangs.
  Paths many(100, run.f.dir.path() / std::string(250, 'p') / std::string(250, 'q') / std::string(250, 'r'));
  auto claim = claim_conversion_job(*run.f.state.job);
  ASSERT_TRUE(claim.has_value());
  auto outcome = run_converter_worker(run.f.state, *run.f.state.job, many, "complete", run.recorder.channel());
  EXPECT_EQ(outcome.error().text(), "conversion_worker_start_failed");
  EXPECT_GT(worker_request_line(run.f.state.root, many, "complete").size(), 65'536u);
  // The cancel line to the ended worker fails quietly as well.
  EXPECT_TRUE(cancel_conversion_job(*run.f.state.job).has_value());
}

TEST(ConverterWorker, ACancelTheWorkerObeysEndsTheRunAsCancelled) {
  WorkerRun run;
  ASSERT_TRUE(start_file_conversion(run.f.state, Paths{run.source}, "obey_cancel", true, run.recorder.channel()));
  for (int i = 0; i < 2000 && !run.worker_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(run.worker_running());
  ASSERT_TRUE(cancel_conversion_job(*run.f.state.job));
  ASSERT_TRUE(wait_idle(*run.f.state.job));
  EXPECT_EQ((*run.f.state.job->lock())->last_status["code"], "conversion_cancelled");
}

TEST(ConverterWorker, AWorkerThatIgnoresTheCancelIsEndedAfterTwoSeconds) {
  WorkerRun run;
  ASSERT_TRUE(start_file_conversion(run.f.state, Paths{run.source}, "ignore_cancel", true, run.recorder.channel()));
  for (int i = 0; i < 2000 && !run.worker_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cancel_conversion_job(*run.f.state.job));
  // Two seconds on the fake clock are not enough; a little more ends it.
  for (int i = 0; i < 19; ++i) {
    run.f.clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(is_conversion_busy(*run.f.state.job));
  for (int i = 0; i < 200 && is_conversion_busy(*run.f.state.job); ++i) {
    run.f.clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(wait_idle(*run.f.state.job));
  EXPECT_EQ((*run.f.state.job->lock())->last_status["code"], "conversion_cancelled");
}

TEST(ConverterWorker, AWorkerPastTheDeadlineIsEndedAndTheRunFails) {
  WorkerRun run;
  ASSERT_TRUE(start_file_conversion(run.f.state, Paths{run.source}, "ignore_cancel", true, run.recorder.channel()));
  for (int i = 0; i < 2000 && !run.worker_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 400 && is_conversion_busy(*run.f.state.job); ++i) {
    run.f.clock->advance(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(wait_idle(*run.f.state.job));
  EXPECT_EQ((*run.f.state.job->lock())->last_status["code"], "conversion_worker_failed");
}

TEST(ConverterWorker, ACompletedRunWithTheFlagRaisedStillReportsCancelled) {
  WorkerRun run;
  auto claim = claim_conversion_job(*run.f.state.job);
  ASSERT_TRUE(claim.has_value());
  claim->cancel->store(true);
  auto outcome = run_converter_worker(run.f.state, *run.f.state.job, Paths{run.source}, "complete",
                                      run.recorder.channel());
  EXPECT_EQ(outcome.error().text(), "conversion_cancelled");
  EXPECT_EQ(run.recorder.kinds(), (std::vector<std::string>{"complete"}));
}

TEST(ConverterWorker, AChildTheWorkerLeftRunningEndsWithIt) {
  WorkerRun run;
  run.run("child");
  const std::string pid_text = read_bytes(run.f.state.root / "worker-data" / "child.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tavolet::conversion

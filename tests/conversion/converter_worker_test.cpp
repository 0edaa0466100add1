// The worker host against a scripted worker: verification, the request, answer lines, cancel, the deadline
// and the end of every process the worker started.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

#include "conversion/converter_worker.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"
#include "platform/fake/fake_child_process.h"
#include "support/loopback_listener.h"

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
  struct Case {
    std::string step;
    std::string code;    // the launcher's
    std::string answer;  // the run's
  };
  for (const auto& c : {Case{"launch", "child_launch_failed", "conversion_worker_start_failed"},
                        Case{"confine", "child_confine_failed", "conversion_worker_start_failed"},
                        Case{"launch", "child_sandbox_unavailable", "conversion_sandbox_unavailable"}}) {
    WorkerRun run;
    auto launcher = std::make_shared<platform::fake::FakeChildLauncher>(platform::posix_child_launcher());
    launcher->failures().fail(c.step, c.code);
    ConversionState state = run.f.state;
    state.desktop.launcher = launcher;
    auto claim = claim_conversion_job(*state.job);
    ASSERT_TRUE(claim.has_value());
    auto outcome = run_converter_worker(state, *state.job, Paths{run.source}, "complete", run.recorder.channel());
    EXPECT_EQ(outcome.error().text(), c.answer) << c.code;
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

// Processes of this machine whose command line is exactly these words.
bool running(const std::vector<std::string>& words) {
  std::string wanted;
  for (const auto& word : words) wanted += word + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_bytes(entry.path() / "stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) continue;
    if (read_bytes(entry.path() / "cmdline") == wanted) return true;
  }
  return false;
}

bool gone_soon(const std::vector<std::string>& words) {
  for (int i = 0; i < 500; ++i) {
    if (!running(words)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Everything the worker does stays in its sandbox: what it starts ends with the run (also a process that left
// for a session of its own), it reaches no address, reads nothing of the user's but its own source (not even
// through a folder the program holds open), cannot make its read-only source writable, and writes no file
// past the size bound nor holds more memory than its bound; the work folder goes with the run.
TEST(ConverterWorker, TheWorkerIsConfinedToItsSandbox) {
  const std::string marker = std::to_string(::getpid());
  // A folder descriptor left open across exec, as a library of the program may leave one.
  test_support::TempDir held_folder;
  write_bytes(held_folder.path() / "secret.txt", "private");
  const int opened = ::open(held_folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(opened, 0);
  // Above the numbers the launcher gives the child's own descriptors.
  const int held = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(held, 100);
  struct Case {
    std::string target;
    std::string name;  // of the source
    std::function<void(WorkerRun&, const json& last)> check;
  };
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::vector<Case> cases = {
      {"child", marker + ".wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_EQ(last["started"], true);
         EXPECT_TRUE(gone_soon({"sleep", "299." + marker}));
       }},
      {"setsid_child", marker + ".wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_EQ(last["started"], true);
         EXPECT_TRUE(gone_soon({"sleep", "298." + marker}));
       }},
      {"connect", std::to_string(listener.port()) + ".wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_EQ(last["connected"], false);
         EXPECT_FALSE(listener.reached());
       }},
      {"read_around", "speech.wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_EQ(last["beside"], false);
         EXPECT_EQ(last["home"], false);
         EXPECT_EQ(last["source"], true);
       }},
      {"remount", "speech.wav",
       [&](WorkerRun& run, const json&) { EXPECT_EQ(read_bytes(run.source), "RIFF"); }},
      {"descriptor", std::to_string(held) + ".wav",
       [&](WorkerRun&, const json& last) { EXPECT_EQ(last["through"], false); }},
      {"write_big", "speech.wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_NE(last["status"], 0);
         EXPECT_EQ(last["size"], 1 << 20);
       }},
      {"allocate", "speech.wav",
       [&](WorkerRun&, const json& last) {
         EXPECT_EQ(last["small"], true);
         EXPECT_EQ(last["large"], false);
       }},
  };
  for (const auto& c : cases) {
    WorkerRun run;
    run.f.state.worker_bounds.file_bytes = 1 << 20;
    run.f.state.worker_bounds.data_bytes = 64 << 20;
    run.source = run.f.dir.path() / "inbox" / c.name;
    write_bytes(run.source, "RIFF");
    write_bytes(run.f.dir.path() / "inbox" / "secret.txt", "private");
    const json last = run.run(c.target);
    EXPECT_EQ(last.value("kind", ""), "complete") << c.target << " " << last.dump();
    c.check(run, last);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(run.f.state.work_root)) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << c.target << ": the work folder stays";
    std::vector<std::string> inbox;
    for (const auto& entry : fs::directory_iterator(run.f.dir.path() / "inbox")) inbox.push_back(entry.path().filename());
    EXPECT_EQ(inbox.size(), 2u) << c.target << ": something was written beside the source";
  }
  ::close(held);
}

TEST(ConverterWorker, WithoutItsSandboxTheWorkerNeverRuns) {
  WorkerRun run;
  run.f.state.desktop.launcher = std::make_shared<LogFolderLauncher>(
      platform::posix_child_launcher(run.f.dir.path() / "no-bubblewrap"), run.f.state.root / "log");
  const json last = run.run("mark");
  EXPECT_EQ(last["code"], "conversion_sandbox_unavailable");
  EXPECT_FALSE(fs::exists(run.f.state.root / "log" / "ran"));
  // The same worker with its sandbox does run: the marker above is a real one.
  WorkerRun sandboxed;
  EXPECT_EQ(sandboxed.run("mark")["kind"], "complete");
  EXPECT_TRUE(fs::exists(sandboxed.f.state.root / "log" / "ran"));
}

// A folder on another file system than the program's data folder: a tmpfs, as a USB stick or a share is.
struct OtherFileSystemFolder {
  fs::path path;
  OtherFileSystemFolder() {
    std::string pattern = "/dev/shm/tavolet-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~OtherFileSystemFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The worker's outputs are files of its work folder; the host names them beside the source, once, whichever
// lines name them, and takes nothing else: not a link the worker planted, not a path outside the folder. A
// source on another file system gets a copy, and nothing half written stays beside it.
TEST(ConverterWorker, OutputsMoveFromTheWorkFolderToFreeNamesBesideTheSource) {
  OtherFileSystemFolder other;
  ASSERT_FALSE(other.path.empty());
  for (const bool elsewhere : {false, true}) {
    WorkerRun run;
    const fs::path folder = elsewhere ? other.path : run.f.dir.path();
    if (elsewhere) {
      ASSERT_NE(device_of(folder), device_of(run.f.dir.path()));
      run.source = folder / "speech.wav";
      write_bytes(run.source, "RIFF");
    }
    write_bytes(folder / "result.txt", "already there");
    const json last = run.run("outputs");
    ASSERT_EQ(last.value("kind", ""), "complete") << last.dump();
    const json& entry = last["files"][0];
    const std::string placed = (folder / "result (2).txt").string();
    EXPECT_EQ(entry["outputs"], json::array({placed})) << elsewhere;
    EXPECT_EQ(entry["state"], "failed");
    EXPECT_EQ(entry["errorCode"], "conversion_output_unwritable");
    EXPECT_EQ(read_bytes(placed), "made") << elsewhere;
    EXPECT_EQ(read_bytes(folder / "result.txt"), "already there");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path() != run.source && e.path().filename() != "managed-tools" && e.path().filename() != "conversion-work")
        beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"result (2).txt", "result.txt"})) << elsewhere;
    EXPECT_TRUE(fs::is_empty(run.f.state.work_root)) << elsewhere;
    const auto messages = run.recorder.messages();
    const auto progress =
        std::find_if(messages.begin(), messages.end(), [](const json& m) { return m["kind"] == "progress"; });
    ASSERT_NE(progress, messages.end());
    EXPECT_EQ((*progress)["files"][0]["outputs"], json::array({placed}));
    fs::remove(folder / "result.txt");
    fs::remove(placed);
  }
}

// A run killed with the program leaves its work folder, its record and perhaps a copy half written beside a
// source; the next program removes them, and never the folders of its own runs nor anything else.
TEST(ConverterWorker, TheNextStartSweepsAKilledRunsWorkFolder) {
  StateFixture f;
  const fs::path work = f.state.work_root;
  write_bytes(work / "0123456789abcdef-1" / "1" / "unpacked" / "a.txt", "from the archive");
  // Copies it had begun beside sources; of what its lines name only those are removed.
  const fs::path sources = f.dir.path() / "sources";
  write_bytes(sources / ".0123456789abcdef-1-1.partial", "half a copy");
  write_bytes(sources / ".0123456789abcdef-2-1.partial", "another run's");
  write_bytes(sources / "report.docx", "the person's");
  auto line = [](const fs::path& path) { return json(path.string()).dump() + "\n"; };
  write_bytes(work / "0123456789abcdef-1.run", "0123456789abcdef-1\n" + line(sources / ".0123456789abcdef-1-1.partial") +
                                                   line(sources / ".0123456789abcdef-2-1.partial") +
                                                   line(sources / "report.docx") + "not a line of ours\n");
  write_bytes(work / (f.state.run_mark + "-7") / "busy.txt", "a run of this program");
  write_bytes(work / (f.state.run_mark + "-7.run"), f.state.run_mark + "-7");
  write_bytes(work / "fedcba9876543210-2.run", "../../outside");
  write_bytes(f.dir.path() / "outside" / "keep.txt", "not ours");
  sweep_conversion_work(work, f.state.run_mark);
  EXPECT_FALSE(fs::exists(work / "0123456789abcdef-1"));
  EXPECT_FALSE(fs::exists(work / "0123456789abcdef-1.run"));
  EXPECT_FALSE(fs::exists(sources / ".0123456789abcdef-1-1.partial"));
  EXPECT_TRUE(fs::exists(sources / ".0123456789abcdef-2-1.partial"));
  EXPECT_TRUE(fs::exists(sources / "report.docx"));
  EXPECT_TRUE(fs::exists(work / (f.state.run_mark + "-7") / "busy.txt"));
  EXPECT_TRUE(fs::exists(f.dir.path() / "outside" / "keep.txt"));
}

// A run that takes more of its disk than it may (an archive bomb unpacking file after file, each within the
// file bound) is ended, answers that its output could not be written, and leaves nothing; the same files
// within the bound convert.
TEST(ConverterWorker, ARunThatTakesMoreOfItsDiskThanItMayIsEnded) {
  // The worker takes 256 MiB.
  for (const std::uint64_t allowance : {std::uint64_t{32} << 20, std::uint64_t{1} << 30}) {
    WorkerRun run;
    run.f.state.desktop.clock = core::system_clock_ptr();
    run.f.state.worker_disk_bytes = allowance;
    const json last = run.run("fill");
    if (allowance < (std::uint64_t{256} << 20)) {
      EXPECT_EQ(last["code"], "conversion_output_unwritable") << last.dump();
    } else {
      EXPECT_EQ(last["kind"], "complete") << last.dump();
    }
    EXPECT_TRUE(fs::is_empty(run.f.state.work_root)) << allowance;
  }
}

// Starts forty processes at once in a sandbox bound to sixteen, as an ordinary user (root's processes are
// exempt from the kernel's bound): exits 0 when a start was refused, another code otherwise.
[[noreturn]] void start_forty_in_a_sandbox_of_sixteen() {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0))
    ::_exit(3);
  platform::ChildLaunch launch;
  launch.program = "/bin/sh";
  // The subshell's status says whether a start was refused.
  launch.arguments = {"-c", "( i=0; while [ $i -lt 40 ]; do sleep 30 & i=$((i+1)); done ) 2>/dev/null; "
                            "echo \"status=$?\""};
  launch.sandbox.bounds.processes = 16;
  auto child = platform::posix_child_launcher()->launch(launch);
  if (!child) ::_exit(4);
  auto output = (*child)->take_output();
  std::string said;
  std::array<char, 256> buffer;
  for (auto n = output->read(buffer); n && *n > 0; n = output->read(buffer)) said.append(buffer.data(), *n);
  (*child)->end_group();
  (*child)->wait();
  ::_exit(said == "status=2\n" ? 0 : said == "status=0\n" ? 5 : 6);
}

// The sandbox holds at most its process bound at once, as people run the program.
TEST(ConverterWorker, TheSandboxHoldsNoMoreProcessesThanItsBound) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(start_forty_in_a_sandbox_of_sixteen(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// A program killed in the middle of a run (an archive half unpacked in the work folder) takes the worker and
// everything it started with it and leaves the folder and its record, nothing beside the source; the next
// start removes them.
TEST(ConverterWorker, ARunKilledWithTheProgramIsSweptAtTheNextStart) {
  const std::string marker = std::to_string(::getpid());
  WorkerRun run;
  run.source = run.f.dir.path() / "inbox" / (marker + ".zip");
  write_bytes(run.source, "PK");
  const fs::path holding = run.f.state.root / "log" / "holding";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // Forked, not run again from the start: the killed program must have the same folders as this one.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto started = start_file_conversion(run.f.state, Paths{run.source}, "hold", true, run.recorder.channel());
        for (int i = 0; started && i < 6000 && !fs::exists(holding); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(holding)) ::kill(::getpid(), SIGKILL);
        ::_exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  GTEST_FLAG_SET(death_test_style, style);
  EXPECT_TRUE(gone_soon({"sleep", "297." + marker}));
  const fs::path work = run.f.state.work_root;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], left[0] + ".run");
  EXPECT_EQ(read_bytes(work / left[0] / "1" / "unpacked" / "a.txt"), "from the archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(run.source.parent_path()), fs::directory_iterator()), 1);

  ConversionState next{run.f.dir.path(), run.f.state.desktop};
  sweep_conversion_work(next.work_root, next.run_mark);
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace tavolet::conversion

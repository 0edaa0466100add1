// The local OCR worker: one request at a time, preparations refused while another is active, the engine
// unloaded 90 s after the last recognition and not before, and the status settled even when the one who
// asked for an installation no longer waits for it.
#include <gtest/gtest.h>

#include "core/log.h"
#include "ocr/local_ocr/engine.h"
#include "ocr/local_ocr_fixture.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScriptedOcr;

OcrRecognizeRequest recognition(RecognitionReply reply, std::shared_ptr<OcrCancelToken> token,
                                std::uint64_t number) {
  return {std::move(reply), std::make_shared<core::RgbaImage>(core::RgbaImage{1, 1, {0, 0, 0, 255}}),
          std::move(token), number};
}

TEST(LocalOcrWorker, StartsMissingWithTheManifestTotal) {
  ScriptedOcr ocr;
  const auto status = ocr.status();
  EXPECT_EQ(status.phase, LocalOcrPhase::missing);
  EXPECT_EQ(status.download_bytes, 60u);
  EXPECT_EQ(status.model_id, "paddle-v5-mobile-20261007");
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(ocr_download_bytes(release_ocr_model_set("https://makers.example")), 21'509'645u);
}

TEST(LocalOcrWorker, ASecondPreparationIsBusyWhileTheFirstRuns) {
  ScriptedOcr ocr;
  ocr.script->hold = true;
  {
    auto guard = ocr.state->status()->lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(queue_local_ocr_prepare(*ocr.state, **guard, false, std::nullopt));
    EXPECT_EQ((*guard)->phase, LocalOcrPhase::verifying);
    const auto second = queue_local_ocr_prepare(*ocr.state, **guard, false, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "local_ocr_busy");
  }
  ASSERT_TRUE(eventually([&] { return ocr.status().phase == LocalOcrPhase::downloading; }));
  EXPECT_EQ(ocr.status().downloaded_bytes, 100u);
  ocr.script->release();
  ASSERT_TRUE(eventually([&] { return ocr.status().phase == LocalOcrPhase::ready; }));
  EXPECT_TRUE(ocr.status().installed);
  EXPECT_TRUE(ocr.status().idle());
  EXPECT_EQ(ocr.script->count(&testing::BackendScript::prepares), 1);
}

TEST(LocalOcrWorker, AFailedBackgroundPreparationRecordsItsCode) {
  ScriptedOcr ocr;
  ocr.script->prepare_outcome = core::fail("local_ocr_download_failed");
  {
    auto guard = ocr.state->status()->lock();
    ASSERT_TRUE(queue_local_ocr_prepare(*ocr.state, **guard, false, std::nullopt));
  }
  ASSERT_TRUE(eventually([&] { return ocr.status().phase == LocalOcrPhase::failed; }));
  EXPECT_EQ(ocr.status().failure_reason, "local_ocr_download_failed");
  EXPECT_FALSE(ocr.status().installed);
  EXPECT_TRUE(ocr.status().idle());
}

TEST(LocalOcrWorker, AnInstallationWhoseWaiterIsGoneIsSettledByTheWorker) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "succeeded" : "failed");
    ScriptedOcr ocr;
    ocr.script->hold = true;
    if (!succeeds) ocr.script->prepare_outcome = core::fail("local_ocr_hash_mismatch");
    {
      auto [reply, answer] = core::make_one_shot<core::Status>();
      {
        auto guard = ocr.state->status()->lock();
        ASSERT_TRUE(queue_local_ocr_prepare(*ocr.state, **guard, true, std::move(reply)));
      }
      // The command's task ends (its time-out or a cancel) and its side of the channel goes with it.
      EXPECT_FALSE(answer.wait_for(20ms));
    }
    ocr.script->release();
    ASSERT_TRUE(eventually([&] { return ocr.status().idle(); }));
    const auto status = ocr.status();
    EXPECT_EQ(status.phase, succeeds ? LocalOcrPhase::ready : LocalOcrPhase::failed);
    EXPECT_EQ(status.installed, succeeds);
    // The models are not left "busy" until a restart: a later request is accepted.
    auto guard = ocr.state->status()->lock();
    EXPECT_TRUE(queue_local_ocr_prepare(*ocr.state, **guard, false, std::nullopt));
  }
}

TEST(LocalOcrWorker, AnInteractivePreparationLeavesTheOutcomeToItsWaiter) {
  ScriptedOcr ocr;
  auto [reply, answer] = core::make_one_shot<core::Status>();
  {
    auto guard = ocr.state->status()->lock();
    ASSERT_TRUE(queue_local_ocr_prepare(*ocr.state, **guard, true, std::move(reply)));
  }
  ASSERT_TRUE(answer.wait_for(10s).has_value());
  const auto status = ocr.status();
  EXPECT_EQ(status.phase, LocalOcrPhase::verifying);
  EXPECT_TRUE(std::holds_alternative<PreparePending>(status.active_request));
  EXPECT_TRUE(status.auto_prepare_started);
}

TEST(LocalOcrWorker, UnloadsOnceNinetySecondsAfterTheLastRecognition) {
  auto clock = std::make_shared<core::FakeClock>();
  ScriptedOcr ocr(clock);
  std::uint64_t recognised = 0;
  const auto recognise_once = [&] {
    auto [reply, answer] = core::make_one_shot<core::Result<OcrRecognitionView>>();
    ASSERT_TRUE(ocr.state->send(
        recognition(std::move(reply), OcrCancelToken::create(clock->now() + 15s, *clock), 1)));
    ASSERT_TRUE(answer.wait_for(10s).has_value());
    ++recognised;
    // The worker is back in its (bounded) wait before the clock moves: it waits once before each recognition
    // and once after the last. Counting from before the send instead let a slow worker, not yet in the wait
    // before this recognition when the count was read, pass for one back after it: its deadline then came
    // from the clock the test had moved meanwhile, and the unload never came.
    ASSERT_TRUE(eventually([&] { return ocr.state->worker_waits() >= recognised + 1; }));
  };
  const auto unloads = [&] { return ocr.script->count(&testing::BackendScript::unloads); };
  recognise_once();
  clock->advance(60s);
  recognise_once();  // a recognition every 60 s keeps the engine
  clock->advance(60s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(unloads(), 0);
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return unloads() == 1; }));
  clock->advance(600s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(unloads(), 1);  // one unload, and then a wait without a bound
}

TEST(LocalOcrWorker, ARecognitionWhoseRequesterGaveUpClearsOnlyItsOwnRegistration) {
  ScriptedOcr ocr;
  ocr.script->hold = true;
  auto token = OcrCancelToken::create(core::system_clock().now() + 15s);
  {
    auto [reply, answer] = core::make_one_shot<core::Result<OcrRecognitionView>>();
    auto guard = ocr.state->status()->lock();
    (*guard)->active_request = ActiveRecognition{"s1", token};
    (*guard)->active_request_number = 1;
    ASSERT_TRUE(ocr.state->send(recognition(std::move(reply), token, 1)));
  }  // the requester stops waiting
  ASSERT_TRUE(eventually([&] { return ocr.script->count(&testing::BackendScript::recognitions) == 1; }));
  {
    // A newer recognition registered meanwhile is not the worker's to clear.
    auto guard = ocr.state->status()->lock();
    (*guard)->active_request =
        ActiveRecognition{"s2", OcrCancelToken::create(core::system_clock().now() + 15s)};
    (*guard)->active_request_number = 2;
  }
  const auto waits = ocr.state->worker_waits();
  ocr.script->release();
  ASSERT_TRUE(eventually([&] { return ocr.state->worker_waits() > waits; }));  // the recognition has ended
  EXPECT_EQ(ocr.status().active_request_number, 2u);
  EXPECT_FALSE(ocr.status().idle());
}

TEST(LocalOcrWorker, TheCaptureTeardownCancelsOnlyItsSessionsRecognition) {
  ScriptedOcr ocr;
  auto token = OcrCancelToken::create(core::system_clock().now() + 15s);
  {
    auto guard = ocr.state->status()->lock();
    (*guard)->active_request = ActiveRecognition{"s1", token};
  }
  cancel_local_ocr_for_session(ocr.state->status(), "other");
  EXPECT_FALSE(token->cancelled());
  cancel_local_ocr_for_session(ocr.state->status(), "s1");
  EXPECT_TRUE(token->cancelled());
  EXPECT_FALSE(ocr.status().idle());  // the worker clears it when the recognition ends
}

TEST(LocalOcrWorker, RemovesTheManifestFilesAndMeasuresWhatIsLeft) {
  ScriptedOcr ocr;
  const auto folder = ocr.state->model_folder();
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "mobile_det.onnx", std::string(10, 'd'));
  testing::write_file(folder / "mobile_rec.yml", std::string(30, 'y'));  // mobile_rec.onnx already missing
  testing::write_file(folder / "other.bin", "stays");
  EXPECT_EQ(measure_ocr_model_disk_bytes(folder, ocr.state->models()), 40u);
  {
    auto guard = ocr.state->status()->lock();
    (*guard)->removing = true;
    (*guard)->phase = LocalOcrPhase::removing;
    (*guard)->installed = true;
  }
  auto [reply, answer] = core::make_one_shot<core::Status>();
  ASSERT_TRUE(ocr.state->send(OcrRemoveRequest{std::move(reply)}));
  const auto outcome = answer.wait_for(10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  const auto status = ocr.status();
  EXPECT_EQ(status.phase, LocalOcrPhase::missing);
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.removing);
  EXPECT_EQ(status.disk_bytes, 0u);
  EXPECT_TRUE(std::filesystem::exists(folder / "other.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "mobile_det.onnx"));
}

TEST(LocalOcrWorker, DiskBytesCountOnlyRegularFilesOnAPathWithoutLinks) {
  testing::TempDir dir;
  const auto models = testing::tiny_model_set();
  const auto folder = dir.path() / "models";
  std::filesystem::create_directories(folder / "mobile_det.onnx");  // a directory named like a model
  testing::write_file(folder / "mobile_rec.onnx", std::string(20, 'r'));
  EXPECT_EQ(measure_ocr_model_disk_bytes(folder, models), 20u);
  std::filesystem::create_directory_symlink(folder, dir.path() / "linked");
  EXPECT_EQ(measure_ocr_model_disk_bytes(dir.path() / "linked", models), 0u);
}

// A download cut by the end of the process leaves its temporary file: the worker removes those of its own
// pattern when it starts, and nothing else.
TEST(LocalOcrWorker, SweepsTheTemporariesOfACutDownloadWhenItStarts) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto folder = dir.path() / "ocr-models" / kOcrModelId;
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, bool>> names = {
      {".tmpAb12Cd", true},  {".tmp000000", true},   {".tmpAb12C", false},       {".tmpAb12Cd9", false},
      {".tmpAb-2Cd", false}, {"x.tmpAb12Cd", false}, {"mobile_det.onnx", false}, {".tmpAb12Cé", false},
  };
  for (const auto& [name, _] : names) testing::write_file(folder / name, "partial");
  fs::create_directories(folder / ".tmpFolder");
  testing::write_file(dir.path() / "outside", "kept");
  fs::create_symlink(dir.path() / "outside", folder / ".tmpLinked");
  // The same names in another folder are not the worker's.
  testing::write_file(dir.path() / "ocr-models" / ".tmpAb12Cd", "kept");

  LocalOcrOptions options;
  options.models = testing::tiny_model_set();
  options.backend = std::make_unique<testing::ScriptedBackend>(std::make_shared<testing::BackendScript>());
  auto state = create_local_ocr_state(dir.path() / "ocr-models", std::move(options));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(
      eventually([&] { return !fs::exists(folder / ".tmp000000") && !fs::exists(folder / ".tmpAb12Cd"); }));
  for (const auto& [name, swept] : names) EXPECT_EQ(fs::exists(folder / name), !swept) << name;
  EXPECT_TRUE(fs::is_directory(folder / ".tmpFolder"));
  EXPECT_TRUE(fs::is_symlink(folder / ".tmpLinked"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside"));
  EXPECT_TRUE(fs::exists(dir.path() / "ocr-models" / ".tmpAb12Cd"));

  // As each installation does first, for downloads cut while this worker ran.
  testing::write_file(folder / ".tmpZz99Yy", "partial");
  EXPECT_EQ(sweep_ocr_download_temporaries(folder), 1u);
  EXPECT_FALSE(fs::exists(folder / ".tmpZz99Yy"));
  EXPECT_EQ(sweep_ocr_download_temporaries(dir.path() / "missing"), 0u);
}

TEST(LocalOcrWorker, AQueueingWithoutAWorkerFails) {
  ScriptedOcr ocr;
  ocr.state->close_for_test();
  auto guard = ocr.state->status()->lock();
  const auto queued = queue_local_ocr_prepare(*ocr.state, **guard, false, std::nullopt);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().code(), "local_ocr_worker_unavailable");
  EXPECT_EQ((*guard)->phase, LocalOcrPhase::failed);
  EXPECT_TRUE((*guard)->idle());
}

}  // namespace
}  // namespace tavolet::ocr

#include "translation/local_translation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/builtin_settings.h"
#include "core/log.h"
#include "ocr/model_download.h"
#include "support/fake_makers_service.h"
#include "support/fake_translation_engine.h"
#include "support/temp_dir.h"
#include "translation/translation_fixture.h"

namespace tavolet::translation {
namespace {

using namespace translation::stand_ins;
using test_support::FakeMakersService;
using test_support::FakeReply;

bool logged(const core::log::LogCapture& logs, std::string_view part) {
  for (const auto& record : logs.records())
    if (record.message.find(part) != std::string::npos) return true;
  return false;
}

// Sums the uncompressed contents, although the service sends compressed bodies, because the status
// reports the size of the files as they lie on disk.
std::uint64_t stand_in_bytes() {
  std::uint64_t total = 0;
  for (const auto& file : stand_in_files()) total += file.content.size();
  return total;
}

// Members are destroyed in reverse order of declaration, so the fixture lets go of the state
// before the engine, the service and the folders that the state works with. Keep that order when
// adding members.
class LocalTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    service = FakeMakersService::start(pki_folder.path());
    ASSERT_TRUE(service);
    for (const auto& file : stand_in_files()) {
      // The handler copies the file because the loop variable is gone when a request arrives. It
      // reaches the failure counts through this, so a test can change them after the scripts are
      // registered.
      service->script("GET", "/models/translation/firefox-v3-20261008/" + file.name + ".zst",
                      [this, file](const test_support::RecordedRequest&) {
                        FakeReply reply;
                        reply.content_type = "application/octet-stream";
                        // The count drops after the comparison: with 2, the first two requests get
                        // a 503 and the third gets the file. A file without an entry is served at
                        // once.
                        if (auto it = broken.find(file.name); it != broken.end() && it->second-- > 0) {
                          reply.status = 503;
                          return reply;
                        }
                        reply.body = file.compressed();
                        return reply;
                      });
    }
  }

  // Builds the state from the current fixture fields. The missing-origin flag is read here once,
  // so a test must set it before this call; an empty manifest is accepted here and refused only by
  // a later preparation.
  void start(std::string manifest = test_manifest()) {
    LocalTranslationOptions options;
    options.models_folder = models.path();
    options.engine = engine;
    options.manifest_text = std::move(manifest);
    options.service_origin = service->origin();
    // Each client made is counted, so a test can prove that no network work began. The client
    // accepts the fake service's own certificate authority and bypasses proxies, which keeps
    // requests on the local service.
    options.make_download_client = [this]() -> core::Result<std::shared_ptr<core::HttpTransport>> {
      ++clients_made;
      core::HttpClientOptions client;
      client.ca_file = service->ca_file();
      client.proxy = core::ProxyMode::none;
      return core::make_http_client(client);
    };
    // Only this check loses the origin when the flag is set; the service origin option above stays
    // filled. A refusal therefore comes from the address check and not from an unreachable
    // service.
    options.check_download_url = [origin = no_service_origin ? std::string()
                                                             : service->origin()](std::string_view url) {
      return ocr::validate_model_download_url(url, origin);
    };
    // Retries follow each other without a pause, so tests with repeated 503 replies stay quick.
    options.wait_between_attempts = [](std::chrono::milliseconds) {};
    auto created = create_local_translation_state(std::move(options));
    ASSERT_TRUE(created);
    state = *created;
  }

  // Queues an interactive preparation and blocks for its answer. When the queue call reports
  // false, nothing was queued and no answer would come, so the current snapshot is returned
  // instead of waiting.
  TranslationStatusAnswer prepare() {
    auto [reply, answer] = core::make_one_shot<TranslationStatusAnswer>();
    auto queued = queue_local_translation_prepare(*state, std::move(reply), false);
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) return snapshot_translation_status(*state);
    auto result = answer.wait();
    if (!result) return std::unexpected(result.error());
    return *result;
  }

  // Sets the removing phase before sending the request. The inner block releases the status lock
  // first, since holding it during the wait could block the worker that has to update the same
  // status.
  TranslationStatusAnswer remove() {
    {
      auto guard = state->status.lock();
      (*guard)->installed = false;
      (*guard)->phase = TranslationPhase::removing;
    }
    auto [reply, answer] = core::make_one_shot<TranslationStatusAnswer>();
    // EXPECT rather than ASSERT, because the fatal GoogleTest macros need a function that returns
    // void.
    EXPECT_TRUE(state->send(TranslationRemoveRequest{std::move(reply)}));
    auto result = answer.wait();
    if (!result) return std::unexpected(result.error());
    return *result;
  }

  // Puts the files on disk and marks them installed without a download or an engine probe. Needs
  // start() first, because it locks the state's status; the recorded disk size is left as it was.
  void mark_ready() {
    install_stand_ins(models.path());
    auto guard = state->status.lock();
    (*guard)->installed = true;
    (*guard)->phase = TranslationPhase::ready;
  }

  // Changes the phase alone and queues nothing, so a test can hold a busy phase without a worker
  // racing to leave it.
  void set_phase(TranslationPhase phase) {
    auto guard = state->status.lock();
    (*guard)->phase = phase;
  }

  test_support::TempDir pki_folder;
  test_support::TempDir models;
  std::unique_ptr<FakeMakersService> service;
  std::map<std::string, int> broken;  // answers 503 this many times
  std::shared_ptr<FakeTranslationEngine> engine = std::make_shared<FakeTranslationEngine>();
  // Empty until start() fills it.
  std::shared_ptr<LocalTranslationState> state;
  std::atomic<int> clients_made{0};
  bool no_service_origin = false;  // a build without the makers' service address
};

TEST_F(LocalTranslation, ANewStateIsMissingWithTheAnnouncedSize) {
  start();
  auto status = snapshot_translation_status(*state);
  ASSERT_TRUE(status);
  // Compares the serialized text, so key order and the explicit null are checked along with the
  // values.
  EXPECT_EQ(
      translation_status_view(*status).dump(),
      R"({"provider":"Firefox 本地翻译","installed":false,"downloadBytes":75000000,"diskBytes":0,"phase":"missing","failureReason":null})");
}

TEST_F(LocalTranslation, PreparationDownloadsBothDirectionsProbesThemAndIsReady) {
  broken["vocab.zhen.spm"] = 2;
  start();
  core::log::LogCapture logs;
  auto status = prepare();
  ASSERT_TRUE(status) << status.error().code();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->phase, TranslationPhase::ready);
  EXPECT_EQ(status->disk_bytes, stand_in_bytes());
  EXPECT_EQ(*snapshot_translation_status(*state), *status);
  // Each direction loaded once for its probe, and released again.
  EXPECT_EQ(engine->opened(), (std::vector<std::string>{"en-zh-Hans", "zh-Hans-en"}));
  // Two refusals plus the request that succeeded, all within one preparation.
  EXPECT_EQ(service->requests_to("/models/translation/firefox-v3-20261008/vocab.zhen.spm.zst").size(), 3u);
  EXPECT_TRUE(logged(logs, "target:local_translation;action:install;status:success;disk_bytes:"));
  // Ready and installed: nothing more to do.
  auto again = queue_local_translation_prepare(*state, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(LocalTranslation, AFailedPreparationShowsFailedWithTheBytesOnDiskAndMayBeQueuedAgain) {
  // Far more refusals than one preparation makes attempts, so the retries run out.
  broken["vocab.zhen.spm"] = 100;
  start();
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "local_translation_download_failed");
  auto status = *snapshot_translation_status(*state);
  EXPECT_EQ(status.phase, TranslationPhase::failed);
  EXPECT_FALSE(status.installed);
  // Files fetched before the failing one stay on disk and are counted, even though the set is
  // incomplete.
  EXPECT_GT(status.disk_bytes, 0u);
  // The handlers look the counts up on each request, so clearing the map is enough for the second
  // preparation to succeed.
  broken.clear();
  auto retried = prepare();
  ASSERT_TRUE(retried) << retried.error().code();
  EXPECT_EQ(retried->phase, TranslationPhase::ready);
}

// Without a download address no request is made, and the answer says so rather than blaming the network.
TEST_F(LocalTranslation, APreparationWithoutADownloadAddressAnswersTheSourceRefusal) {
  no_service_origin = true;
  start();
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "local_translation_model_source_invalid");
  EXPECT_EQ(snapshot_translation_status(*state)->phase, TranslationPhase::failed);
  // The status keeps the reason, for the page to say that this build cannot download the models.
  EXPECT_EQ(translation_status_view(*snapshot_translation_status(*state))["failureReason"],
            "local_translation_model_source_invalid");
  // The address is refused before a request leaves, so the service has recorded none.
  EXPECT_TRUE(service->requests().empty());
}

// A deployment names its own manifest in the configuration file: its digests are the ones the download is
// checked against; a named file that cannot be read is no manifest, not the built-in one.
TEST_F(LocalTranslation, TheConfigurationFileCanReplaceTheManifest) {
  // These settings are shared by the whole process. The old ones are put back below, and only
  // non-fatal checks stand in between, so a failed comparison cannot skip the restore.
  const auto before = *core::builtin_settings();
  auto settings = before;
  settings.translation_model_manifest_file = (models.path() / "manifest.json").string();
  { std::ofstream(settings.translation_model_manifest_file) << test_manifest(); }
  core::install_builtin_settings(settings);
  EXPECT_EQ(configured_translation_manifest(), test_manifest());
  settings.translation_model_manifest_file = (models.path() / "absent.json").string();
  core::install_builtin_settings(settings);
  EXPECT_EQ(configured_translation_manifest(), "");
  core::install_builtin_settings(before);
  EXPECT_EQ(configured_translation_manifest(), builtin_translation_manifest());

  // The empty text that an unreadable file yields lets the state be created, but makes its
  // preparation fail.
  start("");
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "local_translation_model_manifest_invalid");
}

TEST_F(LocalTranslation, PrepareWhilePreparingAnswersByCallerAndTranslateAnswersModelsMissing) {
  start();
  for (auto phase : {TranslationPhase::preparing, TranslationPhase::removing}) {
    set_phase(phase);
    // The last argument tells the callers apart: an interactive one gets an error while work is
    // under way, a background one gets a plain false.
    auto interactive = queue_local_translation_prepare(*state, std::nullopt, false);
    ASSERT_FALSE(interactive);
    EXPECT_EQ(interactive.error().code(), "local_translation_operation_in_progress");
    auto background = queue_local_translation_prepare(*state, std::nullopt, true);
    ASSERT_TRUE(background);
    EXPECT_FALSE(*background);
    auto translated = request_local_translation(*state, {"Hello"}, "zh-Hans");
    ASSERT_FALSE(translated);
    EXPECT_EQ(translated.error().code(), "local_translation_models_missing");
  }
  EXPECT_TRUE(engine->opened().empty());
  EXPECT_EQ(clients_made.load(), 0);
}

TEST_F(LocalTranslation, KeepsTheTranslatorOfADirectionAndReloadsOnASwitch) {
  start();
  mark_ready();
  // The fake engine's answers carry the direction as a prefix, which shows which translator
  // handled each text.
  auto first = request_local_translation(*state, {"Hello", "World"}, "zh-Hans");
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(*first, (std::vector<std::string>{"en-zh-Hans:Hello", "en-zh-Hans:World"}));
  ASSERT_TRUE(request_local_translation(*state, {"Again"}, "zh-Hans"));
  // Two requests in the same direction have opened one translator; the switch to English below
  // opens the second.
  EXPECT_EQ(engine->opened().size(), 1u);
  auto back = request_local_translation(*state, {"你好"}, "en");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::string>{"zh-Hans-en:你好"});
  EXPECT_EQ(engine->opened(), (std::vector<std::string>{"en-zh-Hans", "zh-Hans-en"}));
  EXPECT_EQ(clients_made.load(), 0);
}

TEST_F(LocalTranslation, BlankOutputKeepsTheInputWhileReplacementCharactersFailTheRequest) {
  start();
  mark_ready();
  // The ideographic space counts as blank too, so output made up of mixed white space is treated
  // like an empty string.
  engine->set_answer("blank", " \t\u3000");
  engine->set_answer("empty", "");
  engine->set_answer("broken", "a\uFFFDb");
  core::log::LogCapture logs;
  auto kept = request_local_translation(*state, {"blank", "Hello", "empty"}, "zh-Hans");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"blank", "en-zh-Hans:Hello", "empty"}));
  EXPECT_TRUE(logged(logs, "action:segment;status:kept_original;reason:empty_output;characters:5"));
  // One bad segment fails the whole request, even though "Hello" alone would translate. The second
  // case shows that a blank input is refused, unlike a blank output.
  for (const auto& texts : std::vector<std::vector<std::string>>{{"Hello", "broken"}, {"Hello", "  "}}) {
    auto failed = request_local_translation(*state, texts, "zh-Hans");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "local_translation_response_invalid");
  }
  // Target languages are matched by exact case, so a lower-case "h" is enough for a refusal.
  auto other = request_local_translation(*state, {"Hello"}, "zh-hans");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "invalid_target_language");
}

TEST_F(LocalTranslation, ADeletedOrAlteredFileFailsTheLoadWithoutADownload) {
  start();
  mark_ready();
  const auto model = models.path() / "en-zh-Hans" / "model.enzh.intgemm.alphas.bin";
  write_file(model, "en-zh-HanS");
  auto altered = request_local_translation(*state, {"Hello"}, "zh-Hans");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().code(), "local_translation_model_validation_failed");
  std::filesystem::remove(models.path() / "zh-Hans-en" / "vocab.zhen.spm");
  auto deleted = request_local_translation(*state, {"你好"}, "en");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), "local_translation_model_validation_failed");
  EXPECT_TRUE(service->requests().empty());
  // The files are checked before the engine sees them, so neither the altered nor the deleted file
  // led to an open.
  EXPECT_TRUE(engine->opened().empty());
  // The engine refusing the bytes is a load failure.
  write_file(model, std::string(FakeTranslationEngine::kRefusedModelPrefix));
  // The manifest's digest is changed to match the new bytes. Otherwise the file check would answer
  // first and the engine's own refusal would never be reached.
  auto manifest = nlohmann::json::parse(test_manifest());
  for (auto& record : manifest["data"])
    if (record["name"] == "model.enzh.intgemm.alphas.bin")
      record["decompressedHash"] = core::sha256_hex(std::string(FakeTranslationEngine::kRefusedModelPrefix));
  TranslationWorkerConfig config;
  config.models_folder = models.path();
  // Calls the loader directly, because the running state was created with the unchanged manifest.
  auto refused = load_pair_translator(*engine, config, manifest.dump(), "en", "zh-Hans");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "local_translation_model_load_failed");
  EXPECT_EQ(load_pair_translator(*engine, config, "{}", "en", "zh-Hans").error().code(),
            "local_translation_model_manifest_invalid");
}

TEST_F(LocalTranslation, RemovalLeavesNothingInstalledAndSucceedsWhenNothingWasThere) {
  start();
  auto empty = remove();
  ASSERT_TRUE(empty) << empty.error().code();
  EXPECT_FALSE(empty->installed);
  EXPECT_EQ(empty->phase, TranslationPhase::missing);
  mark_ready();
  write_file(models.path() / "keep.txt", "mine");
  auto removed = remove();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->phase, TranslationPhase::missing);
  // Zero although keep.txt is still there: removal deletes the model folders but not foreign
  // files, and does not count them.
  EXPECT_EQ(removed->disk_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(models.path() / "en-zh-Hans"));
  EXPECT_TRUE(std::filesystem::exists(models.path() / "keep.txt"));
  EXPECT_EQ(*snapshot_translation_status(*state), *removed);
}

TEST_F(LocalTranslation, TheStartUpFlushReturnsOnlyAfterTheQueuedPreparation) {
  start();
  prepare_local_translation_at_startup(*state);
  // Read without any wait, so this fails if the start-up call returns before the preparation has
  // finished.
  auto status = *snapshot_translation_status(*state);
  EXPECT_EQ(status.phase, TranslationPhase::ready);
  EXPECT_TRUE(status.installed);
}

TEST_F(LocalTranslation, AGoneWorkerIsReportedAndMarksThePreparationFailed) {
  start();
  state->close_queue();
  auto queued = queue_local_translation_prepare(*state, std::nullopt, false);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().code(), "local_translation_worker_unavailable");
  EXPECT_EQ(snapshot_translation_status(*state)->phase, TranslationPhase::failed);
  // Without the ready status the request would be answered with missing models and never get as
  // far as the closed queue.
  mark_ready();
  EXPECT_EQ(request_local_translation(*state, {"Hello"}, "zh-Hans").error().code(),
            "local_translation_worker_unavailable");
}

}  // namespace
}  // namespace tavolet::translation

namespace tavolet::translation {
namespace {

// The program's end must not wait out a download: the state's end stops the transfer under way.
TEST_F(LocalTranslation, EndingTheStateStopsADownloadUnderWay) {
  const std::string path = "/models/translation/firefox-v3-20261008/model.enzh.intgemm.alphas.bin.zst";
  FakeReply stalled;
  // Ten minutes is well beyond the limit of 60 seconds checked below, so the test can pass only if
  // the transfer is cut short.
  stalled.delay = std::chrono::minutes(10);
  service->script("GET", path, stalled);
  start();
  ASSERT_TRUE(queue_local_translation_prepare(*state, std::nullopt, true));
  // Waits up to 2000 times 10 ms, about 20 seconds, for the request to arrive. Ending the state
  // earlier would not test a transfer under way.
  for (int i = 0; i < 2000 && service->requests_to(path).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(service->requests_to(path).empty());
  const auto started = std::chrono::steady_clock::now();
  // Drops the fixture's reference; the time this takes is what the test measures.
  state.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tavolet::translation

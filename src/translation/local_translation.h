// Local translation between English and Simplified Chinese: the managed state, its status, and the
// "local-translation" worker thread that owns the model files and the loaded translator. Other code talks
// to the worker through an unbounded first-in-first-out queue and reads the status the worker publishes.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/http.h"
#include "core/one_shot.h"
#include "translation/translation_download.h"
#include "translation/translation_engine.h"

namespace tavolet::translation {

inline constexpr const char* kTranslationProvider = "Firefox 本地翻译";
inline constexpr const char* kTranslationModelsFolder = "translation-models";
inline constexpr std::chrono::seconds kTranslationRequestWait{90};

enum class TranslationPhase { missing, preparing, ready, failed, removing };
const char* translation_phase_name(TranslationPhase phase);

struct TranslationStatus {
  std::string provider = kTranslationProvider;
  bool installed = false;
  std::uint64_t download_bytes = kTranslationDownloadBytes;
  std::uint64_t disk_bytes = 0;
  TranslationPhase phase = TranslationPhase::missing;
  // The code of the last preparation that failed, so that the page can tell a build that cannot download
  // the models from a download that failed.
  std::optional<std::string> failure_reason;
  bool operator==(const TranslationStatus&) const = default;
};

// {"provider", "installed", "downloadBytes", "diskBytes", "phase", "failureReason"}, in this order.
nlohmann::ordered_json translation_status_view(const TranslationStatus& status);

using TranslationAnswer = core::Result<std::vector<std::string>>;
using TranslationStatusAnswer = core::Result<TranslationStatus>;

struct TranslateRequest {
  core::Reply<TranslationAnswer> reply;
  std::vector<std::string> texts;
  std::string target;
};
struct TranslationFlushRequest {
  core::Reply<bool> reply;
};
struct TranslationPrepareRequest {
  std::optional<core::Reply<TranslationStatusAnswer>> reply;
};
struct TranslationRemoveRequest {
  core::Reply<TranslationStatusAnswer> reply;
};
using TranslationRequest = std::variant<TranslateRequest, TranslationFlushRequest, TranslationPrepareRequest,
                                        TranslationRemoveRequest>;

// The built-in manifest of the seven model records.
std::string_view builtin_translation_manifest();
// The manifest in force: the file the built-in settings name in "translation_model_manifest_file" (an empty
// text when it cannot be read), or the built-in one.
std::string configured_translation_manifest();

struct LocalTranslationOptions {
  std::filesystem::path models_folder;
  std::shared_ptr<TranslationEngine> engine;  // the bergamot engine when absent
  std::string manifest_text = std::string(builtin_translation_manifest());
  // The download side: the client of one preparation, the source rule and the service origin.
  std::function<core::Result<std::shared_ptr<core::HttpTransport>>()> make_download_client;
  DownloadUrlCheck check_download_url;
  std::string service_origin;
  std::shared_ptr<const core::Clock> clock = core::system_clock_ptr();
  std::function<void(std::chrono::milliseconds)> wait_between_attempts;  // absent: sleeps on the clock
};

class LocalTranslationState {
 public:
  ~LocalTranslationState();
  LocalTranslationState(const LocalTranslationState&) = delete;
  LocalTranslationState& operator=(const LocalTranslationState&) = delete;

  core::Guarded<TranslationStatus> status{"local_translation_status_failed"};

  // Queues a request for the worker; false when the worker is gone.
  bool send(TranslationRequest request);
  const std::shared_ptr<const core::Clock>& clock() const { return clock_; }
  const std::filesystem::path& models_folder() const { return models_folder_; }

  // Ends the queue: the worker handles what is queued and ends (tests of a gone worker).
  void close_queue();

 private:
  friend core::Result<std::shared_ptr<LocalTranslationState>> create_local_translation_state(
      LocalTranslationOptions options);
  LocalTranslationState() = default;
  void run_worker(LocalTranslationOptions options);
  std::optional<TranslationRequest> next_request();

  std::shared_ptr<const core::Clock> clock_;
  std::filesystem::path models_folder_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<TranslationRequest> queue_;
  bool closed_ = false;
  // Requested when the state goes: a download under way and the waits between its attempts end at once.
  std::stop_source stop_;
  std::thread worker_;
};

// Starts the worker thread; "local_translation_worker_start_failed" when it cannot start.
core::Result<std::shared_ptr<LocalTranslationState>> create_local_translation_state(
    LocalTranslationOptions options);

// Queued (true) or not needed (false).
core::Result<bool> queue_local_translation_prepare(LocalTranslationState& state,
                                                   std::optional<core::Reply<TranslationStatusAnswer>> reply,
                                                   bool background);
core::Result<TranslationStatus> snapshot_translation_status(LocalTranslationState& state);
// The translations in input order, waiting at most 90 s for the worker.
TranslationAnswer request_local_translation(LocalTranslationState& state, std::vector<std::string> texts,
                                            std::string target);
// The status computed from disk.
core::Result<TranslationStatus> read_translation_status(TranslationEngine& engine,
                                                        const std::filesystem::path& models_folder);

// The translation part of the start-up preparation: a background preparation, then a flush waited for
// without a limit, so that the OCR preparation starts only once the translation models are dealt with.
void prepare_local_translation_at_startup(LocalTranslationState& state, std::stop_token stop = {});

// The translator of one direction loaded from files already on disk, each mapped read-only; every load
// checks every file's digest. "local_translation_model_manifest_invalid",
// "local_translation_model_validation_failed" or "local_translation_model_load_failed".
class MappedFile;
struct LoadedTranslator {
  std::unique_ptr<Translator> translator;
  std::string source;
  std::string target;
  std::vector<std::shared_ptr<MappedFile>> mappings;
};
core::Result<LoadedTranslator> load_pair_translator(TranslationEngine& engine,
                                                    const TranslationWorkerConfig& config,
                                                    std::string_view manifest_text, std::string_view source,
                                                    std::string_view target);

}  // namespace tavolet::translation

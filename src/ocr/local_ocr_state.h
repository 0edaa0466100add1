// The local OCR models' managed state and its worker: every installation, removal and recognition runs on
// the one thread "local-ocr", which owns the backend and so the loaded engine. Commands and the start-up
// preparation only send requests and read the status record the worker keeps up to date.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/one_shot.h"
#include "core/png.h"
#include "ocr/local_ocr/deadline.h"
#include "ocr/local_ocr/install.h"
#include "ocr/local_ocr/models.h"
#include "ocr/local_ocr/tiling.h"

namespace tavolet::ocr {

enum class LocalOcrPhase { missing, downloading, verifying, ready, failed, removing };
std::string_view local_ocr_phase_name(LocalOcrPhase phase);

struct PreparePending {};
struct ActiveRecognition {
  std::string session_id;
  std::shared_ptr<OcrCancelToken> token;
};
using ActiveRequest = std::variant<std::monostate, PreparePending, ActiveRecognition>;

struct LocalOcrStatus {
  std::string model_id = kOcrModelId;
  std::optional<std::string> failure_reason;
  std::uint64_t download_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t disk_bytes = 0;
  bool installed = false;
  bool auto_prepare_paused = false;
  LocalOcrPhase phase = LocalOcrPhase::missing;
  ActiveRequest active_request;
  std::uint64_t active_request_number = 0;  // the number of the recognition in active_request
  std::uint64_t request_counter = 0;
  bool removing = false;
  bool auto_prepare_started = false;

  bool idle() const { return std::holds_alternative<std::monostate>(active_request); }
};
using SharedLocalOcrStatus = std::shared_ptr<core::Guarded<LocalOcrStatus>>;

// The sum of the model set's file sizes.
std::uint64_t ocr_download_bytes(const OcrModelSet& models);

using OutcomeReply = core::Reply<core::Status>;
using RecognitionReply = core::Reply<core::Result<OcrRecognitionView>>;

struct OcrPrepareRequest {
  std::optional<OutcomeReply> reply;
  bool interactive = false;  // a user command waits for the reply and records the outcome itself
};
struct OcrRemoveRequest {
  std::optional<OutcomeReply> reply;
};
struct OcrRecognizeRequest {
  RecognitionReply reply;
  std::shared_ptr<const core::RgbaImage> image;
  std::shared_ptr<OcrCancelToken> token;
  std::uint64_t number = 0;
};
using LocalOcrRequest = std::variant<OcrPrepareRequest, OcrRemoveRequest, OcrRecognizeRequest>;

// How the worker drives the engine, so that its loop does not depend on the engine's kind.
class LocalOcrBackend {
 public:
  virtual ~LocalOcrBackend() = default;
  virtual core::Status prepare(const std::filesystem::path& model_folder,
                               const InstallProgressCallback& progress) = 0;
  virtual core::Result<OcrRecognitionView> recognize(const std::filesystem::path& model_folder,
                                                     const core::RgbaImage& image, OcrCancelToken& token) = 0;
  virtual void unload() = 0;
};

// The PaddleOCR engine in a slot of its own: installation, on-demand loading and unloading.
std::unique_ptr<LocalOcrBackend> make_paddle_ocr_backend(OcrModelSet models,
                                                         std::shared_ptr<const core::Clock> clock);

struct LocalOcrOptions {
  OcrModelSet models;                        // empty: the release model set of the built-in service origin
  std::unique_ptr<LocalOcrBackend> backend;  // null: the PaddleOCR backend
  std::shared_ptr<core::Clock> clock;        // null: the system clock
  std::chrono::milliseconds idle_unload{90'000};
};

class LocalOcrState {
 public:
  static constexpr std::chrono::seconds kRecognitionTimeout{15};
  // The worker's request channel.
  struct Channel {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<LocalOcrRequest> queue;
    bool closed = false;
    std::atomic<std::uint64_t> waits{0};
  };

  ~LocalOcrState();
  LocalOcrState(const LocalOcrState&) = delete;
  LocalOcrState& operator=(const LocalOcrState&) = delete;

  // Hands a request to the worker; false when the worker is gone (the request is dropped, its replies
  // abandoned).
  bool send(LocalOcrRequest request);

  const SharedLocalOcrStatus& status() const { return status_; }
  std::chrono::seconds recognition_timeout() const { return kRecognitionTimeout; }
  const std::shared_ptr<core::Clock>& clock() const { return clock_; }
  const OcrModelSet& models() const { return models_; }
  const std::filesystem::path& model_folder() const { return model_folder_; }

  // How many times the worker has begun to wait for a request (tests step a fake clock after it).
  std::uint64_t worker_waits() const { return channel_->waits.load(); }
  // Closes the channel as if every sender were gone; the worker unloads and ends.
  void close_for_test();

 private:
  friend core::Result<std::shared_ptr<LocalOcrState>> create_local_ocr_state(const std::filesystem::path&,
                                                                             LocalOcrOptions);
  LocalOcrState() = default;
  std::shared_ptr<Channel> channel_;
  SharedLocalOcrStatus status_;
  std::shared_ptr<core::Clock> clock_;
  OcrModelSet models_;
  std::filesystem::path model_folder_;
  std::jthread worker_;
};

// The state for the OCR base folder ("ocr-models"), its worker thread started; "local_ocr_worker_unavailable"
// when the thread cannot start.
core::Result<std::shared_ptr<LocalOcrState>> create_local_ocr_state(const std::filesystem::path& base_folder,
                                                                    LocalOcrOptions options = {});

// With the status locked by the caller: "local_ocr_busy" while a request is active or a removal queued,
// "local_ocr_worker_unavailable" when the worker is gone (phase failed).
core::Status queue_local_ocr_prepare(LocalOcrState& state, LocalOcrStatus& status, bool interactive,
                                     std::optional<OutcomeReply> reply);

// Cancels the running recognition of that capture session, if there is one.
void cancel_local_ocr_for_session(const SharedLocalOcrStatus& status, const std::string& session_id);

// A consistent copy; a broken lock gives the failed snapshot ("local_ocr_state_failed").
LocalOcrStatus snapshot_local_ocr_status(const SharedLocalOcrStatus& status, const OcrModelSet& models);

void log_local_ocr_outcome(std::string_view action, const core::Status& outcome, core::MonoTime start,
                           const core::Clock& clock);

// The bytes of the model set's files in the folder (regular files on a path without links).
std::uint64_t measure_ocr_model_disk_bytes(const std::filesystem::path& model_folder,
                                           const OcrModelSet& models);

}  // namespace tavolet::ocr

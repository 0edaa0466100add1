/*
 * Keeps the OCR models' status record and runs the thread that does the work on them. Callers lock
 * the status, mark it and push a request into the channel; the worker takes requests one at a
 * time, runs them on the backend without holding either lock, then writes the result into the
 * status and replies. Because one thread drives the backend, installation, removal and recognition
 * never overlap. Closing the channel ends the worker, but only after the requests already queued
 * have been served.
 */
#include "ocr/local_ocr_state.h"

#include <sys/stat.h>

#include <system_error>

#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "ocr/local_ocr/engine.h"

namespace tavolet::ocr {
namespace {

constexpr const char* kModule = "tavolet_lib::local_ocr";

// Merges the call operators of several lambdas into one overload set for std::visit. A request
// type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The three operations share one engine slot without a lock of their own; once moved into the
// worker, the object is used by that thread alone.
class PaddleOcrBackend final : public LocalOcrBackend {
 public:
  PaddleOcrBackend(OcrModelSet models, std::shared_ptr<const core::Clock> clock)
      : models_(std::move(models)), clock_(std::move(clock)) {}
  core::Status prepare(const std::filesystem::path& model_folder,
                       const InstallProgressCallback& progress) override {
    return install_ocr_models(slot_, model_folder, models_, progress, *clock_);
  }
  core::Result<OcrRecognitionView> recognize(const std::filesystem::path& model_folder,
                                             const core::RgbaImage& image, OcrCancelToken& token) override {
    return recognize_with_local_engine(slot_, model_folder, models_, image, token);
  }
  void unload() override { unload_local_engine(slot_); }

 private:
  OcrModelSet models_;
  std::shared_ptr<const core::Clock> clock_;
  EngineSlot slot_;
};

// Called on the worker thread from inside a preparation. It locks the status for one event at a
// time, so snapshots can be taken while a download runs; if the lock fails, the event is dropped.
void report_ocr_install_progress(const SharedLocalOcrStatus& status, const InstallProgress& event) {
  auto guard = status->lock();
  if (!guard) return;
  // The total replaces the stored count and is not added to it: events with totals 100 and 250
  // leave 250. Other events keep the count and change only the phase.
  if (event.kind == InstallProgress::Kind::downloaded) {
    (*guard)->downloaded_bytes = event.total;
    (*guard)->phase = LocalOcrPhase::downloading;
  } else {
    (*guard)->phase = LocalOcrPhase::verifying;
  }
}

// Settles the status after a preparation: installed and ready, or failed with the code.
void settle_prepare(LocalOcrStatus& status, const core::Status& outcome) {
  // The caller holds the status lock. Clearing the request makes idle() true again, which lets the
  // next preparation in.
  status.active_request = std::monostate{};
  status.installed = outcome.has_value();
  status.phase = outcome ? LocalOcrPhase::ready : LocalOcrPhase::failed;
  status.failure_reason = outcome ? std::nullopt : std::optional<std::string>(outcome.error().code());
}

// Everything the thread needs, owned or shared, so that it never refers back to the LocalOcrState
// object.
struct Worker {
  std::filesystem::path model_folder;
  std::chrono::milliseconds idle_unload;
  std::unique_ptr<LocalOcrBackend> backend;
  SharedLocalOcrStatus status;
  OcrModelSet models;
  std::shared_ptr<core::Clock> clock;
};

}  // namespace

std::string_view local_ocr_phase_name(LocalOcrPhase phase) {
  switch (phase) {
    case LocalOcrPhase::missing:
      return "missing";
    case LocalOcrPhase::downloading:
      return "downloading";
    case LocalOcrPhase::verifying:
      return "verifying";
    case LocalOcrPhase::ready:
      return "ready";
    case LocalOcrPhase::failed:
      return "failed";
    case LocalOcrPhase::removing:
      return "removing";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about an enumerator without a name.
  return "failed";
}

std::uint64_t ocr_download_bytes(const OcrModelSet& models) {
  std::uint64_t total = 0;
  for (const auto& file : models.files) total += file.size;
  return total;
}

std::unique_ptr<LocalOcrBackend> make_paddle_ocr_backend(OcrModelSet models,
                                                         std::shared_ptr<const core::Clock> clock) {
  return std::make_unique<PaddleOcrBackend>(std::move(models), std::move(clock));
}

// Files that are missing, not regular or on a rejected path count as zero, so a partial
// installation gives the sum of what is there: of two files of 100 and 50 bytes with the second
// absent, 100.
std::uint64_t measure_ocr_model_disk_bytes(const std::filesystem::path& model_folder,
                                           const OcrModelSet& models) {
  std::uint64_t total = 0;
  for (const auto& entry : models.files) {
    const auto path = model_folder / entry.file;
    // Checked first because stat follows symbolic links.
    if (!validate_ocr_cache_path(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += std::uint64_t(st.st_size);
  }
  return total;
}

void log_local_ocr_outcome(std::string_view action, const core::Status& outcome, core::MonoTime start,
                           const core::Clock& clock) {
  // The start must come from the same clock. The cast drops fractions, so 1.9 ms is logged as 1.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  if (outcome) {
    core::log::info(kModule)
        .kv("target", "local_ocr")
        .kv("action", action)
        .kv("status", "success")
        .kv("elapsed_ms", elapsed);
  } else {
    core::log::error(kModule)
        .kv("target", "local_ocr")
        .kv("action", action)
        .kv("status", "error")
        .kv("code", outcome.error().code())
        .kv("elapsed_ms", elapsed);
  }
}

namespace {

// Declared early because the state's creation starts it. The channel is passed as a void pointer
// and cast back in the worker, so both ends must agree on LocalOcrState::Channel.
void run_local_ocr_worker(std::stop_token stop, std::shared_ptr<void> channel_ptr, Worker worker);

}  // namespace

core::Result<std::shared_ptr<LocalOcrState>> create_local_ocr_state(const std::filesystem::path& base_folder,
                                                                    LocalOcrOptions options) {
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  std::shared_ptr<LocalOcrState> state(new LocalOcrState());
  state->clock_ = options.clock ? options.clock : core::system_clock_ptr();
  // Explicitly given models win, then a configured manifest file, then the release set.
  if (!options.models.files.empty()) {
    state->models_ = std::move(options.models);
  } else if (const auto& file = core::builtin_settings()->ocr_model_manifest_file; !file.empty()) {
    state->models_ = TRY(read_ocr_model_set_file(file));
  } else {
    state->models_ = release_ocr_model_set(core::builtin_settings()->service_origin);
  }
  // Each model id has its own folder, so sets with different ids do not share files.
  state->model_folder_ = base_folder / state->models_.model_id;
  state->channel_ = std::make_shared<LocalOcrState::Channel>();
  LocalOcrStatus initial;
  initial.model_id = state->models_.model_id;
  initial.download_bytes = ocr_download_bytes(state->models_);
  // The record starts as missing and not installed whatever is on disk; a preparation is what
  // later marks existing files as installed.
  state->status_ = std::make_shared<core::Guarded<LocalOcrStatus>>("local_ocr_state_failed", initial);
  auto backend =
      options.backend ? std::move(options.backend) : make_paddle_ocr_backend(state->models_, state->clock_);
  Worker worker{state->model_folder_, options.idle_unload, std::move(backend),
                state->status_,       state->models_,      state->clock_};
  try {
    // std::jthread passes its stop token as the first argument. The worker ignores it and ends
    // through the channel's closed flag.
    state->worker_ =
        std::jthread(run_local_ocr_worker, std::shared_ptr<void>(state->channel_), std::move(worker));
  } catch (const std::system_error&) {
    return core::fail("local_ocr_worker_unavailable");
  }
  return state;
}

// Closing has to come before the join, since the worker leaves its loop only when the channel is
// closed. The join lasts until the running request and those still queued are done.
LocalOcrState::~LocalOcrState() {
  close_for_test();
  if (worker_.joinable()) worker_.join();
}

void LocalOcrState::close_for_test() {
  {
    // The flag changes under the mutex so that the worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->cv.notify_all();
}

bool LocalOcrState::send(LocalOcrRequest request) {
  {
    // Testing the flag and pushing under one lock means that an accepted request is in the queue
    // before the channel can close, and the worker empties the queue before it ends.
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return false;
    channel_->queue.push_back(std::move(request));
  }
  channel_->cv.notify_all();
  return true;
}

core::Status queue_local_ocr_prepare(LocalOcrState& state, LocalOcrStatus& status, bool interactive,
                                     std::optional<OutcomeReply> reply) {
  if (!status.idle() || status.removing) return core::fail("local_ocr_busy");
  // Marked before sending; the caller's lock keeps the worker from changing the status until the
  // marking is complete.
  status.active_request = PreparePending{};
  // Keeps the start-up step from queuing a second preparation after a user's installation.
  if (interactive) status.auto_prepare_started = true;
  status.phase = LocalOcrPhase::verifying;
  status.downloaded_bytes = 0;
  status.failure_reason.reset();
  if (!state.send(OcrPrepareRequest{std::move(reply), interactive})) {
    // Undoes the mark, as no worker will clear it and later requests would be refused as busy.
    status.active_request = std::monostate{};
    status.phase = LocalOcrPhase::failed;
    return core::fail("local_ocr_worker_unavailable");
  }
  return core::ok();
}

void cancel_local_ocr_for_session(const SharedLocalOcrStatus& status, const std::string& session_id) {
  auto guard = status->lock();
  if (!guard) return;
  const auto* recognition = std::get_if<ActiveRecognition>(&(*guard)->active_request);
  // Another session's recognition is left running.
  if (!recognition || recognition->session_id != session_id) return;
  // This only signals the token; the active request stays in the status until the worker has
  // finished with it.
  cancel_local_ocr_inference(*recognition->token);
  core::log::debug(kModule).kv("target", "local_ocr").kv("action", "cancel").kv("status", "requested");
}

LocalOcrStatus snapshot_local_ocr_status(const SharedLocalOcrStatus& status, const OcrModelSet& models) {
  auto guard = status->lock();
  if (!guard) {
    // Built apart from the shared record, which stays untouched.
    LocalOcrStatus failed;
    failed.model_id = models.model_id;
    failed.failure_reason = "local_ocr_state_failed";
    failed.download_bytes = ocr_download_bytes(models);
    failed.phase = LocalOcrPhase::failed;
    return failed;
  }
  // The copy is made before the guard is released, so its fields belong together.
  return **guard;
}

namespace {

void run_local_ocr_worker(std::stop_token, std::shared_ptr<void> channel_ptr, Worker worker) {
  core::name_current_thread("local-ocr");
  // Downloads cut by the end of an earlier run; nothing else writes the folder while this thread lives.
  sweep_ocr_download_temporaries(worker.model_folder);
  auto channel = std::static_pointer_cast<LocalOcrState::Channel>(channel_ptr);
  const core::Clock& clock = *worker.clock;
  // True while a recognition may have left an engine loaded. The preparation, the removal and the
  // idle unload all unload the backend and clear it.
  bool recently_recognised = false;
  for (;;) {
    std::optional<LocalOcrRequest> next;
    {
      std::unique_lock lock(channel->mutex);
      const auto has_work = [&] { return !channel->queue.empty() || channel->closed; };
      if (recently_recognised) {
        // Counted from the start of this wait, so each recognition renews it. With the default of
        // 90 s, a recognition that ends at 100 s leads to an unload at about 190 s if no request
        // arrives.
        const auto deadline = clock.now() + worker.idle_unload;
        channel->waits.fetch_add(1);
        clock.wait_until(lock, channel->cv, deadline, {}, has_work);
      } else {
        channel->waits.fetch_add(1);
        // With nothing to unload, ten years stand for no time limit.
        clock.wait_until(lock, channel->cv, clock.now() + std::chrono::hours(24 * 365 * 10), {}, has_work);
      }
      // The queue is looked at before the closed flag: with two requests waiting at closing time,
      // both are served before the thread ends.
      if (!channel->queue.empty()) {
        next.emplace(std::move(channel->queue.front()));
        channel->queue.pop_front();
      } else if (channel->closed) {
        // The channel is released first, so a sender is not held up by the unloading.
        lock.unlock();
        worker.backend->unload();
        worker.backend.reset();
        return;
      }
    }
    // No request and no closing means that the wait ran out.
    if (!next) {
      worker.backend->unload();
      core::log::debug(kModule).kv("target", "local_ocr").kv("action", "idle_unload").kv("status", "success");
      recently_recognised = false;
      continue;
    }
    const auto start = clock.now();
    // The channel's mutex is free here, so new requests can queue up during a long one.
    std::visit(
        Overloaded{
            [&](OcrPrepareRequest& request) {
              core::log::info(kModule)
                  .kv("target", "local_ocr")
                  .kv("action", "prepare")
                  .kv("status", "started");
              const auto outcome = worker.backend->prepare(
                  worker.model_folder,
                  [&](const InstallProgress& event) { report_ocr_install_progress(worker.status, event); });
              worker.backend->unload();
              const auto disk = measure_ocr_model_disk_bytes(worker.model_folder, worker.models);
              if (auto guard = worker.status->lock()) {
                (*guard)->disk_bytes = disk;
                (*guard)->phase = LocalOcrPhase::verifying;
                // An interactive preparation stays marked as active, so others are still refused
                // until the waiting command records the outcome.
                if (!request.interactive) settle_prepare(**guard, outcome);
              }
              log_local_ocr_outcome("prepare", outcome, start, clock);
              // Sent with the status lock released, as the woken command takes that lock at once.
              if (request.reply) {
                // The install command settles an interactive outcome itself; when it no longer waits (its
                // task ended), nobody would, and the status would stay "verifying" with a preparation
                // active for good. So the worker settles it then.
                const bool delivered = std::exchange(request.reply, std::nullopt)->send(outcome);
                if (!delivered && request.interactive)
                  if (auto guard = worker.status->lock()) settle_prepare(**guard, outcome);
              } else if (request.interactive) {
                if (auto guard = worker.status->lock()) settle_prepare(**guard, outcome);
              }
              recently_recognised = false;
            },
            [&](OcrRemoveRequest& request) {
              // The engine is unloaded before its files are deleted.
              worker.backend->unload();
              // Stops at the first error, and files deleted up to then stay deleted. A file that
              // is already absent counts as removed, so removing models that were never installed
              // succeeds.
              auto outcome = [&]() -> core::Status {
                TRY(validate_ocr_cache_path(worker.model_folder));
                for (const auto& entry : worker.models.files) {
                  const auto path = worker.model_folder / entry.file;
                  TRY(validate_ocr_cache_path(path));
                  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                    return core::fail("local_ocr_remove_failed");
                }
                return core::ok();
              }();
              const auto disk = measure_ocr_model_disk_bytes(worker.model_folder, worker.models);
              bool installed_after = false;
              // A failed removal may have left all files or only some, so each is verified by size
              // and hash. If the first deletion fails, the complete set still counts as installed;
              // if the first succeeds and the second fails, the missing file makes it not
              // installed.
              if (!outcome) {
                installed_after = true;
                for (const auto& entry : worker.models.files)
                  if (!verify_ocr_model_file(worker.model_folder / entry.file, entry.size, entry.sha256)) {
                    installed_after = false;
                    break;
                  }
              }
              // One locked section ends the removal, so no reader sees the mark cleared with the
              // old phase.
              if (auto guard = worker.status->lock()) {
                auto& s = **guard;
                s.removing = false;
                s.active_request = std::monostate{};
                s.disk_bytes = disk;
                s.phase = outcome ? LocalOcrPhase::missing : LocalOcrPhase::failed;
                s.installed = outcome ? false : installed_after;
                s.failure_reason =
                    outcome ? std::nullopt : std::optional<std::string>(outcome.error().code());
                s.downloaded_bytes = 0;
              }
              log_local_ocr_outcome("remove", outcome, start, clock);
              // Replies only after the status is written, because the remove command takes its
              // snapshot on waking.
              if (request.reply) std::exchange(request.reply, std::nullopt)->send(outcome);
              recently_recognised = false;
            },
            [&](OcrRecognizeRequest& request) {
              // This error stands when the watchdog cannot start: no recognition runs without one.
              core::Result<OcrRecognitionView> outcome = core::fail("local_ocr_worker_unavailable");
              if (auto watchdog = spawn_ocr_deadline_watchdog(request.token)) {
                // The deadline is checked before the engine runs, as the request may have waited
                // in the queue, and again afterwards, so a result that came too late is returned
                // as an error. Either way control comes back here and the watchdog is stopped.
                outcome = [&]() -> core::Result<OcrRecognitionView> {
                  TRY(check_local_ocr_deadline(*request.token));
                  auto view =
                      TRY(worker.backend->recognize(worker.model_folder, *request.image, *request.token));
                  TRY(check_local_ocr_deadline(*request.token));
                  return view;
                }();
                stop_ocr_deadline_watchdog(*watchdog);
              }
              if (auto guard = worker.status->lock()) {
                auto& s = **guard;
                // Clears only its own entry: when recognition 4 ends while the status already
                // names 5, that entry stays.
                if (std::holds_alternative<ActiveRecognition>(s.active_request) &&
                    s.active_request_number == request.number)
                  s.active_request = std::monostate{};
              }
              log_local_ocr_outcome("recognize",
                                    outcome ? core::ok() : core::Status(core::fail(outcome.error())), start,
                                    clock);
              // A requester that stopped waiting (its own time-out) drops the answer with its channel.
              (void)request.reply.send(std::move(outcome));
              request.image.reset();
              request.token.reset();
              // Set after failed recognitions too, so the next wait has the idle deadline.
              recently_recognised = true;
            },
        },
        *next);
  }
}

}  // namespace
}  // namespace tavolet::ocr

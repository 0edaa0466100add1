/*
 * Runs English and Simplified Chinese translation on one worker thread and keeps a status that
 * other threads can read. Callers queue requests with send; run_worker takes them in order, and
 * Worker prepares, probes, removes or translates, then answers through the reply in the request.
 * Preparation and removal also publish their outcome to the locked status, which
 * request_local_translation reads before it queues anything. The loaded translator belongs to the
 * worker thread and has no lock. Destroying the state requests a stop, closes the queue and joins
 * the thread, in that order.
 */
#include "translation/local_translation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "translation/bergamot_engine.h"

namespace tavolet::translation {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

constexpr const char* kLog = "tavolet_lib::local_translation";

core::log::Line line(core::log::Level level, std::string_view action) {
  core::log::Line record(level, kLog);
  record.kv("target", "local_translation").kv("action", action);
  return record;
}

// Both times come from the monotonic clock, and the cast drops fractions: 1.9 ms is logged as 1.
std::int64_t elapsed_ms(const core::Clock& clock, core::MonoTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

// Sizes of the files below a folder, skipping names beginning "." and links.
Result<std::uint64_t> measure_folder(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail("local_translation_status_failed");
    const auto name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return fail("local_translation_status_failed");
    // The status is that of the link itself, so a linked folder is neither counted nor entered,
    // and links cannot lead the recursion in a circle.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      total += TRY(measure_folder(it->path()));
    } else if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (ec) return fail("local_translation_status_failed");
      total += size;
    }
  }
  // A directory iterator that fails to open or to advance becomes the end iterator, so the loop
  // simply stops. Without this check a folder read halfway would pass as a complete total.
  if (ec) return fail("local_translation_status_failed");
  return total;
}

}  // namespace

// Owns one read-only mapping from open until destruction. The spans handed out by bytes point
// straight into it, so whoever uses them must also keep the shared pointer.
class MappedFile {
 public:
  static Result<std::shared_ptr<MappedFile>> open(const fs::path& path) {
    // With O_NOFOLLOW the open fails when the last part of the path is a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("local_translation_model_load_failed");
    struct stat info {};
    // An empty file is refused here because mmap rejects a length of 0; folders and devices are
    // refused as well.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
      ::close(fd);
      return fail("local_translation_model_load_failed");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // The mapping stays valid after its descriptor is closed, so the descriptor can go at once
    // whether or not mmap succeeded.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return fail("local_translation_model_load_failed");
    // The constructor is private, which rules out make_shared, so the object is created with new.
    return std::shared_ptr<MappedFile>(new MappedFile(data, size));
  }
  ~MappedFile() { ::munmap(data_, size_); }
  // A copy would unmap the same range a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

const char* translation_phase_name(TranslationPhase phase) {
  switch (phase) {
    case TranslationPhase::missing:
      return "missing";
    case TranslationPhase::preparing:
      return "preparing";
    case TranslationPhase::ready:
      return "ready";
    case TranslationPhase::failed:
      return "failed";
    case TranslationPhase::removing:
      return "removing";
  }
  // Reached only by a value outside the enumeration.
  return "missing";
}

nlohmann::ordered_json translation_status_view(const TranslationStatus& status) {
  nlohmann::ordered_json view;
  view["provider"] = status.provider;
  view["installed"] = status.installed;
  view["downloadBytes"] = status.download_bytes;
  view["diskBytes"] = status.disk_bytes;
  view["phase"] = translation_phase_name(status.phase);
  // A default-constructed JSON value is null, so the key is present even when there is no reason.
  // Both branches name the type because the conditional needs a common one.
  view["failureReason"] =
      status.failure_reason ? nlohmann::ordered_json(*status.failure_reason) : nlohmann::ordered_json();
  return view;
}

Result<TranslationStatus> read_translation_status(TranslationEngine& engine, const fs::path& models_folder) {
  TranslationStatus status;
  // Both directions must be found: with English to Chinese alone on disk, installed is false and
  // the phase becomes missing.
  status.installed = engine.find_pair_files(models_folder, kEnglish, kSimplifiedChinese).has_value() &&
                     engine.find_pair_files(models_folder, kSimplifiedChinese, kEnglish).has_value();
  std::error_code ec;
  // An absent models folder is no error; the loop is skipped and disk_bytes stays 0.
  if (fs::is_directory(models_folder, ec)) {
    for (fs::directory_iterator it(models_folder, ec), end; it != end; it.increment(ec)) {
      if (ec) return fail("local_translation_status_failed");
      const auto name = it->path().filename().string();
      const auto entry = it->symlink_status(ec);
      if (ec) return fail("local_translation_status_failed");
      if (name.starts_with(".") || !fs::is_directory(entry)) continue;
      const auto size = TRY(measure_folder(it->path()));
      if (name == pair_folder_name(kEnglish, kSimplifiedChinese) ||
          name == pair_folder_name(kSimplifiedChinese, kEnglish))
        status.disk_bytes += size;
    }
    if (ec) return fail("local_translation_status_failed");
  }
  // Just two phases can come from disk. Preparing and removing are set or tested elsewhere, and a
  // failure is laid over this result by publish_translation_status.
  status.phase = status.installed ? TranslationPhase::ready : TranslationPhase::missing;
  return status;
}

namespace {

// Replaces the shared status with the outcome of a preparation or removal. A success is stored
// whole, which also clears an older failure_reason because the new status has none.
void publish_translation_status(LocalTranslationState& state, TranslationEngine& engine,
                                const TranslationStatusAnswer& result) {
  std::optional<TranslationStatus> fresh;
  if (!result) {
    // The disk is read before the lock is taken, so threads asking for the status do not wait for
    // the folder walk.
    if (auto read = read_translation_status(engine, state.models_folder())) fresh = *read;
  }
  auto guard = state.status.lock();
  if (!guard) {
    line(core::log::Level::error, "publish_status").kv("status", "error");
    return;
  }
  // On failure the fresh sizes are kept but installed and phase are overridden: if both pairs are
  // on disk and a probe fails, the status says failed and not installed, with the real disk_bytes.
  // If the disk cannot be read either, the previous sizes stay.
  if (result) {
    **guard = *result;
  } else if (fresh) {
    **guard = *fresh;
    (*guard)->installed = false;
    (*guard)->phase = TranslationPhase::failed;
    (*guard)->failure_reason = result.error().code();
  } else {
    (*guard)->installed = false;
    (*guard)->phase = TranslationPhase::failed;
    (*guard)->failure_reason = result.error().code();
  }
}

}  // namespace

// Used by the probes of a preparation and by translate. The engine's own error codes are replaced
// by one code per stage, so callers see whether the manifest, the file check or the loading
// failed.
Result<LoadedTranslator> load_pair_translator(TranslationEngine& engine,
                                              const TranslationWorkerConfig& config,
                                              std::string_view manifest_text, std::string_view source,
                                              std::string_view target) {
  auto records = engine.parse_model_records(manifest_text);
  if (!records) return fail("local_translation_model_manifest_invalid");
  // Takes refuse_translation_download where prepare passes its fetch function, so translating
  // never turns into a download.
  auto files = engine.ensure_pair_files(config, *records, source, target, refuse_translation_download);
  if (!files) return fail("local_translation_model_validation_failed");
  LoadedTranslator loaded;
  loaded.source = std::string(source);
  loaded.target = std::string(target);
  TranslatorFiles bytes;
  auto model = TRY_OR(MappedFile::open(files->model), "local_translation_model_load_failed");
  bytes.model = model->bytes();
  // The spans in bytes own nothing. Without this entry the file would be unmapped when the local
  // pointer goes, which for a vocabulary is the end of its loop pass, before open_translator runs.
  loaded.mappings.push_back(model);
  if (files->shortlist) {
    auto shortlist = TRY_OR(MappedFile::open(*files->shortlist), "local_translation_model_load_failed");
    bytes.shortlist = shortlist->bytes();
    loaded.mappings.push_back(shortlist);
  }
  for (const auto& path : files->vocabularies) {
    auto vocabulary = TRY_OR(MappedFile::open(path), "local_translation_model_load_failed");
    bytes.vocabularies.push_back(vocabulary->bytes());
    loaded.mappings.push_back(vocabulary);
  }
  loaded.translator = TRY_OR(engine.open_translator(bytes), "local_translation_model_load_failed");
  return loaded;
}

// ---- The state and its queue ----

LocalTranslationState::~LocalTranslationState() {
  // The stop comes first so that a download or wait under way ends early; closing the queue then
  // wakes an idle worker. The join must follow, since the worker uses this object through a plain
  // pointer.
  stop_.request_stop();
  close_queue();
  // Not joinable when the thread could not be started; joining then would throw.
  if (worker_.joinable()) worker_.join();
}

// The closed test and the push share one lock, so no request can slip in after the worker has
// found the queue closed and empty. On false the request is dropped along with its reply.
bool LocalTranslationState::send(TranslationRequest request) {
  std::lock_guard lock(queue_mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(request));
  queue_cv_.notify_one();
  return true;
}

void LocalTranslationState::close_queue() {
  std::lock_guard lock(queue_mutex_);
  closed_ = true;
  queue_cv_.notify_all();
}

// Blocks until there is a request or the queue is closed.
std::optional<TranslationRequest> LocalTranslationState::next_request() {
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  // Empty here means closed as well. What was queued before closing is still handed out: with two
  // requests waiting, two calls return them and the third returns nothing, which ends the worker.
  if (queue_.empty()) return std::nullopt;
  auto request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

namespace {

// What the worker thread owns.
struct Worker {
  // The reference stays valid for the whole run because the state's destructor joins this thread.
  LocalTranslationState& state;
  LocalTranslationOptions options;
  std::stop_token stop;
  TranslationWorkerConfig config;
  // One direction at a time. Requests for the same direction reuse it; alternating directions load
  // the files again at each switch.
  std::optional<LoadedTranslator> loaded;

  // Dereferenced without a test: create_local_translation_state has already filled in an absent
  // engine or clock.
  TranslationEngine& engine() { return *options.engine; }
  const core::Clock& clock() { return *options.clock; }

  // Does no work. As requests are handled in order, the answer tells the sender that all queued
  // before it is finished.
  void handle(TranslationFlushRequest& request) { request.reply.send(true); }

  // The body must return a Result, because a caught exception is turned into a fail value of that
  // same type.
  template <class F>
  auto guarded(F body) -> decltype(body()) {
    try {
      return body();
    } catch (...) {
      loaded.reset();
      return fail("local_translation_task_failed");
    }
  }

  // Loads one direction from disk and translates a short text, since files that pass their checks
  // may still not give a working translator. Blank output counts as failure, and the translator is
  // dropped on return.
  Result<void> probe(std::string_view source, std::string_view target, std::string_view text) {
    auto translator = TRY(load_pair_translator(engine(), config, options.manifest_text, source, target));
    auto out = translator.translator->translate(text);
    if (!out || core::trim_white_space(*out).empty())
      return fail("local_translation_model_validation_failed");
    return core::ok();
  }

  // Fetches both directions, proves each with a probe, then reports what is on disk. The first
  // failure ends it, so a failed first direction means the second is not attempted.
  TranslationStatusAnswer prepare() {
    loaded.reset();
    auto records = engine().parse_model_records(options.manifest_text);
    if (!records) return fail("local_translation_model_manifest_invalid");
    // Calling an empty std::function would throw, and guarded would then report the general task
    // failure instead of this code.
    if (!options.make_download_client) return fail("model_download_client_failed");
    auto client = options.make_download_client();
    if (!client) return fail("model_download_client_failed");
    TranslationFetchContext context;
    context.records = *records;
    // Taken once, so the two directions share one starting time and one client.
    context.started_at = clock().now();
    context.client = *client;
    context.clock = options.clock;
    context.service_origin = options.service_origin;
    context.check_url = options.check_download_url;
    context.stop = stop;
    // Holds the context by reference, which is sound because it is used solely by the calls below,
    // while the context is still alive.
    const FetchOperation fetch = [&context](const std::string& address, std::uint64_t offset, FetchSink& sink,
                                            const FetchProgress& progress) {
      return fetch_translation_model(context, address, offset, sink, progress);
    };
    for (const auto& [source, target] :
         {std::pair{kEnglish, kSimplifiedChinese}, std::pair{kSimplifiedChinese, kEnglish}}) {
      auto files = engine().ensure_pair_files(config, *records, source, target, fetch);
      if (files) continue;
      // A refused download address is no network failure (a build without the makers' service has none),
      // and the page must not tell the user to check the network for it. Every other cause is the download
      // failing as a whole.
      if (files.error().code() == "local_translation_model_source_invalid")
        return fail("local_translation_model_source_invalid");
      return fail("local_translation_download_failed");
    }
    TRY(probe(kEnglish, kSimplifiedChinese, "Hello"));
    TRY(probe(kSimplifiedChinese, kEnglish, "你好"));
    return read_translation_status(engine(), options.models_folder);
  }

  void handle(TranslationPrepareRequest& request) {
    const auto started = clock().now();
    line(core::log::Level::info, "install").kv("status", "started");
    auto result = guarded([&] { return prepare(); });
    loaded.reset();
    if (result) {
      line(core::log::Level::info, "install")
          .kv("status", "success")
          .kv("disk_bytes", result->disk_bytes)
          .kv("elapsed_ms", elapsed_ms(clock(), started));
    } else {
      line(core::log::Level::error, "install")
          .kv("status", "error")
          .kv("code", result.error().code())
          .kv("elapsed_ms", elapsed_ms(clock(), started));
    }
    // Published before the reply, so a caller that reads the status after its answer does not find
    // the phase still at preparing. It must also come before the result is moved away.
    publish_translation_status(state, engine(), result);
    // A background preparation carries no reply; its outcome is seen in the status and the log.
    if (request.reply) request.reply->send(std::move(result));
  }

  void handle(TranslationRemoveRequest& request) {
    // A deleted file keeps its disk space while it is still mapped, so the translator and its
    // mappings go before the folders do.
    loaded.reset();
    // The return type is written out because the body returns both a fail value and a status
    // result.
    TranslationStatusAnswer result = guarded([&]() -> TranslationStatusAnswer {
      // If the first removal fails the second folder is left alone, and the published status is
      // failed with the sizes still on disk.
      for (const auto* folder : {"en-zh-Hans", "zh-Hans-en"}) {
        if (!engine().remove_pair_files(options.models_folder, folder))
          return fail("local_translation_remove_failed");
      }
      return read_translation_status(engine(), options.models_folder);
    });
    if (result) {
      line(core::log::Level::info, "remove").kv("status", "success");
    } else {
      line(core::log::Level::error, "remove").kv("status", "error");
    }
    publish_translation_status(state, engine(), result);
    request.reply.send(std::move(result));
  }

  // Gives one output per input in the same order, or fails as a whole: an error in the third text
  // discards the first two translations.
  TranslationAnswer translate(const std::vector<std::string>& texts, const std::string& target) {
    std::string source;
    if (target == kSimplifiedChinese) {
      source = kEnglish;
    } else if (target == kEnglish) {
      source = kSimplifiedChinese;
    } else {
      return fail("invalid_target_language");
    }
    if (!loaded || loaded->source != source || loaded->target != target) {
      // Released before loading, so two directions are not held in memory together, and a failed
      // load leaves nothing behind that a later request could take for its own.
      loaded.reset();
      loaded = TRY(load_pair_translator(engine(), config, options.manifest_text, source, target));
    }
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
      if (core::trim_white_space(text).empty()) return fail("local_translation_response_invalid");
      auto translated = loaded->translator->translate(text);
      // The engine's code is passed on unchanged, and the translator is dropped so that the next
      // request loads a new one.
      if (!translated) {
        loaded.reset();
        return fail(translated.error().code());
      }
      // These bytes are U+FFFD, the replacement character, a sign of broken text in the output.
      if (translated->find("\xEF\xBF\xBD") != std::string::npos)
        return fail("local_translation_response_invalid");
      // Blank output does not fail the request: the original text takes its place, which keeps
      // outputs lined up with inputs.
      if (core::trim_white_space(*translated).empty()) {
        line(core::log::Level::info, "segment")
            .kv("status", "kept_original")
            .kv("reason", "empty_output")
            .kv("characters", core::scalar_count(text));
        out.push_back(text);
      } else {
        out.push_back(std::move(*translated));
      }
    }
    return out;
  }

  void handle(TranslateRequest& request) {
    // The log gets this count, the target, codes and times, but not the texts themselves.
    std::size_t characters = 0;
    for (const auto& text : request.texts) characters += core::scalar_count(text);
    const auto started = clock().now();
    // An engine that throws (a bad model, an allocation that fails) must neither end this thread, which
    // every later request needs, nor leave the caller without an answer. The translator it threw from is
    // dropped: its state is unknown.
    auto result = guarded([&] { return translate(request.texts, request.target); });
    if (result) {
      line(core::log::Level::info, "translate")
          .kv("status", "success")
          .kv("target", request.target)
          .kv("characters", characters)
          .kv("elapsed_ms", elapsed_ms(clock(), started));
    } else {
      line(core::log::Level::error, "translate")
          .kv("status", "error")
          .kv("target", request.target)
          .kv("code", result.error().code())
          .kv("elapsed_ms", elapsed_ms(clock(), started));
    }
    request.reply.send(std::move(result));
  }
};

}  // namespace

void LocalTranslationState::run_worker(LocalTranslationOptions options) {
  core::name_current_thread("local-translation");
  // The members are filled in declaration order. The options are moved here, so everything below
  // reads worker.options and not the parameter.
  Worker worker{*this, std::move(options), stop_.get_token(), {}, std::nullopt};
  worker.config.models_folder = worker.options.models_folder;
  if (worker.options.wait_between_attempts) {
    worker.config.wait_between_attempts = worker.options.wait_between_attempts;
  } else {
    // Captures copies of the clock and the stop token, so the wait depends on no local variable
    // and a stop can cut it short.
    worker.config.wait_between_attempts = [clock = worker.options.clock,
                                           stop = worker.stop](std::chrono::milliseconds delay) {
      clock->sleep_for(delay, stop);
    };
  }
  while (auto request = next_request()) {
    // Picks the handle overload by request type; a new type in the variant does not compile until
    // Worker has one for it.
    std::visit([&](auto& r) { worker.handle(r); }, *request);
  }
  line(core::log::Level::debug, "worker_exit").kv("status", "success");
  worker.loaded.reset();
}

Result<std::shared_ptr<LocalTranslationState>> create_local_translation_state(
    LocalTranslationOptions options) {
  std::shared_ptr<LocalTranslationState> state(new LocalTranslationState());
  if (!options.engine) options.engine = std::make_shared<BergamotEngine>();
  if (!options.clock) options.clock = core::system_clock_ptr();
  // Set before the thread starts, since the worker reads the models folder without a lock and the
  // options are moved into the thread.
  state->clock_ = options.clock;
  state->models_folder_ = options.models_folder;
  try {
    // Captures a plain pointer on purpose: a shared one would keep the state alive from its own
    // worker, and the destructor that stops the worker would not run.
    state->worker_ = std::thread(
        [raw = state.get(), options = std::move(options)]() mutable { raw->run_worker(std::move(options)); });
  } catch (const std::system_error&) {
    return fail("local_translation_worker_start_failed");
  }
  return state;
}

// Sets the phase to preparing on the caller's thread, before the worker has begun, so a second
// call sees the work as under way.
Result<bool> queue_local_translation_prepare(LocalTranslationState& state,
                                             std::optional<core::Reply<TranslationStatusAnswer>> reply,
                                             bool background) {
  // Held until the function returns. Test, phase change and queueing are thus one step: two
  // callers cannot both queue a preparation, and the worker cannot publish its result before
  // preparing is set. The queue lock is taken inside this one, so code holding the queue lock must
  // not take the status lock.
  auto guard = TRY(state.status.lock());
  if (guard->installed && guard->phase == TranslationPhase::ready) return false;
  if (guard->phase == TranslationPhase::preparing || guard->phase == TranslationPhase::removing) {
    // A preparation or removal under way is fine for a background call but an error for a caller
    // expecting an answer.
    if (background) return false;
    return fail("local_translation_operation_in_progress");
  }
  guard->installed = false;
  guard->phase = TranslationPhase::preparing;
  if (!state.send(TranslationPrepareRequest{std::move(reply)})) {
    // Left at preparing, the phase would make each later call report an operation in progress that
    // nobody is carrying out.
    guard->phase = TranslationPhase::failed;
    return fail("local_translation_worker_unavailable");
  }
  line(core::log::Level::debug, "prepare").kv("status", "queued").kv("background", background);
  return true;
}

// Returns a copy, so the lock is not held by the caller and the values may be out of date soon
// after.
Result<TranslationStatus> snapshot_translation_status(LocalTranslationState& state) {
  auto guard = TRY(state.status.lock());
  return *guard;
}

TranslationAnswer request_local_translation(LocalTranslationState& state, std::vector<std::string> texts,
                                            std::string target) {
  const auto status = TRY(snapshot_translation_status(state));
  // Answers at once instead of queueing behind a long download. While a preparation or removal is
  // under way the phase is not ready, so this code is returned then too.
  if (!status.installed || status.phase != TranslationPhase::ready)
    return fail("local_translation_models_missing");
  auto [reply, answer] = core::make_one_shot<TranslationAnswer>(state.clock());
  if (!state.send(TranslateRequest{std::move(reply), std::move(texts), std::move(target)}))
    return fail("local_translation_worker_unavailable");
  // The 90 seconds include time spent behind other requests. Giving up does not withdraw the
  // request; the worker still handles it when its turn comes.
  auto result = answer.wait_for(kTranslationRequestWait);
  if (!result) return fail("local_translation_timeout");
  // There are two results here: the outer one is the wait, the inner one the worker's answer,
  // which may itself be an error.
  return std::move(*result);
}

void prepare_local_translation_at_startup(LocalTranslationState& state, std::stop_token stop) {
  core::ignore_error(queue_local_translation_prepare(state, std::nullopt, true),
                     "a background preparation that cannot be queued is tried again on the next start");
  // Sent even when no preparation was queued, because one started by another caller may be ahead
  // in the queue. With nothing ahead, the answer comes quickly.
  auto [reply, answer] = core::make_one_shot<bool>(state.clock());
  if (!state.send(TranslationFlushRequest{std::move(reply)})) {
    line(core::log::Level::error, "startup_prepare").kv("code", "local_translation_worker_unavailable");
    return;
  }
  // Without a limit, except that the program's end stops the wait.
  auto flushed = answer.wait(stop);
  // A wait cancelled by the stop token is the normal end of the program and is not logged as an
  // error.
  if (!flushed && flushed.error().code() != core::kReplyCancelled) {
    line(core::log::Level::error, "startup_prepare").kv("code", "local_translation_worker_unavailable");
  }
}

}  // namespace tavolet::translation

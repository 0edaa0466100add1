/*
 * Keeps the state of file conversion and leads its one job slot from selection through claim and
 * run to release. A request is checked, takes the slot under the job lock and hands its work to a
 * RunThreads thread; the run publishes into the job record and the channel and ends in
 * finish_conversion_job, which frees the slot. A successful claim therefore needs a release on
 * each path that follows. Copies of ConversionState share the job record and the format cache,
 * while a run's copy gives up the thread owner.
 */
#include "conversion/conversion_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "conversion/converter_worker.h"
#include "conversion/image_conversion.h"
#include "core/log.h"

namespace tavolet::conversion {

using core::fail;
using nlohmann::json;

namespace {

constexpr std::string_view kStateUnavailable = "conversion_state_unavailable";

// Sixteen hex digits from the system's random source: a run's work folder cannot be guessed or collide
// with a killed program's.
std::string new_run_mark() {
  std::random_device source;
  std::uint64_t value = (std::uint64_t{source()} << 32) ^ source();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (auto& c : out) {
    // Each digit takes the lowest four bits, so the mark shows the value's digits in reverse: a
    // value ending in 2f gives a mark starting with "f2".
    c = kHex[value & 15];
    value >>= 4;
  }
  return out;
}

}  // namespace

// The bodies get no stop token, so the joins wait until each run has ended by itself. The mutex is
// held meanwhile: a body that called start on this owner now would wait forever, which is why a
// run must hold a strong pointer to the owner while it uses it.
RunThreads::~RunThreads() {
  std::lock_guard lock(mutex_);
  // A run that started a later thread may hold the owner last; it cannot wait for itself.
  for (auto& entry : threads_)
    if (entry.thread.get_id() == std::this_thread::get_id()) entry.thread.detach();
  threads_.clear();  // joins
}

bool RunThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Erasing an entry joins its thread, and a thread whose flag is set has nothing left but its
  // exit, so this hardly waits. The flag is shared because a detached thread still sets it after
  // its entry is gone.
  std::erase_if(threads_, [](const Entry& entry) { return entry.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([body = std::move(body), done] {
      // A thread's body answers its failures itself; whatever still escapes it (memory the machine cannot
      // give while the last status is built) is logged, and never ends the program through std::terminate.
      try {
        body();
      } catch (...) {
        core::log::warn("tavolet_lib::conversion")
            .kv("target", "conversion")
            .kv("action", "thread")
            .kv("code", "exception");
      }
      done->store(true);
    });
    threads_.push_back(Entry{std::move(done), std::move(thread)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

ConversionState::ConversionState(const std::filesystem::path& data_folder, ConversionDesktop desktop_services)
    : root(data_folder / "managed-tools"),
      work_root(data_folder / "conversion-work"),
      run_mark(new_run_mark()),
      job(std::make_shared<JobRecord>(std::string(kStateUnavailable))),
      format_cache(std::make_shared<FormatCache>()),
      desktop(std::move(desktop_services)) {
  if (desktop.clock) format_cache->created = desktop.clock->now();
}

// Accepts 1 to 100 absolute paths of regular files, each up to and including 4 GiB; the first path
// that fails decides the error. An empty list gets the same code as one that is too long. stat
// follows links, so a link to a regular file passes.
core::Status validate_conversion_inputs(const Paths& paths) {
  if (paths.empty() || paths.size() > kMaxConversionFiles) return fail("conversion_too_many_files");
  for (const auto& path : paths) {
    // Absolute paths stand for the drive-letter paths of the desktop this was first written for.
    if (!path.is_absolute()) return fail("conversion_input_invalid");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("conversion_file_missing");
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxConversionFileBytes)
      return fail("conversion_input_invalid");
  }
  return core::ok();
}

// Takes 1 to 24 ASCII letters, digits or underscores: "mp4" passes, "tar.gz" fails at the dot.
core::Status validate_conversion_target(std::string_view target) {
  if (target.empty() || target.size() > 24) return fail("conversion_target_invalid");
  for (char c : target) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return fail("conversion_target_invalid");
  }
  return core::ok();
}

std::string path_text(const std::filesystem::path& path) {
  // Ill-formed UTF-8 becomes U+FFFD, one for each byte that starts no well-formed sequence.
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the sequence length; 0 marks a byte that cannot lead one, such as a
    // stray continuation byte. A sequence cut off by the end of the text is bad too.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool good = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; good && k < length; ++k)
      good = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (good && length > 1) {
      // The mask keeps the lead byte's payload bits. For C3 A9 the length is 2, C3 & 1F gives 3,
      // and 3 * 64 + 41 is 233, U+00E9.
      std::uint32_t code = c & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // The least code point each length may carry, indexed by length, refuses overlong forms: C0
      // AF decodes to 2F, below 80, and becomes two replacement characters because the loop moves
      // on one byte at a time. Surrogates are refused as well.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      good = code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (good) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

core::Result<std::filesystem::path> claim_free_name(const std::filesystem::path& folder, const std::string& base,
                                                    const std::string& extension,
                                                    const std::function<int(const std::filesystem::path&)>& claim) {
  const std::string dot = extension.empty() ? "" : "." + extension;
  for (int number = 1; number <= 10000; ++number) {
    const auto candidate =
        folder / (number == 1 ? base + dot : base + " (" + std::to_string(number) + ")" + dot);
    // The claim itself takes the name, so no other program can slip in between a check and the
    // creation. An empty extension adds no dot: "notes" is followed by "notes (2)".
    const int error = claim(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) break;
  }
  return fail("conversion_output_unwritable");
}

json selection_json(const Paths& paths) {
  json list = json::array();
  for (const auto& path : paths)
    list.push_back(json{{"name", path_text(path.filename())}, {"path", path_text(path)}});
  return list;
}

// The busy test and the claim happen under one lock, so two requests cannot both win. Each claim
// makes a new cancel flag, which keeps a cancel meant for an earlier run from ending this one.
core::Result<Claim> claim_conversion_job(JobRecord& job) {
  auto guard = TRY(job.lock());
  if (guard->busy) return fail("conversion_busy");
  guard->busy = true;
  guard->cancel_flag = std::make_shared<std::atomic<bool>>(false);
  return Claim{guard->selected_files, guard->cancel_flag};
}

// Takes the job lock itself, so callers must not hold it, and lets it go before sending. The
// channel gets a JSON string holding the serialised status, not the object; the replace handler
// puts U+FFFD for ill-formed UTF-8 where dump would otherwise throw. If the lock fails, the status
// is still sent.
void publish_conversion_status(JobRecord& job, const shell::ProgressChannel& channel, const json& status) {
  if (auto guard = job.lock()) (*guard)->last_status = status;
  channel.send(json(status.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// An error status carries over the files of the last status, so outputs already listed there can
// still be opened. It is published before busy falls; the other way round, it could overwrite the
// first status of a new run.
void finish_conversion_job(JobRecord& job, const shell::ProgressChannel& channel,
                           std::optional<std::string> error_code) {
  if (error_code) {
    json files = json::array();
    if (auto guard = job.lock()) {
      const json& last = (*guard)->last_status;
      if (last.is_object() && last.contains("files")) files = last["files"];
    }
    publish_conversion_status(job, channel, json{{"kind", "error"}, {"code", *error_code}, {"files", files}});
  }
  if (auto guard = job.lock()) {
    (*guard)->busy = false;
    (*guard)->worker_input.reset();
  }
}

// The image path polls the cancel flag it is given, while the worker path gets the job record,
// through which cancel_conversion_job reaches the worker's input. Both paths, exceptions included,
// meet at the one finish call that frees the slot.
void run_conversion_job(const ConversionState& state, const Paths& paths, const std::string& target, bool advanced,
                        const shell::ProgressChannel& channel, const CancelFlag& cancel) {
  // Nothing a run meets (memory the machine cannot give included) may end the program: the run fails.
  const auto failed = [&](const char* what) {
    core::log::warn("tavolet_lib::conversion")
        .kv("target", "conversion")
        .kv("action", "run")
        .kv("code", "exception")
        .kv("what", what);
    return fail(advanced ? "conversion_worker_failed" : "conversion_image_unsupported");
  };
  core::Status outcome = fail("conversion_worker_failed");
  try {
    publish_conversion_status(*state.job, channel, json{{"kind", "starting"}});
    outcome = advanced ? run_converter_worker(state, *state.job, paths, target, channel)
                       : convert_images(paths, target, *state.job, channel, cancel);
  } catch (const std::exception& error) {
    outcome = failed(error.what());
  } catch (...) {
    outcome = failed("an exception of no standard type");
  }
  finish_conversion_job(*state.job, channel,
                        outcome ? std::nullopt : std::optional<std::string>(outcome.error().text()));
}

// Given files are checked before the lock, then stored and claimed under a single lock, so no
// other request can change the selection in between. Without files the staged selection is used.
// Success means that the thread started; the result comes through the channel.
core::Status start_file_conversion(const ConversionState& state, std::optional<Paths> files,
                                   const std::string& target, bool advanced, shell::ProgressChannel channel) {
  TRY(validate_conversion_target(target));
  Claim claim;
  if (files) {
    TRY(validate_conversion_inputs(*files));
    auto guard = TRY(state.job->lock());
    if (guard->busy) return fail("conversion_busy");
    guard->selected_files = *files;
    guard->last_status = nullptr;
    guard->busy = true;
    guard->cancel_flag = std::make_shared<std::atomic<bool>>(false);
    claim = Claim{*files, guard->cancel_flag};
  } else {
    claim = TRY(claim_conversion_job(*state.job));
    if (claim.files.empty()) {
      // Nothing has run yet, so the slot is handed back directly and the last status stays as it
      // was.
      auto guard = TRY(state.job->lock());
      guard->busy = false;
      return fail("conversion_no_files");
    }
  }
  // The run's copy shares the slot but not the thread owner, which it must never end from inside itself.
  ConversionState run_state = state;
  run_state.threads.reset();
  const bool started = state.threads->start(
      [state = std::move(run_state), paths = std::move(claim.files), target, advanced, channel, cancel = claim.cancel] {
        run_conversion_job(state, paths, target, advanced, channel, cancel);
      });
  if (!started) {
    // No thread, no run: the slot goes back at once and the page hears why.
    finish_conversion_job(*state.job, channel, std::string("conversion_worker_start_failed"));
    return fail("conversion_worker_start_failed");
  }
  return core::ok();
}

// A refused selection leaves the earlier one in place. The status is stored but not sent, so the
// page finds it through get_conversion_status.
core::Status stage_conversion_selection(JobRecord& job, const Paths& paths) {
  TRY(validate_conversion_inputs(paths));
  auto guard = TRY(job.lock());
  if (guard->busy) return fail("conversion_busy");
  guard->selected_files = paths;
  guard->last_status = json{{"advanced", true}, {"kind", "selection"}};
  return core::ok();
}

// With no run active this still succeeds and does no harm, since the next claim brings its own
// flag. The worker input's lock is taken while the job lock is held; code that needs both must
// keep this order.
core::Status cancel_conversion_job(JobRecord& job) {
  auto guard = TRY(job.lock());
  guard->cancel_flag->store(true);
  if (guard->worker_input) {
    if (auto input = guard->worker_input->lock(); input && **input)
      core::ignore_error((**input)->write_now("cancel\n"), "the watchdog ends a worker that cannot hear it");
  }
  return core::ok();
}

// The index counts through the outputs of all files in order: with outputs [a, b], [] and [c],
// index 2 is c. Entries without an outputs array take up no number. The lock ends before the disk
// and the opener are used, so a slow desktop does not hold up a run's statuses.
core::Status open_conversion_result(const ConversionState& state, std::uint64_t index) {
  std::string output;
  {
    auto guard = TRY(state.job->lock());
    const json& last = guard->last_status;
    if (!last.is_object() || !last.contains("files") || !last["files"].is_array())
      return fail("conversion_result_missing");
    std::uint64_t position = 0;
    bool found = false;
    for (const auto& entry : last["files"]) {
      if (!entry.is_object() || !entry.contains("outputs") || !entry["outputs"].is_array()) continue;
      for (const auto& item : entry["outputs"]) {
        if (position++ != index) continue;
        if (!item.is_string()) return fail("conversion_result_missing");
        output = item.get<std::string>();
        found = true;
        break;
      }
      if (found) break;
    }
    if (!found) return fail("conversion_result_missing");
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(output, ec);
  if (ec || !std::filesystem::exists(absolute, ec)) return fail("conversion_result_missing");
  if (!state.desktop.opener) return fail("conversion_result_missing");
  TRY_OR(state.desktop.opener->reveal_path(absolute.string()), "conversion_result_missing");
  return core::ok();
}

// Looks at presence, not content, so a damaged file still counts. A lookup that fails counts as
// missing, and a layer without files needs the receipt alone.
bool is_component_installed(const std::filesystem::path& root, const Component& component) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / component_receipt_path(component), ec)) return false;
  return std::all_of(component.layer.files.begin(), component.layer.files.end(), [&](const auto& file) {
    return std::filesystem::is_regular_file(root / file.path, ec);
  });
}

bool is_conversion_busy(JobRecord& job) {
  auto guard = job.lock();
  return !guard || (*guard)->busy;
}

core::Result<json> get_conversion_status(const ConversionState& state, bool gesture_enabled) {
  // The lock is held until the answer is built, so busy, files and last describe the same moment;
  // a run's next status waits that long.
  auto guard = TRY(state.job->lock());
  auto catalog = TRY(load_conversion_catalog());
  json components = json::array();
  for (const auto& component : *catalog) {
    components.push_back(json{{"id", component.id},
                              {"name", component.name},
                              {"version", component.version},
                              {"installed", is_component_installed(state.root, component)},
                              {"downloadBytes", component_download_bytes(component)},
                              {"installedBytes", component_installed_bytes(component)}});
  }
  return json{{"busy", guard->busy},
              {"components", std::move(components)},
              {"files", selection_json(guard->selected_files)},
              {"gestureEnabled", gesture_enabled},
              {"last", guard->last_status}};
}

}  // namespace tavolet::conversion

/*
 * Finds the formats the converter worker reports for a set of files and keeps the answers by
 * extension in a cache. The cache belongs to one signature of the installed components, and a
 * request that brings another signature empties it. Each request takes the signature, reads or
 * fills slots, then takes the signature again, so an answer that spans a change is not returned.
 * The cache mutex guards the map and its signature, while a slot's own mutex is held for a whole
 * worker run. A background warm-up sends empty sample files along the same path.
 */
#include "conversion/format_inspection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "conversion/converter_worker.h"
#include "conversion/format_key.h"
#include "core/log.h"

namespace tavolet::conversion {

using core::fail;
using nlohmann::json;

namespace {

constexpr std::string_view kWarmupExtensions[] = {"docx", "png", "pdf", "jpg",  "xlsx", "pptx", "mp4", "mp3",
                                                  "zip",  "txt", "webp", "wav", "mov",  "jpeg", "gif", "doc",
                                                  "xls",  "ppt", "mkv",  "md",  "csv",  "svg",  "7z",  "tar.gz"};
constexpr auto kWarmupSpacing = std::chrono::milliseconds(20);

// A changed time or size changes the signature: 1024 bytes modified at 5 s and 7 ns give
// "5.7:1024;". A path that stat cannot read gives "-;", so a file appearing or vanishing shows
// too.
std::string stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-;";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size) + ";";
}

// Slots are shared pointers so that clearing the map need not wait for a worker: a thread still
// filling a dropped slot finishes safely, and later lookups just don't find its value.
std::shared_ptr<FormatSlot> slot_for(FormatCache& cache, const std::string& signature, const std::string& key) {
  std::lock_guard lock(cache.mutex);
  if (cache.signature != signature) {
    cache.slots.clear();
    cache.signature = signature;
  } else if (cache.slots.size() >= kMaxFormatCacheKeys && !cache.slots.contains(key)) {
    // At the limit a new key drops all slots; a key already present adds nothing, so it leaves
    // them alone.
    cache.slots.clear();
  }
  auto& slot = cache.slots[key];
  if (!slot) slot = std::make_shared<FormatSlot>();
  return slot;
}

// The slot's value, asking the worker for these files on a miss; a failure leaves the slot empty.
core::Result<json> fill_slot(const ConversionState& state, FormatSlot& slot, const Paths& files,
                             const CancelFlag& cancel) {
  // Held across the worker run, so a second request for the same key waits here and then takes the
  // stored value instead of starting its own worker.
  std::lock_guard lock(slot.mutex);
  if (slot.value) return *slot.value;
  auto value = TRY(request_worker_inspection(state, files, cancel));
  slot.value = value;
  return value;
}

std::optional<json> cached(FormatCache& cache, const std::string& signature, const std::string& key) {
  std::shared_ptr<FormatSlot> slot;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.signature != signature) return std::nullopt;
    auto it = cache.slots.find(key);
    if (it == cache.slots.end()) return std::nullopt;
    slot = it->second;
  }
  // The cache mutex is already released here, because this lock may wait for a whole worker run
  // and would otherwise block requests for other keys.
  std::lock_guard lock(slot->mutex);
  return slot->value;
}

// The formats of the first list whose id occurs in every other list.
json intersection(const std::vector<json>& values) {
  if (!values[0].is_array()) return json::array();
  json out = json::array();
  // Entries and order come from the first list: ids [pdf, png, txt] against [png, pdf] leave [pdf,
  // png].
  for (const auto& format : values[0]) {
    const bool everywhere = std::all_of(values.begin() + 1, values.end(), [&](const json& other) {
      return other.is_array() && std::any_of(other.begin(), other.end(), [&](const json& f) {
               return f.is_object() && format.is_object() && f.value("id", json()) == format.value("id", json());
             });
    });
    if (everywhere) out.push_back(format);
  }
  return out;
}

}  // namespace

std::string format_extension_key(const std::filesystem::path& file) {
  return extension_key_of_name(path_text(file.filename()));
}

// Keys must arrive sorted so that one set always gives one text, such as ["docx","pdf"]; the
// quoting keeps the borders between keys clear.
std::string format_set_key(const std::vector<std::string>& sorted_keys) { return json(sorted_keys).dump(); }

// A catalog that fails to load, or has no "core" entry, counts as not installed.
bool is_core_component_installed(const ConversionState& state) {
  auto catalog = load_conversion_catalog();
  if (!catalog) return false;
  for (const auto& component : **catalog)
    if (component.id == "core") return is_component_installed(state.root, component);
  return false;
}

core::Result<std::string> conversion_components_signature(const ConversionState& state) {
  auto catalog = TRY(load_conversion_catalog());
  std::string signature;
  const char* path = std::getenv("PATH");
  signature += path ? "PATH=" + std::string(path) : std::string("no PATH");
  signature += "|";
  const auto now = state.desktop.clock ? state.desktop.clock->now() : core::MonoClock::now();
  const auto since = now - state.format_cache->created;
  // The count of elapsed periods makes cached answers expire even when no file changed; a clock
  // reading before the cache's creation counts as 0.
  signature += std::to_string(since.count() < 0 ? 0 : since / kFormatCachePeriod);
  signature += "|";
  for (const auto& component : *catalog) {
    signature += stamp(state.root / component_receipt_path(component));
    signature += stamp(state.root / (std::string(kComponentsFolder) + component.id));
    // Linux programs have no ".exe": the files under the component's "bin/" are its programs.
    const std::string programs = std::string(kComponentsFolder) + component.id + "/bin/";
    for (const auto& file : component.layer.files)
      if (file.path.starts_with(programs)) signature += stamp(state.root / file.path);
  }
  return signature;
}

core::Result<json> request_worker_inspection(const ConversionState& state, const Paths& files,
                                             const CancelFlag& cancel) {
  // A separate job record keeps the inspection's status and cancel flag out of the user's
  // conversion in `state.job`; the answer is then read from this record's last status.
  JobRecord job{"conversion_state_unavailable"};
  if (auto guard = job.lock()) (*guard)->cancel_flag = cancel;
  const shell::ProgressChannel nowhere;
  TRY(run_converter_worker(state, job, files, "__inspect", nowhere));
  auto guard = job.lock();
  if (!guard) return fail("conversion_state_unavailable");
  const json& last = (*guard)->last_status;
  if (!last.is_object() || last.value("kind", json()) != "formats") return fail("conversion_format_inspection_failed");
  // A missing list becomes JSON null, which intersection() treats like an empty list.
  return last.contains("formats") ? last["formats"] : json(nullptr);
}

core::Result<json> inspect_conversion_formats(const ConversionState& state, const Paths& files,
                                              const CancelFlag& cancel) {
  for (int attempt = 0;; ++attempt) {
    TRY(validate_conversion_inputs(files));
    const auto started = core::MonoClock::now();
    const auto before = TRY(conversion_components_signature(state));
    // Groups by key in ascending order; the representative of a group is its last file.
    std::map<std::string, std::filesystem::path> groups;
    for (const auto& file : files) groups[format_extension_key(file)] = file;
    if (cancel->load()) return fail("conversion_cancelled");
    auto& cache = *state.format_cache;
    json value;
    // With one extension a single file stands for all, so fifty PDFs need at most one worker run
    // per attempt.
    if (groups.size() == 1) {
      auto slot = slot_for(cache, before, groups.begin()->first);
      value = TRY(fill_slot(state, *slot, Paths{groups.begin()->second}, cancel));
    } else {
      std::vector<json> values;
      std::vector<std::string> keys;
      for (const auto& [key, file] : groups) {
        keys.push_back(key);
        if (auto found = cached(cache, before, key)) values.push_back(*found);
      }
      // Single answers are combined only if every key has one. For docx, pdf and png with png
      // missing, the worker is asked about all files together and the result goes under the set's
      // key.
      if (values.size() == groups.size()) {
        value = intersection(values);
      } else {
        auto slot = slot_for(cache, before, format_set_key(keys));
        value = TRY(fill_slot(state, *slot, files, cancel));
      }
    }
    // Waiting for another request's slot does not watch this flag, so it is tested again
    // afterwards.
    if (cancel->load()) return fail("conversion_cancelled");
    const auto after = TRY(conversion_components_signature(state));
    if (after != before) {
      // A component, PATH or the cache period changed meanwhile. The first time everything
      // restarts with a fresh signature; a second change ends in an error.
      if (attempt == 0) continue;
      return fail("conversion_components_changed");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(core::MonoClock::now() - started);
    core::log::debug("tavolet_lib::conversion::inspection")
        .kv("target", "conversion")
        .kv("action", "inspect")
        .kv("files", files.size())
        .kv("elapsed_us", elapsed.count());
    return value;
  }
}

void start_format_warmup(const ConversionState& state, RunThreads& threads) {
  // The exchange lets one warm-up run at a time; the flag is cleared when it ends, or below if its
  // thread did not start.
  if (state.format_cache->warming.exchange(true)) return;
  ConversionState copy = state;
  copy.threads.reset();
  if (!threads.start([copy] { warm_format_cache(copy); })) state.format_cache->warming.store(false);
}

void warm_format_cache(const ConversionState& state) {
  const auto started = core::MonoClock::now();
  if (is_core_component_installed(state)) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / ".tmpXXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      const std::filesystem::path folder = pattern;
      const auto never = std::make_shared<std::atomic<bool>>(false);
      for (auto extension : kWarmupExtensions) {
        // Gives way to a conversion; leaving by break still removes the folder and clears the
        // flag.
        if (is_conversion_busy(*state.job)) break;
        const auto sample = folder / ("format." + std::string(extension));
        // The result is dropped because the filled slot is what counts, and a failure simply moves
        // on to the next extension.
        if (std::ofstream(sample, std::ios::binary).good()) (void)inspect_conversion_formats(state, {sample}, never);
        std::this_thread::sleep_for(kWarmupSpacing);
      }
      std::filesystem::remove_all(folder, ec);
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::MonoClock::now() - started);
  core::log::debug("tavolet_lib::conversion::inspection")
      .kv("target", "conversion")
      .kv("action", "warm_formats")
      .kv("elapsed_ms", elapsed.count());
  // An early return above would leave the flag set and stop every later warm-up.
  state.format_cache->warming.store(false);
}

}  // namespace tavolet::conversion

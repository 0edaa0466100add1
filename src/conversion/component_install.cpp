/*
 * Fetches, checks and installs the converter components that a request names, on a thread that
 * holds the conversion job slot. prepare_conversion_components checks the ids, claims the slot and
 * starts the thread; run_installation then takes each missing component through install_one, which
 * fetches the parts, stages the package and switches the folder in. One running byte count spans
 * the whole run. Errors travel up as codes to install_conversion_components, which finishes the
 * job and so frees the slot before the format warm-up starts.
 */
#include "conversion/component_install.h"

#include <fcntl.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "conversion/format_inspection.h"
#include "core/uuid.h"
#include "ocr/model_download.h"
#include "update_core/lib.h"
#include "update_core/packages.h"

namespace tavolet::conversion {

namespace fs_ = std::filesystem;
using core::fail;
using core::FileOps;
using nlohmann::json;

namespace {

core::Result<fs_::path> resolve_folder(const fs_::path& root, const std::string& relative, std::string_view last,
                                       FileOps& fs) {
  // The extra last segment makes the path check cover the folder itself.
  const auto resolved = TRY(update_core::resolve_update_path(root, relative + "/" + std::string(last), fs));
  return resolved.parent_path();
}

// The part path with its last extension ("001", "002", ...) replaced by "partial".
fs_::path partial_path(const fs_::path& part) {
  // Parts that differ in their last extension alone share this name: pack.001 and pack.002 both
  // give pack.partial. That works because parts are fetched one at a time and each download
  // replaces the file first.
  auto partial = part;
  partial.replace_extension(".partial");
  return partial;
}

// Streams one part into its partial file and renames it once size and digest have matched, so an
// interrupted transfer leaves nothing under the part's own name. The handlers refuse by setting
// failure and returning false; the code after the transfer turns that into the returned error.
// done covers the earlier parts, and the caller adds this one.
core::Status download_part(core::HttpTransport& client, const update_core::Part& part, const fs_::path& part_path,
                           const std::string& name, std::uint64_t done, std::uint64_t total,
                           const ConversionState& state, const CancelFlag& cancel,
                           const shell::ProgressChannel& channel, FileOps& fs) {
  const auto url = TRY(ocr::validate_model_download_url(part.url));
  core::HttpRequest request;
  request.url = url.href();
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kComponentDownloadCeiling);
  const auto partial = partial_path(part_path);
  std::optional<core::Error> failure;
  int fd = -1;
  std::uint64_t part_done = 0;
  std::string block;
  block.reserve(kComponentDownloadBlockBytes);

  // Writes the collected bytes, then publishes and looks for a cancel, so both happen once a block
  // and not once a network chunk. part_done already includes this block, since on_chunk counts
  // bytes before it calls here.
  const auto flush_block = [&]() -> bool {
    if (block.empty()) return true;
    if (core::write_all(fs, fd, std::as_bytes(std::span(block.data(), block.size())))) {
      failure = core::Error("conversion_component_write_failed");
      return false;
    }
    block.clear();
    publish_conversion_status(*state.job, channel,
                              json{{"component", name},
                                   {"downloadedBytes", done + part_done},
                                   {"kind", "preparing"},
                                   {"totalBytes", total}});
    if (cancel->load()) {
      failure = core::Error("conversion_cancelled");
      return false;
    }
    return true;
  };

  // The watchdog ends the transfer when no answer came within the client's bound, or when the body stood
  // still for the stall bound; libcurl looks at the token at least once a second, also while idle.
  auto& clock = state.desktop.clock ? *state.desktop.clock : core::system_clock();
  const auto started = clock.now();
  std::atomic<core::MonoTime> last_activity{started};
  std::atomic<bool> answered{false};
  std::atomic<bool> timed_out{false};
  std::stop_source stop_transfer;
  std::jthread watchdog([&](std::stop_token stop) {
    while (clock.sleep_for(std::chrono::milliseconds(250), stop)) {
      const auto now = clock.now();
      // Before the answer the wait counts from the start of the transfer, afterwards from the last
      // head or chunk. With the last chunk at second 100, the first check after second 160 ends
      // the transfer.
      const bool late = answered.load() ? now - last_activity.load() > kComponentDownloadStall
                                        : now - started > ocr::kModelDownloadRequestTimeout;
      if (late) {
        timed_out.store(true);
        stop_transfer.request_stop();
        return;
      }
    }
  });

  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    answered.store(true);
    last_activity.store(clock.now());
    if (head.status >= 400 && head.status <= 599) {
      failure = core::Error("conversion_download_failed");
      return false;
    }
    // An answer without a length passes here; the count in on_chunk then stops a body that is too
    // long, and the final digest check refuses one that is too short.
    if (head.content_length && *head.content_length != part.bytes) {
      failure = core::Error("conversion_download_size_invalid");
      return false;
    }
    // A fresh file every time: whatever lay at the partial name (a link included) is replaced, not written.
    (void)fs.remove(partial);
    auto opened = fs.create_exclusive(partial);
    if (!opened) {
      failure = core::Error("conversion_component_write_failed");
      return false;
    }
    fd = *opened;
    if (cancel->load()) {
      failure = core::Error("conversion_cancelled");
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    last_activity.store(clock.now());
    while (!chunk.empty()) {
      // Cutting at the block's edge keeps the block within its reserved size. With 131,000 bytes
      // collected and a chunk of 200, take is 72, the block is flushed and the other 128 bytes
      // start the next one.
      const auto take = std::min(chunk.size(), kComponentDownloadBlockBytes - block.size());
      if (part_done + take > part.bytes) {
        failure = core::Error("conversion_download_size_invalid");
        return false;
      }
      block.append(chunk.substr(0, take));
      part_done += take;
      chunk.remove_prefix(take);
      if (block.size() == kComponentDownloadBlockBytes && !flush_block()) return false;
    }
    return true;
  };
  const auto head = client.stream(request, handler, stop_transfer.get_token());
  // The watchdog uses locals of this function by reference, so it is joined before the outcome is
  // judged.
  watchdog.request_stop();
  watchdog.join();
  if (timed_out.load() && !failure) failure = core::Error("conversion_download_failed");
  // Writes the rest that filled no block: of a 300,000-byte part, 262,144 bytes went out during
  // the transfer and 37,856 go out here.
  if (!failure && head && fd >= 0) (void)flush_block();
  if (failure || !head || fd < 0) {
    if (fd >= 0) (void)fs.close(fd);
    if (failure) return fail(*failure);
    return fail("conversion_download_failed");
  }
  // These calls answer with an error value, so true means failure. Syncing before the rename keeps
  // the final name from being given to bytes that have not reached the disk.
  if (fs.sync(fd)) {
    (void)fs.close(fd);
    return fail("conversion_component_write_failed");
  }
  if (fs.close(fd)) return fail("conversion_component_write_failed");
  TRY(update_core::verify_file_digest(partial, part.bytes, part.sha256, fs));
  if (fs.rename(partial, part_path)) return fail("conversion_component_write_failed");
  return core::ok();
}

// done is the run's shared count and grows by a part's size whether the part was fetched or found
// intact, so later progress starts from the right number. A cancel is noticed between parts and
// during a download, but no longer once "verifying" is published for this component.
core::Status install_one(core::HttpTransport& client, const ConversionState& state, const Component& component,
                         std::uint64_t& done, std::uint64_t total, const CancelFlag& cancel,
                         const shell::ProgressChannel& channel, FileOps& fs) {
  const auto downloads = TRY(resolve_folder(state.root, "downloads/" + component.id, "placeholder", fs));
  if (fs.create_directories(downloads)) return fail("conversion_component_write_failed");
  for (const auto& part : component.layer.full.parts) {
    if (cancel->load()) return fail("conversion_cancelled");
    const auto part_path = TRY(update_core::resolve_update_path(downloads, part.name, fs));
    if (update_core::verify_file_digest(part_path, part.bytes, part.sha256, fs)) {
      done += part.bytes;  // already here and intact: never fetched again
      continue;
    }
    TRY(download_part(client, part, part_path, component.name, done, total, state, cancel, channel, fs));
    done += part.bytes;
  }
  publish_conversion_status(*state.job, channel, json{{"component", component.name}, {"kind", "verifying"}});

  // A new random name for each attempt keeps the remains of an interrupted one out of this one.
  // Staging lies under the same root as the component folder, so the switch can be a rename
  // instead of a copy.
  const auto staging = state.root / ("staging-" + component.id + "-" + TRY(core::uuid_v4()));
  TRY(update_core::stage_package(component.layer.full, component.layer.files, downloads, staging, fs));

  const std::string relative = std::string(kComponentsFolder) + component.id;
  const auto folder = TRY(resolve_folder(state.root, relative, "ready", fs));
  if (fs.create_directories(folder.parent_path())) return fail("conversion_component_write_failed");
  auto aside = folder;
  aside += ".previous-" + TRY(core::uuid_v4());
  std::error_code ec;
  const bool had_folder = fs_::exists(fs_::symlink_status(folder, ec));
  if (had_folder && fs.rename(folder, aside)) return fail("conversion_component_in_use");
  // The old folder was moved aside and not deleted, so that it can return to its name when the new
  // one cannot take it.
  if (fs.rename(staging / relative, folder)) {
    if (had_folder) (void)fs.rename(aside, folder);
    return fail("conversion_component_install_failed");
  }
  nlohmann::ordered_json receipt;
  receipt["id"] = component.id;
  receipt["version"] = component.version;
  return fs.write_state_file(state.root / component_receipt_path(component), receipt);
}

// The first pass fixes totalBytes before any download, the second installs. The first failure ends
// the run and leaves the later components untouched.
core::Status run_installation(const ConversionState& state, const Catalog& components, const CancelFlag& cancel,
                              const shell::ProgressChannel& channel, FileOps& fs) {
  std::uint64_t total = 0;
  for (const auto& component : components)
    if (!is_component_installed(state.root, component)) total += component_download_bytes(component);
  auto client = TRY(ocr::build_model_download_client());
  std::uint64_t done = 0;
  for (const auto& component : components) {
    if (is_component_installed(state.root, component)) continue;
    TRY(install_one(*client, state, component, done, total, cancel, channel, fs));
  }
  publish_conversion_status(*state.job, channel, json{{"kind", "prepared"}});
  return core::ok();
}

}  // namespace

bool install_conversion_components(const ConversionState& state, const Catalog& components,
                                   const CancelFlag& cancel, const shell::ProgressChannel& channel, FileOps& fs) {
  const auto outcome = run_installation(state, components, cancel, channel, fs);
  finish_conversion_job(*state.job, channel,
                        outcome ? std::nullopt : std::optional<std::string>(outcome.error().code()));
  return outcome.has_value();
}

// The ids are checked before the claim, so a refused request never touches the slot. The thread
// keeps fs by reference, so a caller's own FileOps must outlive the run.
core::Status prepare_conversion_components(const ConversionState& state, std::span<const std::string> ids,
                                           shell::ProgressChannel channel, FileOps& fs) {
  auto catalog = TRY(load_conversion_catalog());
  if (ids.empty() || ids.size() > catalog->size()) return fail("conversion_component_invalid");
  for (const auto& id : ids) {
    const bool known = std::any_of(catalog->begin(), catalog->end(), [&](const auto& c) { return c.id == id; });
    if (!known) return fail("conversion_component_invalid");
  }
  auto selected = select_catalog_components(*catalog, ids);
  auto claim = TRY(claim_conversion_job(*state.job));
  ConversionState run_state = state;
  run_state.threads.reset();  // the run never ends the thread owner from inside itself
  // The owner travels as a weak pointer, so a waiting run does not keep it alive; if it is gone
  // when the installation ends, the warm-up is skipped.
  const bool started = state.threads->start(
      [state = std::move(run_state), selected = std::move(selected), cancel = claim.cancel, channel, &fs,
       owner = std::weak_ptr<RunThreads>(state.threads)] {
        if (!install_conversion_components(state, selected, cancel, channel, fs)) return;
        // The format cache is rebuilt with the new components.
        if (auto threads = owner.lock()) start_format_warmup(state, *threads);
      });
  if (!started) {
    // No thread, no run: the slot goes back at once and the page hears why.
    finish_conversion_job(*state.job, channel, std::string("conversion_worker_start_failed"));
    return fail("conversion_worker_start_failed");
  }
  return core::ok();
}

}  // namespace tavolet::conversion

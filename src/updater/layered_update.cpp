/*
 * Turns an update plan into a staging folder on disk. stage_update walks the plan layer by layer:
 * download_update_part streams a part into a partial file, checks its size and digest and renames
 * it, and stage_package then unpacks the layer's parts into one content folder shared by the
 * layers. The received counter is passed by reference through these calls, so progress covers the
 * whole plan rather than a single part. After the last layer the helper is copied and hashed, and
 * the job file records that hash.
 */
#include "updater/layered_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/stop_point.h"
#include "core/uuid.h"
#include "update_core/packages.h"
#include "updater/update_files.h"

namespace tavolet::updater {
namespace {

namespace fs = std::filesystem;
using core::fail;
using update_core::Package;

core::Status make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return fail("update_staging_failed", folder.string());
  return core::ok();
}

// "core-1.zip.003" downloads as "core-1.zip.partial": the last extension gives way.
fs::path partial_path_of(const fs::path& target) {
  // Numbered parts share this path: "core-1.zip.001" and "core-1.zip.003" both give
  // "core-1.zip.partial". That works because download_package fetches one part at a time, and each
  // is renamed before the next opens the file.
  fs::path partial = target;
  partial.replace_extension(".partial");
  return partial;
}

// Owns the descriptor of one partial file and closes it on an early return. O_TRUNC drops bytes
// left by an earlier attempt, and copying is deleted because two owners would close the same
// descriptor.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  // Loops because ::write may take fewer bytes than offered. An interrupted call is retried; any
  // other error, or a zero result, gives false.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Call once, after the last write. The descriptor becomes -1 even when a step fails, so the
  // destructor does not close it a second time.
  bool finish() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_;
};

core::Status download_package(const Package& package, const core::Url& base, const fs::path& downloads,
                              std::uint64_t& received, std::uint64_t total, const StageUpdateInput& input) {
  for (const auto& part : package.parts) {
    core::stop_point("program-part");
    TRY(download_update_part(part, base, downloads, received, total, *input.config, *input.environment,
                             input.channel));
  }
  return core::ok();
}

}  // namespace

core::Status download_update_part(const update_core::Part& part, const core::Url& base,
                                  const fs::path& downloads_folder, std::uint64_t& received,
                                  std::uint64_t progress_total, const UpdaterConfig& config,
                                  const UpdateCheckEnvironment& env, const shell::ProgressChannel* channel) {
  const auto target = TRY(update_core::resolve_update_path(downloads_folder, part.name));
  // A part already in place with the right size and digest is counted and not fetched again;
  // otherwise the download goes ahead.
  if (update_core::verify_file_digest(target, part.bytes, part.sha256)) {
    received += part.bytes;
    return core::ok();
  }
  TRY(make_folder(downloads_folder));
  auto client = TRY(build_update_download_client(base, env));
  const auto address = TRY(validate_update_asset_url(part.url, base, config, env));

  core::HttpRequest request;
  request.url = address.href();
  const fs::path partial_path = partial_path_of(target);
  std::unique_ptr<PartialFile> partial;
  // Set by the handlers before they return false to stop the transfer. It is tested before the
  // stream's own result, so the precise code wins over a general transport error.
  std::optional<std::string> failure;
  std::uint64_t got = 0;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (head.status >= 400) {
      failure = "update_download_failed";
      return false;
    }
    // A response without a length is let through: the byte count in on_chunk and the digest check
    // still catch a wrong size.
    if (head.content_length && *head.content_length != part.bytes) {
      failure = "update_download_size_invalid";
      return false;
    }
    partial = std::make_unique<PartialFile>(partial_path);
    if (!partial->is_open()) {
      failure = "update_staging_failed";
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // The transport hands pieces of its own size; a block written here is at most 256 KiB.
    while (!chunk.empty()) {
      const auto block = chunk.substr(0, kDownloadBlockBytes);
      chunk.remove_prefix(block.size());
      // Tested before writing, so the file never outgrows the declared size. With part.bytes at
      // 300,000, a chunk of that length is written as 262,144 and then 37,856 bytes; one more byte
      // would fail.
      if (got + block.size() > part.bytes) {
        failure = "update_download_size_invalid";
        return false;
      }
      if (!partial->write(block)) {
        failure = "update_staging_failed";
        return false;
      }
      got += block.size();
      if (channel)
        channel->send({{"event", kDownloadingEvent},
                       {"data", {{"downloadedBytes", received + got}, {"totalBytes", progress_total}}}});
    }
    return true;
  };
  auto head = client->stream(request, handler);
  if (failure) return fail(*failure);
  if (!head) return fail("update_download_failed", head.error().detail);
  if (!partial) return fail("update_download_failed");
  if (!partial->finish()) return fail("update_staging_failed", partial_path.string());
  // The digest is read back from the closed file, and only then does the rename give it the final
  // name, so a broken download never appears under that name.
  TRY(update_core::verify_file_digest(partial_path, part.bytes, part.sha256));
  std::error_code ec;
  fs::rename(partial_path, target, ec);
  if (ec) return fail("update_staging_failed", target.string());
  received += got;
  return core::ok();
}

// Every pointer in the input except channel must be set, as they are used without a test. The uuid
// gives each call its own folder, even for the same version.
core::Result<fs::path> stage_update(const StageUpdateInput& input) {
  const auto& env = *input.environment;
  if (!env.data_folder) return fail("update_state_path_invalid");
  const fs::path state_root = *env.data_folder / kStateFolderName;
  const auto uuid = TRY_OR(core::uuid_v4(), "update_staging_failed");
  const fs::path staging =
      state_root / (std::string(kStagingPrefix) + input.manifest->version + "-" + uuid);
  TRY(make_folder(staging));
  const fs::path content = staging / "content";

  std::uint64_t total = 0;
  for (const auto& record : *input.plan) total += record.download_bytes;
  std::uint64_t received = 0;

  for (const auto& record : *input.plan) {
    if (record.changes.empty()) continue;
    const update_core::Layer* layer = nullptr;
    for (const auto& candidate : input.manifest->layers)
      if (candidate.id == record.layer_id) layer = &candidate;
    if (!layer) return fail("update_plan_invalid");
    const fs::path downloads = staging / "downloads" / layer->id;
    TRY(make_folder(downloads));
    if (record.use_delta) {
      if (!layer->delta) return fail("update_delta_invalid");
      const auto& delta = layer->delta->package;
      // A failed download and a failed unpacking both lead to the full package. Bytes already
      // received stay counted, so the total grows instead: a delta of 10 bytes that arrives but
      // does not unpack, with a full package of 100, ends at 110 of 110.
      auto staged = download_package(delta, input.base, downloads, received, total, input);
      if (staged) staged = update_core::stage_package(delta, layer->files, downloads, content);
      if (staged) continue;
      // A broken delta is not the user's problem: the full package of the layer takes its place.
      for (const auto& part : layer->full.parts) total += part.bytes;
    }
    TRY(download_package(layer->full, input.base, downloads, received, total, input));
    TRY(update_core::stage_package(layer->full, layer->files, downloads, content));
  }

  if (input.executable.empty() || !input.executable.has_parent_path())
    return fail("update_install_root_invalid");
  const fs::path helper = staging / update_core::kHelperFileName;
  std::error_code ec;
  fs::copy_file(input.executable, helper, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("update_helper_prepare_failed", ec.message());

  ApplyJob job;
  job.signed_manifest = *input.signed_manifest;
  job.install_root = input.executable.parent_path();
  job.component_root = env.component_root;
  job.state_root = state_root;
  job.current_version = env.running_version;
  job.parent_pid = input.parent_pid;
  // Hashes the copy in the staging folder, not the running program, so the job describes the very
  // file that was staged.
  job.helper_hash = TRY(update_core::sha256_file_hex(helper));
  core::stop_point("program-before-job");
  TRY(write_apply_job_file(staging / kJobFileName, job));
  return staging;
}

}  // namespace tavolet::updater

/*
 * Encodes and decodes the update's state files and carries out the health handshake after a
 * restart. File reads go through read_whole, which bounds their size, and the installed manifest
 * must also pass its signature check before it is returned. For the handshake,
 * take_update_health_file first removes the variable, confirm_update_health later writes the
 * marker it named, and health_marker_confirms is the reading side that compares version and
 * process id.
 */
#include "updater/update_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/durable_write.h"
#include "core/json.h"
#include "core/stop_point.h"
#include "core/text.h"

namespace tavolet::updater {
namespace {

using core::fail;
namespace fs = std::filesystem;

constexpr const char* kInvalid = "update_state_invalid";

// The limit is tested after each 64 KiB piece, so the text outgrows it by at most one piece before
// the refusal. A file of exactly limit bytes passes.
core::Result<std::string> read_whole(const fs::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("update_state_read_failed");
  std::string text;
  char buffer[65536];
  while (in) {
    // The last, short read puts the stream in a failed state that ends the loop, yet gcount still
    // tells how many bytes arrived. That is why only bad() counts as a read error below.
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return fail(kInvalid);
  }
  if (in.bad()) return fail("update_state_read_failed");
  return text;
}

// JSON text is UTF-8, while a path on Linux may hold other bytes.
std::optional<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

core::Status write_signed_manifest_file(const fs::path& target,
                                        const update_core::SignedManifest& signed_manifest) {
  return core::write_json_state_file(target, update_core::signed_manifest_to_json(signed_manifest));
}

core::Result<std::optional<update_core::Manifest>> read_installed_state(const fs::path& path,
                                                                        std::string_view public_key) {
  struct stat meta {};
  // Any failure of stat counts as no installed state, not only a missing file. A file that stat
  // sees but that cannot be opened is an error from read_whole.
  if (::stat(path.c_str(), &meta) != 0) return std::optional<update_core::Manifest>();
  // The limit is 1 << 26 = 67,108,864 bytes, or 64 MiB.
  auto text = TRY(read_whole(path, std::uint64_t{1} << 26));
  auto signed_manifest = TRY_OR(update_core::read_signed_manifest(text), kInvalid);
  auto manifest = TRY(update_core::verify_signed_manifest(signed_manifest, public_key));
  return std::optional<update_core::Manifest>(std::move(manifest));
}

core::Status write_apply_job_file(const fs::path& target, const ApplyJob& job) {
  auto install = path_text(job.install_root);
  auto component = path_text(job.component_root);
  auto state = path_text(job.state_root);
  // Tested before anything is written, so a refused job leaves the target untouched.
  if (!install || !component || !state) return fail(kInvalid);
  nlohmann::ordered_json value;
  value["signed"] = update_core::signed_manifest_to_json(job.signed_manifest);
  value["installRoot"] = *install;
  value["componentRoot"] = *component;
  value["stateRoot"] = *state;
  value["currentVersion"] = job.current_version;
  value["parentPid"] = job.parent_pid;
  value["helperHash"] = job.helper_hash;
  return core::write_json_state_file(target, value);
}

core::Result<ApplyJob> read_apply_job(std::string_view text) {
  // Repeated here for callers that pass text without going through read_apply_job_file.
  if (text.size() > kMaxJobFileBytes) return fail(kInvalid);
  // Strict parsing refuses a repeated member at any depth and anything but white space after the value.
  auto value = TRY_OR(core::parse_strict_json(text, kInvalid), kInvalid);
  // This order is also the order of the array form and the index into fields: fields[4] is the
  // current version. A change here must be matched in the reads below.
  static constexpr std::string_view kMembers[] = {
      "signed", "installRoot", "componentRoot", "stateRoot", "currentVersion", "parentPid", "helperHash"};
  nlohmann::json fields[7];
  if (value.is_array()) {
    if (value.size() != 7) return fail(kInvalid);
    for (std::size_t i = 0; i < 7; ++i) fields[i] = value[i];
  } else if (value.is_object()) {
    // Seven members in all, with each of the seven names found, leaves no room for an unknown one.
    if (value.size() != 7) return fail(kInvalid);
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = value.find(std::string(kMembers[i]));
      if (it == value.end()) return fail(kInvalid);
      fields[i] = *it;
    }
  } else {
    return fail(kInvalid);
  }
  ApplyJob job;
  job.signed_manifest = TRY_OR(update_core::read_signed_manifest_value(fields[0]), kInvalid);
  job.install_root = TRY(core::read_json_value<std::string>(fields[1], kInvalid));
  job.component_root = TRY(core::read_json_value<std::string>(fields[2], kInvalid));
  job.state_root = TRY(core::read_json_value<std::string>(fields[3], kInvalid));
  job.current_version = TRY(core::read_json_value<std::string>(fields[4], kInvalid));
  job.parent_pid = TRY(core::read_json_value<std::uint32_t>(fields[5], kInvalid));
  job.helper_hash = TRY(core::read_json_value<std::string>(fields[6], kInvalid));
  return job;
}

core::Result<ApplyJob> read_apply_job_file(const fs::path& path) {
  std::error_code ec;
  // The size is asked first so that a large file is refused unread; read_whole applies the limit
  // again in case the file grows in between.
  auto size = fs::file_size(path, ec);
  if (ec) return fail("update_state_read_failed");
  if (size > kMaxJobFileBytes) return fail(kInvalid);
  auto text = TRY(read_whole(path, kMaxJobFileBytes));
  return read_apply_job(text);
}

core::Status write_apply_result_file(const fs::path& target, ApplyOutcome outcome, std::string_view version) {
  // A generic value: nlohmann's object keeps its members in ascending order of their names.
  nlohmann::json value = nlohmann::json::object();
  value["version"] = std::string(version);
  switch (outcome) {
    case ApplyOutcome::applied:
      value["status"] = "applied";
      // Only this outcome writes the two nulls; the other two leave these members out altogether.
      value["applying"] = nullptr;
      value["readyVersion"] = nullptr;
      break;
    case ApplyOutcome::failed_rolled_back:
      value["status"] = "failed-rolled-back";
      break;
    case ApplyOutcome::startup_unconfirmed:
      value["status"] = "startup-unconfirmed";
      break;
  }
  return core::write_json_state_file(target, value);
}

// A missing, oversized or malformed file gives false, the same as a wrong version or process id.
// Further members are ignored.
bool health_marker_confirms(const fs::path& path, std::string_view version, std::uint32_t pid) {
  auto text = read_whole(path, 1u << 20);
  if (!text) return false;
  auto value = core::parse_json(*text, kInvalid);
  if (!value || !value->is_object()) return false;
  auto v = value->find("version");
  auto p = value->find("pid");
  // The process id is compared at 64 bits: 4294967301 would shrink to 5 at 32 bits and match
  // process 5. The unsigned test refuses -1 and 5.0.
  return v != value->end() && v->is_string() && *v == version && p != value->end() &&
         p->is_number_unsigned() && p->get<std::uint64_t>() == pid;
}

std::optional<fs::path> take_update_health_file() {
  const char* value = std::getenv(kHealthFileVariable);
  if (!value) return std::nullopt;
  // Copied before the variable is removed, since getenv's pointer need not stay valid after that.
  fs::path marker(value);
  ::unsetenv(kHealthFileVariable);
  return marker;
}

void confirm_update_health(const std::optional<fs::path>& taken, const std::optional<fs::path>& data_folder,
                           std::string_view version, std::uint32_t pid) {
  if (!taken || !data_folder) return;
  const fs::path& marker = *taken;
  std::error_code ec;
  // canonical resolves links and fails for a folder that does not exist, so no folder is created
  // here.
  const fs::path parent = fs::canonical(marker.parent_path(), ec);
  if (ec) return;
  const fs::path updates = fs::canonical(*data_folder / kStateFolderName, ec);
  if (ec) return;
  // Compared component by component, on the canonical folders: a link higher up that leads to the real
  // staging folder passes, a staging folder of another data folder or one nested deeper does not.
  if (parent.parent_path().lexically_normal() != updates.lexically_normal()) return;
  // The name tested is that of the resolved folder: a link called "staging-x" that leads to a
  // folder with another name is refused.
  if (!parent.filename().string().starts_with(kStagingPrefix)) return;
  if (marker.filename().string() != kHealthMarkerName) return;
  // No link on the way to the marker, the marker itself included.
  if (!update_core::resolve_update_path(parent, kHealthMarkerName)) return;

  nlohmann::json marker_value = nlohmann::json::object();
  marker_value["pid"] = pid;
  marker_value["version"] = std::string(version);
  core::stop_point("program-before-marker");
  (void)core::write_json_state_file(marker, marker_value);
  core::stop_point("program-after-marker");
}

}  // namespace tavolet::updater

// The small JSON files that carry an update between the running program, the update helper and the
// restarted program, all below the application-data folder's "updates" (the state root), all written
// through core's write_json_state_file, all read strictly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"

namespace tavolet::updater {

inline constexpr std::string_view kStateFolderName = "updates";
inline constexpr std::string_view kInstalledFileName = "installed.json";
inline constexpr std::string_view kApplyResultFileName = "apply-result.json";
inline constexpr std::string_view kJobFileName = "job.json";
inline constexpr std::string_view kHealthMarkerName = "healthy.json";
inline constexpr std::string_view kStagingPrefix = "staging-";
inline constexpr const char* kHealthFileVariable = "PET_UPDATE_HEALTH_FILE";
// A job file larger than this is refused unread.
inline constexpr std::uint64_t kMaxJobFileBytes = 33'554'432;

struct ApplyJob {
  update_core::SignedManifest signed_manifest;
  std::filesystem::path install_root;
  std::filesystem::path component_root;
  std::filesystem::path state_root;
  std::string current_version;
  std::uint32_t parent_pid = 0;
  std::string helper_hash;
  bool operator==(const ApplyJob&) const = default;
};

enum class ApplyOutcome { applied, failed_rolled_back, startup_unconfirmed };

// "installed.json": the signed manifest of the confirmed installation.
core::Status write_signed_manifest_file(const std::filesystem::path& target,
                                        const update_core::SignedManifest& signed_manifest);
// None when the file's metadata cannot be read; "update_state_read_failed", "update_state_invalid", or the
// signature check's code.
core::Result<std::optional<update_core::Manifest>> read_installed_state(const std::filesystem::path& path,
                                                                        std::string_view public_key);

// "job.json". A path that is not UTF-8 cannot be written: "update_state_invalid".
core::Status write_apply_job_file(const std::filesystem::path& target, const ApplyJob& job);
// At most 32 MiB, the seven members exactly once (or the seven values as an array), only white space after
// it; anything else "update_state_invalid". An unreadable file: "update_state_read_failed".
core::Result<ApplyJob> read_apply_job_file(const std::filesystem::path& path);
core::Result<ApplyJob> read_apply_job(std::string_view text);

// "apply-result.json", members in ascending order of their names.
core::Status write_apply_result_file(const std::filesystem::path& target, ApplyOutcome outcome,
                                     std::string_view version);

// Reads "healthy.json" as the helper does: any object whose "version" is that text and whose "pid" is that
// process id.
bool health_marker_confirms(const std::filesystem::path& path, std::string_view version, std::uint32_t pid);

// PET_UPDATE_HEALTH_FILE, taken out of the environment: called first thing in main(), while the process has
// one thread (changing the environment with threads running is a data race) and before any child process
// could inherit it.
std::optional<std::filesystem::path> take_update_health_file();

// The start-up step of a program the update helper started: when the taken variable named "healthy.json"
// directly inside a "staging-" folder of the data folder's "updates", writes the marker {"pid", "version"}
// there. Every refusal and failure is silent.
void confirm_update_health(const std::optional<std::filesystem::path>& marker,
                           const std::optional<std::filesystem::path>& data_folder, std::string_view version,
                           std::uint32_t pid);

}  // namespace tavolet::updater

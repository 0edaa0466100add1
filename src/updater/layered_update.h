// Staging of a layered update: the changed layers' parts downloaded into the staging folder (blocks into a
// ".partial" file, verified, then renamed), a delta package falling back to the full one, the packages
// unpacked, the running program copied beside them as the helper, and "job.json" written last, so that a
// job on disk always names a complete staging folder. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "shell/command_registry.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"
#include "updater/update_check.h"

namespace tavolet::updater {

inline constexpr std::size_t kDownloadBlockBytes = 262'144;
inline constexpr std::string_view kDownloadingEvent = "downloading";

struct StageUpdateInput {
  const UpdaterConfig* config = nullptr;
  const UpdateCheckEnvironment* environment = nullptr;
  const update_core::SignedManifest* signed_manifest = nullptr;
  const update_core::Manifest* manifest = nullptr;
  const std::vector<update_core::LayerPlan>* plan = nullptr;
  // The release's installer address: part addresses resolve against it and must keep to its rule.
  core::Url base;
  // The running program (copied as the helper); empty: "update_install_root_invalid".
  std::filesystem::path executable;
  std::uint32_t parent_pid = 0;
  const shell::ProgressChannel* channel = nullptr;
};

// The staging folder, or the code of the first failure (everything made so far stays on disk).
core::Result<std::filesystem::path> stage_update(const StageUpdateInput& input);

// One part into the layer's downloads folder; `received` grows by the part's bytes on success.
core::Status download_update_part(const update_core::Part& part, const core::Url& base,
                                  const std::filesystem::path& downloads_folder, std::uint64_t& received,
                                  std::uint64_t progress_total, const UpdaterConfig& config,
                                  const UpdateCheckEnvironment& env, const shell::ProgressChannel* channel);

}  // namespace tavolet::updater

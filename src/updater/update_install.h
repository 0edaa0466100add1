// Installing the offered update: the "install_update" command re-checks the taken release, stages a layered
// update and hands it to the update helper (the program then exits), or, for a release without a layered
// manifest, has the installer facility fetch, verify and start the release's installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "shell/command_registry.h"
#include "update_core/minisign.h"
#include "updater/release_facility.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::updater {

inline constexpr std::string_view kApplyUpdateArgument = "--pet-apply-update";

// The installer path of releases below 0.2.0. This platform's facility has no installer to start: its
// install answers "update_install_failed".
class InstallerFacility {
 public:
  using OnBlock = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
  virtual ~InstallerFacility() = default;
  // Fetches the installer and verifies it against the release's signature: its size in bytes, or
  // "update_download_or_signature_failed".
  virtual core::Result<std::uint64_t> download(const ReleaseRecord& release, std::string_view public_key,
                                               const OnBlock& on_block) = 0;
  // Starts the downloaded installer: "update_install_failed" when it cannot.
  virtual core::Status install() = 0;
};
std::shared_ptr<InstallerFacility> make_platform_installer_facility();

// What the command uses of the program around it; tests put their own in the application context.
struct UpdateInstallHooks {
  std::function<core::Status(const std::filesystem::path& staging)> launch_helper;
  std::shared_ptr<InstallerFacility> installer;
  // The running program (copied into the staging folder as the helper).
  std::filesystem::path executable;
};

// Starts the staging folder's helper copy with "--pet-apply-update" and the job's path, in a session of
// its own with its streams on /dev/null, not waited for: "update_helper_start_failed".
core::Status launch_update_helper(const std::filesystem::path& staging);

bool same_signed_manifest(const std::optional<update_core::SignedManifest>& a,
                          const std::optional<update_core::SignedManifest>& b);
void send_install_progress(const shell::ProgressChannel& channel, const nlohmann::json& message);

// The command's body: null on success (the program then exits or restarts) or the code.
core::Result<nlohmann::json> install_update(shell::AppContext& app, std::string_view caller,
                                            const shell::ProgressChannel& channel);

}  // namespace tavolet::updater

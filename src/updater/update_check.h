// The check proper of one update pass: the release request, the release policy, the installer address rule
// of the policy's channel, and the layered check (the signed "update.layers.json" beside the installer,
// verified, matched to the versions, its part addresses checked, and planned against the installation).
// Also the address rule and the redirect rule of every update download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/url.h"
#include "shell/updater_config.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"
#include "updater/release_facility.h"

namespace tavolet::core {
class HttpTransport;
class TaskRuntime;
}  // namespace tavolet::core

namespace tavolet::updater {

using shell::UpdaterConfig;

enum class UpdateEnforcement { optional, restart, urgent };
std::string_view enforcement_name(UpdateEnforcement enforcement);

struct UpdatePolicy {
  std::string channel;
  UpdateEnforcement enforcement = UpdateEnforcement::optional;
  std::uint64_t revision = 0;
};

// The "policy" member of the raw release document: "update_policy_invalid" for anything but exactly one
// policy object (or array of three) of the known form.
core::Result<UpdatePolicy> read_policy_envelope(std::string_view raw_document);

struct LayeredUpdateCheck {
  update_core::SignedManifest signed_manifest;
  update_core::Manifest manifest;
  std::vector<update_core::LayerPlan> plan;
};
LayeredUpdateCheck clone_update_check(const LayeredUpdateCheck& check);

inline constexpr std::size_t kMaxOfferNotes = 4000;  // characters

struct UpdateOffer {
  std::optional<std::uint64_t> download_bytes;
  std::string version;
  std::string notes;
  std::shared_ptr<const LayeredUpdateCheck> layered;
  UpdateEnforcement enforcement = UpdateEnforcement::optional;
};
// {"downloadBytes", "version", "notes", "enforcement"}
nlohmann::ordered_json serialize_update_offer(const UpdateOffer& offer);

// What the check needs of the program around it.
struct UpdateCheckEnvironment {
  std::string running_version;
  // The folder of the running executable; empty: "update_install_root_invalid".
  std::filesystem::path install_root;
  // The conversion components' root ("managed-tools" in the data folder).
  std::filesystem::path component_root;
  // The application-data folder; none: "update_state_path_invalid".
  std::optional<std::filesystem::path> data_folder;
  // The code-hosting site's main host and its file-download host.
  std::string code_host;
  std::string file_host;
  // The makers' service origin ("https://host[:port]"), empty when none.
  std::string service_origin;
  std::optional<std::filesystem::path> ca_file;
  // Tests replace the network clients; null: libcurl clients.
  std::shared_ptr<core::HttpTransport> download_transport;
  std::function<core::Result<std::shared_ptr<ReleaseFacility>>(ReleaseFacilityOptions)> make_facility =
      build_release_facility;
  // The layered check runs on its blocking pool; null: in the calling thread.
  core::TaskRuntime* runtime = nullptr;
};

inline constexpr std::uint64_t kMaxLayersBody = 33'554'432;
inline constexpr std::string_view kLayersFileName = "update.layers.json";

// The absolute address or "update_asset_origin_invalid".
core::Result<core::Url> validate_update_asset_url(std::string_view address, const core::Url& base,
                                                  const UpdaterConfig& config,
                                                  const UpdateCheckEnvironment& env);
// Whether the download client follows a redirect to target, `visited` addresses seen so far.
bool follow_update_redirect(const core::Url& target, int visited, const core::Url& reference,
                            const UpdateCheckEnvironment& env);
// A blocking client (connect 15 s, total 900 s) following redirects only by follow_update_redirect.
core::Result<std::shared_ptr<core::HttpTransport>> build_update_download_client(
    const core::Url& reference, const UpdateCheckEnvironment& env);

// None when the release has no layered manifest (below 0.2.0).
core::Result<std::optional<LayeredUpdateCheck>> run_layered_update_check(const UpdaterConfig& config,
                                                                         const UpdateCheckEnvironment& env,
                                                                         std::string_view offered_version,
                                                                         std::string_view installer_url,
                                                                         bool full_check);
// Forgets the process-wide layered-check cache (tests).
void clear_layered_check_cache();

struct NoUpdate {};
struct OfferedRelease {
  UpdateOffer offer;
  ReleaseRecord release;
};
using UpdateCheckAnswer = std::variant<NoUpdate, OfferedRelease>;

core::Result<UpdateCheckAnswer> fetch_update_offer(const UpdaterConfig& config,
                                                   const UpdateCheckEnvironment& env, bool full_check);

}  // namespace tavolet::updater

// The built-in settings: every value the program carries for the peers it talks to, named once here. The
// release values are compiled in; a JSON file named by the environment variable TAVOLET_CONFIG replaces any
// of them (that is how tests and staging builds point the program at other peers). No secret is built in.
//
// Values are carried as text; each consumer validates its own (the account client its origin, the updater
// its manifest address and key), so that a bad value gives the code that consumer specifies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavolet::core {

struct BuiltinSettings {
  // The makers' service origin ("https://host[:port]"); empty means the service is unconfigured.
  std::string service_origin;
  // A PEM file of the CAs that the makers' service's certificate chains to (a staging or test service with
  // a private CA), given to the HTTP clients that reach the service; empty means the system's CAs alone.
  // Verification is never turned off.
  std::string service_ca_file;
  // The minisign public key of update signatures (Base64 text); empty means the updater is unconfigured.
  std::string update_public_key;
  // The release manifest on the code-hosting site:
  // https://<host>/<owner>/<repository>/raw/<branch>/latest.json.
  std::string update_manifest_url;
  // The code-hosting site's main host (the manifest host) and its file-download host.
  std::string update_manifest_host;
  std::string update_file_host;
  // The AI providers' default endpoints (the paths are fixed by the providers' APIs).
  std::string openai_endpoint;
  std::string deepseek_endpoint;
  // The DashScope speech service's allowed hosts: main host, international host, and the suffix (starting
  // with ".") of its model-service domain.
  std::string dashscope_host;
  std::string dashscope_intl_host;
  std::string dashscope_domain_suffix;
  // A JSON file describing another OCR model set to install in place of the release one (a staging or test
  // service hosting other files): {"dictionary_entries": N, "files": [{"file", "url", "size", "sha256"} x 3]};
  // empty means the release manifest built into the program.
  std::string ocr_model_manifest_file;
  // A JSON file replacing the built-in translation model manifest (an object whose "data" array holds the
  // model records with their digests), so a deployment can supply digests without a rebuild; empty means
  // the manifest built into the program.
  std::string translation_model_manifest_file;
  // Tool icon sites for tests and staging: "name address,name address" maps names ending ".test" to
  // loopback addresses, which then pass the icon download's address rule for those names alone (every
  // other name then fails without a lookup); empty means the system resolver and public addresses only.
  std::string tool_icon_test_hosts;
  // A PEM file of the CAs that those sites' certificates chain to; empty means the system's CAs.
  std::string tool_icon_ca_file;
  // A JSON file replacing the converter component catalogue built into the program (a staging or test
  // service hosting the parts at its own origin); empty means the built-in catalogue.
  std::string conversion_catalog_file;

  bool operator==(const BuiltinSettings&) const = default;
};

// Joined to the service origin to give the update endpoint.
inline constexpr std::string_view kUpdateEndpointPath = "api/v1/updates/latest";

// The environment variable naming the replacement file.
inline constexpr const char* kConfigEnvironmentVariable = "TAVOLET_CONFIG";

// The values compiled into a release.
BuiltinSettings release_builtin_settings();

// Reads a replacement file strictly: one JSON object whose keys are the field names above (snake_case),
// each a string and each optional (an absent key keeps the release value); an unknown or repeated key, a
// value of another type, trailing text or ill-formed UTF-8 refuses the whole file with
// "builtin_settings_invalid"; a file that cannot be read gives "builtin_settings_unreadable".
Result<BuiltinSettings> read_builtin_settings_file(const std::filesystem::path& path);

// The release values, or those of the file that TAVOLET_CONFIG names (an empty variable counts as unset).
Result<BuiltinSettings> load_builtin_settings();

// The settings in force for this process: installed once at start-up (from load_builtin_settings, whose
// error stops start-up), the release values until then. Tests install their own.
void install_builtin_settings(BuiltinSettings settings);
std::shared_ptr<const BuiltinSettings> builtin_settings();

}  // namespace tavolet::core

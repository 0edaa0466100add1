// The updater configuration: the built-in settings checked in a fixed order, the first failed check giving
// the code. Without a valid configuration the application still starts, with the updater unconfigured.
#pragma once

#include <string>
#include <variant>

#include "core/error.h"

namespace tavolet::shell {

// The service origin as the account client reads it from the built-in settings.
struct ServiceOriginNotConfigured {};
struct ServiceOriginInvalid {};
using ParsedServiceOrigin = std::variant<ServiceOriginNotConfigured, ServiceOriginInvalid, std::string>;

struct UpdaterSettings {
  std::string public_key;     // minisign public key, Base64 text
  std::string manifest_url;   // https://<manifest host>/<owner>/<repository>/raw/<branch>/latest.json
  std::string manifest_host;  // the only host the manifest may come from
  ParsedServiceOrigin service_origin = ServiceOriginNotConfigured{};
};

struct UpdaterConfig {
  std::string manifest_url;
  std::string owner;
  std::string repository;
  std::string endpoint;  // the service origin joined with "api/v1/updates/latest"
  std::string public_key;
  bool operator==(const UpdaterConfig&) const = default;
};

// Answers the configuration or the code of the first failed check: "update_public_key_missing",
// "update_manifest_url_invalid", "update_manifest_origin_invalid", "update_manifest_path_invalid",
// "update_server_origin_missing", "update_server_origin_invalid", "update_endpoint_invalid".
core::Result<UpdaterConfig> build_updater_config(const UpdaterSettings& settings);

}  // namespace tavolet::shell

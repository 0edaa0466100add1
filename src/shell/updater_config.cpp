/*
 * Turns the built-in updater settings into an UpdaterConfig, or into the code of the first check
 * that fails. The key comes first, then the manifest's origin and path, then the service origin.
 * Owner and repository are not settings of their own: they are cut out of the manifest path.
 */
#include "shell/updater_config.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/url.h"

namespace tavolet::shell {
namespace {

bool is_repository_name(std::string_view segment) {
  return !segment.empty() && std::ranges::all_of(segment, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Keeps empty segments: "a//b" gives "a", "" and "b", and an empty path gives one empty segment.
// The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    segments.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace

core::Result<UpdaterConfig> build_updater_config(const UpdaterSettings& settings) {
  auto public_key = core::trim_white_space(settings.public_key);
  if (public_key.empty()) return core::fail("update_public_key_missing");

  const auto manifest = TRY_OR(core::Url::parse(settings.manifest_url), "update_manifest_url_invalid");
  if (manifest.scheme() != "https" || !manifest.has_host() || manifest.host() != settings.manifest_host ||
      manifest.port().has_value() || manifest.has_userinfo() || manifest.query().has_value() ||
      manifest.fragment().has_value())
    return core::fail("update_manifest_origin_invalid");

  // The segments are views into this string, so it has to live until the return copies them.
  const std::string path = manifest.path();
  if (path.empty() || path.front() != '/') return core::fail("update_manifest_path_invalid");
  // "/acme/app/raw/main/latest.json" gives five segments, with owner "acme" and repository "app".
  // A trailing slash would add an empty sixth and fail the count.
  auto segments = split_path(std::string_view(path).substr(1));
  if (segments.size() != 5 || !is_repository_name(segments[0]) || !is_repository_name(segments[1]) ||
      segments[2] != "raw" || (segments[3] != "master" && segments[3] != "main") ||
      segments[4] != "latest.json")
    return core::fail("update_manifest_path_invalid");

  if (std::holds_alternative<ServiceOriginNotConfigured>(settings.service_origin))
    return core::fail("update_server_origin_missing");
  const auto* origin_text = std::get_if<std::string>(&settings.service_origin);
  // ServiceOriginInvalid carries no text and ends here, apart from the "missing" case above.
  if (!origin_text) return core::fail("update_server_origin_invalid");
  const auto origin = TRY_OR(core::Url::parse(*origin_text), "update_server_origin_invalid");
  const auto endpoint = TRY_OR(core::append_path(origin, "api/v1/updates/latest"), "update_endpoint_invalid");

  return UpdaterConfig{manifest.href(), std::string(segments[0]), std::string(segments[1]), endpoint.href(),
                       std::string(public_key)};
}

}  // namespace tavolet::shell

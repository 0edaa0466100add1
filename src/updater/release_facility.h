// The release request of the updater, which on Windows is the desktop shell's own update facility: one GET
// of the service's update endpoint that answers whether a release is offered to this build.
//
// The release document (the endpoint's JSON answer, status 200; 204 means no release):
//   {"version": "0.2.19",                 semantic version of the release
//    "notes": "...",                      release notes (optional, may be null)
//    "pub_date": "...",                   publication date (optional, not read)
//    "platforms": {"linux-x86_64": {"url": "https://.../Tavolet_0.2.19_amd64.AppImage",
//                                   "signature": "..."}},
//    "policy": {...}}                     read by the check itself, with the raw document
// Only this platform's entry is read; other members are ignored.
#pragma once

#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::core {
class HttpTransport;
}

namespace tavolet::updater {

// The release document's entry for this build.
inline constexpr std::string_view kReleasePlatform = "linux-x86_64";
// What the "direct" channel's installer path must end with (ASCII case ignored): this platform's release
// file, where Windows builds name an ".exe".
inline constexpr std::string_view kInstallerSuffix = ".appimage";

struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::string installer_url;
  std::string signature;
  std::string raw_document;  // the whole answer, for the members the check reads itself
  bool operator==(const ReleaseRecord&) const = default;
};

// A semantic version: major.minor.patch, an optional pre-release and build metadata.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Semantic-version precedence (build metadata ignored).
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);
// The comparator handed to the facility: a release is offered when its version is at least the running one.
bool accept_release_version(std::string_view running, std::string_view offered);

class ReleaseFacility {
 public:
  virtual ~ReleaseFacility() = default;
  // No release (none), a release record, or an error (the request or the document failed).
  virtual core::Result<std::optional<ReleaseRecord>> check() = 0;
};

struct ReleaseFacilityOptions {
  std::string endpoint;
  std::chrono::milliseconds timeout{15'000};
  std::string running_version;
  std::function<bool(std::string_view running, std::string_view offered)> accept = accept_release_version;
  std::optional<std::filesystem::path> ca_file;
  std::shared_ptr<core::HttpTransport> transport;  // null: the libcurl client
};

// "update_endpoint_invalid" when the endpoint is not https; "update_check_unavailable" when no client can be
// built.
core::Result<std::shared_ptr<ReleaseFacility>> build_release_facility(ReleaseFacilityOptions options);

}  // namespace tavolet::updater

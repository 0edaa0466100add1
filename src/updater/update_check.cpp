/*
 * Turns one release request into either no update or an offer with its download plan.
 * fetch_update_offer asks the facility for a release, reads the policy out of the raw document and
 * checks the installer address by the policy's channel before it starts the layered check. That
 * check fetches the manifest beside the installer, verifies its signature and version, then its
 * part addresses, and only then plans against the installed files. Its result goes into a
 * process-wide cache of one entry, which a full check does not read but still refreshes.
 */
#include "updater/update_check.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "core/version.h"
#include "updater/update_files.h"

namespace tavolet::updater {
namespace {

using core::fail;
using core::Url;
namespace log = core::log;

constexpr const char* kModule = "updater";
constexpr const char* kPolicyInvalid = "update_policy_invalid";
constexpr const char* kAssetInvalid = "update_asset_origin_invalid";

// Empty pieces are kept, so "/a//b" gives "", "a", "", "b", and an empty path gives one empty
// piece. The pieces are views into the argument, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    segments.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// A port is not refused here; a caller that minds one tests url.port() itself.
bool bare_https(const Url& url) {
  return url.scheme() == "https" && !url.has_userinfo() && !url.query() && !url.fragment();
}

// The plain form "urgent" and the tagged form {"urgent": null} end in the same exact,
// case-sensitive comparison. An unknown name is an error and does not fall back to optional.
core::Result<UpdateEnforcement> read_enforcement(const nlohmann::json& value) {
  std::string text;
  if (value.is_object()) {
    // The externally tagged form of a unit variant: {"urgent": null}.
    if (value.size() != 1 || !value.begin().value().is_null()) return fail(kPolicyInvalid);
    text = value.begin().key();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return fail(kPolicyInvalid);
  }
  if (text == "optional") return UpdateEnforcement::optional;
  if (text == "restart") return UpdateEnforcement::restart;
  if (text == "urgent") return UpdateEnforcement::urgent;
  return fail(kPolicyInvalid);
}

// The layered-check cache: one entry for the whole process.
struct LayeredCache {
  // Guards entry. It is held for the lookup, the store and the reset but not during the download,
  // so two checks can fetch at the same time and the later store wins.
  std::mutex mutex;
  // The key is the offered version and the manifest address joined by a colon. A result for
  // another key replaces the entry.
  std::optional<std::pair<std::string, LayeredUpdateCheck>> entry;
};
LayeredCache& layered_cache() {
  static LayeredCache cache;
  return cache;
}

// A plan can list layers and still ask for nothing: a layer counts only when it has changed or
// removed files.
bool plan_has_work(const std::vector<update_core::LayerPlan>& plan) {
  for (const auto& layer : plan)
    if (!layer.changes.empty() || !layer.removed.empty()) return true;
  return false;
}

}  // namespace

std::string_view enforcement_name(UpdateEnforcement enforcement) {
  switch (enforcement) {
    case UpdateEnforcement::optional:
      return "optional";
    case UpdateEnforcement::restart:
      return "restart";
    case UpdateEnforcement::urgent:
      break;
  }
  // Reached for urgent and for a value outside the enumeration, so each path returns a name.
  return "urgent";
}

core::Result<UpdatePolicy> read_policy_envelope(std::string_view raw_document) {
  // Strict reading: a repeated "policy" (a repeated member anywhere) is refused, not silently resolved.
  auto document = TRY_OR(core::parse_strict_json(raw_document, kPolicyInvalid), kPolicyInvalid);
  if (!document.is_object()) return fail(kPolicyInvalid);
  auto found = document.find("policy");
  if (found == document.end()) return fail(kPolicyInvalid);
  const nlohmann::json& policy = *found;
  // Both forms only aim these pointers into document, so one set of reads below serves both. The
  // array form goes by position, as in ["direct", "urgent", 3]; the object form goes by name and
  // ignores further members.
  const nlohmann::json *channel = nullptr, *enforcement = nullptr, *revision = nullptr;
  if (policy.is_array()) {
    if (policy.size() != 3) return fail(kPolicyInvalid);
    channel = &policy[0];
    enforcement = &policy[1];
    revision = &policy[2];
  } else if (policy.is_object()) {
    auto c = policy.find("channel"), e = policy.find("enforcement"), r = policy.find("revision");
    if (c == policy.end() || e == policy.end() || r == policy.end()) return fail(kPolicyInvalid);
    channel = &*c;
    enforcement = &*e;
    revision = &*r;
  } else {
    return fail(kPolicyInvalid);
  }
  UpdatePolicy out;
  out.channel = TRY(core::read_json_value<std::string>(*channel, kPolicyInvalid));
  out.enforcement = TRY(read_enforcement(*enforcement));
  // Zero passes here; fetch_update_offer is what refuses it.
  out.revision = TRY(core::read_json_value<std::uint64_t>(*revision, kPolicyInvalid));
  return out;
}

// The initializers go by position and must follow the member order of the struct.
LayeredUpdateCheck clone_update_check(const LayeredUpdateCheck& check) {
  return LayeredUpdateCheck{check.signed_manifest, check.manifest, check.plan};
}

nlohmann::ordered_json serialize_update_offer(const UpdateOffer& offer) {
  nlohmann::ordered_json out;
  // Null tells the reader that no layered plan exists, which differs from a plan that downloads 0
  // bytes.
  out["downloadBytes"] = offer.download_bytes ? nlohmann::ordered_json(*offer.download_bytes) : nullptr;
  out["version"] = offer.version;
  out["notes"] = offer.notes;
  out["enforcement"] = std::string(enforcement_name(offer.enforcement));
  return out;
}

// The address is resolved against base first, so a relative one meets the same tests as an
// absolute one. It must then lie in one of three places: the repository's release downloads,
// base's own origin, or the service's component folder.
core::Result<Url> validate_update_asset_url(std::string_view address, const Url& base,
                                            const UpdaterConfig& config, const UpdateCheckEnvironment& env) {
  auto url = TRY_OR(core::resolve_reference(base, address), kAssetInvalid);
  if (!bare_https(url)) return fail(kAssetInvalid);
  // For owner "o" and repository "r" this is "/o/r/releases/download/". The closing slash keeps a
  // folder whose name merely begins with "download" from matching.
  const std::string release_prefix = "/" + config.owner + "/" + config.repository + "/releases/download/";
  if (url.host() == env.code_host && !url.port() && url.path().starts_with(release_prefix)) return url;
  if (url.origin() == base.origin()) return url;
  // A service origin that does not parse matches nothing, and the address falls through to the
  // refusal.
  if (!env.service_origin.empty()) {
    auto service = Url::parse(env.service_origin);
    if (service && url.origin() == service->origin() && url.path().starts_with("/models/components/"))
      return url;
  }
  return fail(kAssetInvalid);
}

bool follow_update_redirect(const Url& target, int visited, const Url& reference,
                            const UpdateCheckEnvironment& env) {
  // Counts up to 5 pass and 6 is refused, whatever the target.
  if (visited >= 6) return false;
  if (target.scheme() != "https" || target.has_userinfo()) return false;
  if (target.origin() == reference.origin()) return true;
  // The file host is named only in this rule: validate_update_asset_url does not consult it, so a
  // release address on the code host may lead there by redirect.
  return target.host() == env.code_host || target.host() == env.file_host;
}

core::Result<std::shared_ptr<core::HttpTransport>> build_update_download_client(
    const Url& reference, const UpdateCheckEnvironment& env) {
  // A supplied transport is returned as it is; none of the options below reach it.
  if (env.download_transport) return env.download_transport;
  core::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(900);
  options.user_agent = core::kUserAgent;
  options.ca_file = env.ca_file;
  options.redirects.max_redirects = 5;
  // The lambda holds copies of reference and env because the client outlives this call.
  options.redirects.allow = [reference, env](const Url& target, int visited) {
    return follow_update_redirect(target, visited, reference, env);
  };
  return TRY_OR(core::make_http_client(std::move(options)), "update_download_client_failed");
}

core::Result<std::optional<LayeredUpdateCheck>> run_layered_update_check(const UpdaterConfig& config,
                                                                         const UpdateCheckEnvironment& env,
                                                                         std::string_view offered_version,
                                                                         std::string_view installer_url,
                                                                         bool full_check) {
  const auto offered = TRY(update_core::parse_update_version(offered_version));
  // 0.1.9 stops here before any request, while 0.2.0 and 1.0.0 go on. None is not a failure: the
  // caller can still offer the installer alone.
  if (offered.major == 0 && offered.minor < 2) return std::optional<LayeredUpdateCheck>();

  const auto installer = TRY_OR(Url::parse(installer_url), "update_endpoint_invalid");
  // The file name replaces the last piece of the installer's path: ".../v0.2.19/a.AppImage" leads
  // to ".../v0.2.19/update.layers.json".
  const auto manifest_url =
      TRY_OR(core::resolve_reference(installer, kLayersFileName), "update_endpoint_invalid");
  const std::string key = std::string(offered_version) + ":" + manifest_url.href();
  auto& cache = layered_cache();
  // A hit skips the planning as well as the download, so its plan describes the installation as it
  // was when stored. A full check therefore always plans anew.
  if (!full_check) {
    std::lock_guard lock(cache.mutex);
    if (cache.entry && cache.entry->first == key)
      return std::optional<LayeredUpdateCheck>(clone_update_check(cache.entry->second));
  }

  auto client = TRY(build_update_download_client(installer, env));
  core::HttpRequest request;
  request.url = manifest_url.href();
  request.max_body_bytes = kMaxLayersBody;
  // The request carries the redirect rule itself, so it is also handed to a supplied transport,
  // which never saw the client options.
  request.redirects = core::RedirectPolicy{5, [installer, env](const Url& target, int visited) {
                                             return follow_update_redirect(target, visited, installer, env);
                                           }};
  auto reply = client->send(request);
  if (!reply) {
    if (reply.error().kind == core::HttpErrorKind::too_large) return fail("update_manifest_too_large");
    return fail("update_layers_unavailable", reply.error().detail);
  }
  if (reply->head.status >= 400) return fail("update_layers_unavailable");

  auto signed_manifest = TRY_OR(update_core::read_signed_manifest(reply->body), "update_manifest_invalid");
  reply->body.clear();
  auto manifest = TRY(update_core::verify_signed_manifest(signed_manifest, config.public_key));
  // The release document's version is not covered by this signature, so the two must agree as
  // exact text. A manifest signed for 0.2.18 beside a release named 0.2.19 is refused.
  if (manifest.version != offered_version) return fail("update_signed_version_mismatch");
  const auto signed_version = TRY(update_core::parse_update_version(manifest.version));
  const auto running = TRY(update_core::parse_update_version(env.running_version));
  // An equal version passes, which lets a full check plan a repair of the running version.
  if (signed_version < running) return fail("update_signed_version_mismatch");

  // Full and delta parts are both checked before planning, whichever the plan will use; one
  // refused address fails the whole check.
  for (const auto& layer : manifest.layers) {
    for (const auto& part : layer.full.parts)
      TRY(validate_update_asset_url(part.url, installer, config, env));
    if (layer.delta)
      for (const auto& part : layer.delta->package.parts)
        TRY(validate_update_asset_url(part.url, installer, config, env));
  }

  // The local folders matter only from here on: a release below 0.2.0 or a cache hit returns
  // without them.
  if (env.install_root.empty()) return fail("update_install_root_invalid");
  if (!env.data_folder) return fail("update_state_path_invalid");
  auto installed =
      TRY(read_installed_state(*env.data_folder / kStateFolderName / kInstalledFileName, config.public_key));
  // The planner gets a null pointer when no installed state was found.
  auto plan = TRY(update_core::plan_layered_update(env.install_root, env.component_root, env.running_version,
                                                   manifest, installed ? &*installed : nullptr));

  LayeredUpdateCheck result{std::move(signed_manifest), std::move(manifest), std::move(plan)};
  {
    std::lock_guard lock(cache.mutex);
    // The cache takes a copy because the result itself moves to the caller.
    cache.entry.emplace(key, clone_update_check(result));
  }
  return std::optional<LayeredUpdateCheck>(std::move(result));
}

void clear_layered_check_cache() {
  auto& cache = layered_cache();
  std::lock_guard lock(cache.mutex);
  cache.entry.reset();
}

core::Result<UpdateCheckAnswer> fetch_update_offer(const UpdaterConfig& config,
                                                   const UpdateCheckEnvironment& env, bool full_check) {
  ReleaseFacilityOptions options;
  options.endpoint = config.endpoint;
  options.running_version = env.running_version;
  options.ca_file = env.ca_file;
  auto facility = TRY(env.make_facility(std::move(options)));
  auto checked = facility->check();
  if (!checked) {
    log::error(kModule)
        .kv("target", "updater")
        .kv("action", "release_request")
        .kv("status", "error")
        .kv("code", checked.error());
    // The facility's own code goes to the log only; the caller gets this general one.
    return fail("update_check_failed");
  }
  if (!*checked) return UpdateCheckAnswer(NoUpdate{});
  ReleaseRecord release = std::move(**checked);

  const auto policy = TRY(read_policy_envelope(release.raw_document));
  if (policy.revision == 0) return fail(kAssetInvalid);
  const auto installer = TRY_OR(Url::parse(release.installer_url), kAssetInvalid);
  if (!bare_https(installer)) return fail(kAssetInvalid);
  if (policy.channel == "gitee") {
    // A named string, because the segments are views into it.
    const std::string path = installer.path();
    auto segments = split_path(path);
    // "/owner/repository/releases/download/tag/file" splits into an empty first piece and six segments.
    if (installer.host() != env.code_host || installer.port() || segments.size() != 7 ||
        !segments[0].empty() || segments[1] != config.owner || segments[2] != config.repository ||
        segments[3] != "releases" || segments[6].empty())
      return fail(kAssetInvalid);
  } else if (policy.channel == "direct") {
    std::string path = installer.path();
    // Only ASCII letters are lowered, independent of the locale, so "Tavolet.AppImage" meets the
    // lower-case suffix.
    for (char& c : path) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!path.ends_with(kInstallerSuffix)) return fail(kAssetInvalid);
  } else {
    return fail(kAssetInvalid);
  }

  UpdateOffer offer;
  offer.version = release.version;
  offer.notes = std::string(core::truncate_scalars(release.notes, kMaxOfferNotes));
  offer.enforcement = policy.enforcement;
  const bool same_version = release.version == env.running_version;
  // The default comparator lets an equal version through as a release. An ordinary check ends here
  // for it, while a full check goes on to look for files that need work.
  if (!full_check && same_version) return UpdateCheckAnswer(NoUpdate{});

  // config and env are captured by reference, which holds because both branches below finish the
  // task before this function returns.
  auto layered_task = [&config, &env, version = release.version, url = release.installer_url, full_check] {
    return run_layered_update_check(config, env, version, url, full_check);
  };
  // A starting value only: each branch below replaces it or returns.
  core::Result<std::optional<LayeredUpdateCheck>> layered = fail("update_check_failed");
  if (env.runtime) {
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one is the check's own.
    auto answer = env.runtime->spawn_blocking(std::move(layered_task)).wait();
    if (!answer) return fail("update_check_failed");  // the task threw or was dropped
    layered = std::move(*answer);
  } else {
    try {
      layered = layered_task();
    } catch (...) {
      return fail("update_check_failed");
    }
  }
  if (!layered) {
    log::error(kModule)
        .kv("target", "updater")
        .kv("action", "layers_check")
        .kv("status", "error")
        .kv("code", layered.error());
    // A failed layered check ends the whole answer; the installer is not offered alone in its
    // place.
    return fail("update_layers_check_failed");
  }
  // For the running version, an offer needs actual work: no manifest or an empty plan means no
  // update.
  if (same_version && (!*layered || !plan_has_work((*layered)->plan))) return UpdateCheckAnswer(NoUpdate{});
  if (*layered) {
    std::uint64_t bytes = 0;
    // Layers of 1000 and 250 bytes give an offer of 1250.
    for (const auto& layer : (*layered)->plan) bytes += layer.download_bytes;
    offer.download_bytes = bytes;
    offer.layered = std::make_shared<const LayeredUpdateCheck>(std::move(**layered));
  }
  return UpdateCheckAnswer(OfferedRelease{std::move(offer), std::move(release)});
}

}  // namespace tavolet::updater

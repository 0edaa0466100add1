/*
 * Asks a release endpoint which version it offers and turns the JSON answer into a ReleaseRecord.
 * build_release_facility checks the endpoint and supplies a transport, and check() then sends one
 * request, validates the document field by field and lets the accept option compare the offered
 * version with the running one. An empty optional means there is nothing to offer, while a failed
 * request or malformed document is an error. The version functions below parse and order semantic
 * versions, and check() uses the same parser to refuse a bad version string.
 */
#include "updater/release_facility.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "core/version.h"

namespace tavolet::updater {
namespace {

using core::fail;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros, so "0" passes and "01" does not. A number too large for 64 bits makes
// from_chars report an error and gives nullopt instead of a wrapped value.
std::optional<std::uint64_t> number_of(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view id) {
  return !id.empty() &&
         id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers rely on this to refuse stray dots and a bare trailing "-" or "+".
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.emplace_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

class HttpReleaseFacility final : public ReleaseFacility {
 public:
  HttpReleaseFacility(ReleaseFacilityOptions options, std::shared_ptr<core::HttpTransport> transport)
      : options_(std::move(options)), transport_(std::move(transport)) {}

  core::Result<std::optional<ReleaseRecord>> check() override {
    core::HttpRequest request;
    request.url = options_.endpoint;
    request.headers.add("Accept", "application/json");
    request.headers.add("X-Pet-Version", options_.running_version);
    request.connect_timeout = options_.timeout;
    request.total_timeout = options_.timeout;
    request.max_body_bytes = kMaxDocumentBytes;
    auto reply = transport_->send(request);
    if (!reply) return fail("update_release_request_failed", reply.error().detail);
    // No content is a successful answer meaning no release, unlike the other statuses besides 200,
    // which are errors.
    if (reply->head.status == 204) return std::optional<ReleaseRecord>();
    if (reply->head.status != 200)
      return fail("update_release_request_failed", "status " + std::to_string(reply->head.status));

    auto document = TRY(core::parse_json(reply->body, "update_release_invalid"));
    if (!document.is_object()) return fail("update_release_invalid");
    ReleaseRecord record;
    auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return fail("update_release_invalid");
    record.version = version->get<std::string>();
    if (!parse_semantic_version(record.version)) return fail("update_release_invalid");
    // Missing and null notes both leave the field unset; a value of another type makes the whole
    // document invalid.
    if (auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
      if (!notes->is_string()) return fail("update_release_invalid");
      record.notes = notes->get<std::string>();
    }
    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) return fail("update_release_invalid");
    auto entry = platforms->find(std::string(kReleasePlatform));
    if (entry == platforms->end() || !entry->is_object()) return fail("update_release_platform_missing");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
      return fail("update_release_invalid");
    if (!core::Url::parse(url->get<std::string>())) return fail("update_release_invalid");
    record.installer_url = url->get<std::string>();
    record.signature = signature->get<std::string>();
    // Comes after the field checks, so a malformed document is an error even when its version
    // would have been turned down.
    if (!options_.accept(options_.running_version, record.version)) return std::optional<ReleaseRecord>();
    // The body is moved out last, once parsing is done and the offer accepted; the record keeps
    // the text exactly as received.
    record.raw_document = std::move(reply->body);
    return std::optional<ReleaseRecord>(std::move(record));
  }

 private:
  static constexpr std::uint64_t kMaxDocumentBytes = 1u << 20;
  ReleaseFacilityOptions options_;
  std::shared_ptr<core::HttpTransport> transport_;
};

}  // namespace

// Cuts the text from the right: build, then pre-release, then the three numbers. "1.2.3-rc.1+b-7"
// gives build "b-7", pre-release "rc" and "1", and 1.2.3. The build must go first because it may
// hold a dash, which would otherwise be taken for the start of a pre-release in "1.2.3+b-7".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    for (const auto& id : split_dots(version.build))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = split_dots(text.substr(dash + 1));
    // A numeric identifier may not start with a zero, so "1.2.3-01" is refused while "1.2.3-0a"
    // passes. The comparison below depends on this rule.
    for (const auto& id : version.pre_release)
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core_parts = split_dots(text);
  if (core_parts.size() != 3) return std::nullopt;
  auto major = number_of(core_parts[0]), minor = number_of(core_parts[1]), patch = number_of(core_parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The build text takes no part, so "1.2.3+a" and "1.2.3+b" compare as equal.
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, and equal lengths compare as text.
      // So "9" comes before "10", and identifiers of any length are ordered without converting
      // them and risking overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier sorts before one with letters or dashes, so "1.0.0-1" precedes
      // "1.0.0-rc".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the shorter list comes first: "1.0.0-rc" precedes
  // "1.0.0-rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

// An equal version is accepted as well as a newer one, and text that does not parse on either side
// is refused. Running 1.2.0 thus accepts 1.2.0 but not 1.2.0-rc.1.
bool accept_release_version(std::string_view running, std::string_view offered) {
  auto r = parse_semantic_version(running);
  auto o = parse_semantic_version(offered);
  return r && o && compare_semantic_versions(*o, *r) >= 0;
}

core::Result<std::shared_ptr<ReleaseFacility>> build_release_facility(ReleaseFacilityOptions options) {
  auto endpoint = core::Url::parse(options.endpoint);
  // The https rule holds for a supplied transport too, since it is tested before the transport is
  // chosen.
  if (!endpoint || endpoint->scheme() != "https") return fail("update_endpoint_invalid");
  auto transport = options.transport;
  // The user agent and CA file apply only to a client made here; a supplied transport is used as
  // it is, though check() still sets the timeouts on its request.
  if (!transport) {
    core::HttpClientOptions client;
    client.connect_timeout = options.timeout;
    client.total_timeout = options.timeout;
    client.user_agent = core::kUserAgent;
    client.ca_file = options.ca_file;
    auto made = core::make_http_client(std::move(client));
    if (!made) return fail("update_check_unavailable");
    transport = std::move(*made);
  }
  return std::shared_ptr<ReleaseFacility>(
      std::make_shared<HttpReleaseFacility>(std::move(options), transport));
}

}  // namespace tavolet::updater

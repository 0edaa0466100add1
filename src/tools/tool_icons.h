// Tool icons: the guarded download of a site's icon and the fitting of image bytes into 48 x 48.
//
// The download talks only to publicly routable addresses: each hop resolves its host once, refuses the hop
// when any answer is not public, and connects with a fresh client pinned to exactly the approved
// addresses, so neither a redirect nor a changed DNS answer can lead it to this machine or its network.
// It follows redirects itself (at most four requests) and bounds the lookup, the request and the body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/url.h"

namespace tavolet::core {
class TaskRuntime;
}

namespace tavolet::tools {

// An IPv4 or IPv6 address in network byte order (IPv4 in the first four bytes).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  // "192.0.2.1", "::1" or "[::1]"; nothing else (no legacy IPv4 forms: the URL parser has already
  // turned those into dotted quads).
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;  // without brackets
  bool operator==(const IpAddress&) const = default;
};

// True when the address must not be contacted: every IPv4 range that is not publicly routable, IPv4-mapped
// IPv6 judged by its IPv4 address, and every IPv6 address outside the public part of 2000::/3.
bool is_private_address(const IpAddress& address);

// https, a host, no user name or password.
bool is_icon_address_allowed(const core::Url& url);

// A name lookup: the addresses of host (a domain name) at port. Any error is a failed lookup.
using IconResolver = std::function<core::Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// Whether an answer for host may be contacted; the program's rule is !is_private_address.
using IconAddressPolicy = std::function<bool(const std::string& host, const IpAddress& address)>;
using IconClientFactory =
    std::function<core::Result<std::shared_ptr<core::HttpTransport>>(const core::HttpClientOptions& options)>;

// The system resolver (getaddrinfo).
IconResolver system_icon_resolver();
// Public addresses only, whatever the host.
bool public_addresses_only(const std::string& host, const IpAddress& address);

struct IconDownloader {
  core::TaskRuntime* runtime = nullptr;  // its blocking pool runs the lookups, its clock times them
  IconResolver resolve = system_icon_resolver();
  IconAddressPolicy admit = public_addresses_only;
  std::optional<std::filesystem::path> ca_file;  // trust these CAs instead of the system's
  IconClientFactory make_client = [](const core::HttpClientOptions& options) {
    return core::make_http_client(options);
  };
  std::chrono::milliseconds lookup_timeout{3'000};
  std::chrono::milliseconds request_timeout{5'000};  // connection, request and the whole body
  int max_requests = 4;
  std::uint64_t max_body_bytes = 262'144;
};

// The downloader of the running program: the system resolver and public addresses only, unless the
// built-in settings name test hosts ("icons.test 127.0.0.1,cdn.test ::1": names ending ".test", loopback
// addresses only). Then those names resolve to their addresses, which pass for them alone, every other
// name fails without a lookup, and literals keep the public rule. "tool_icon_test_hosts_invalid" for a
// malformed list.
core::Result<IconDownloader> icon_downloader_from_settings(core::TaskRuntime& runtime,
                                                           const std::string& test_hosts,
                                                           const std::string& ca_file);

struct IconDownload {
  std::string url;   // the final address, after redirects
  std::string body;  // at most max_body_bytes
};

// Downloads address. Codes: "tool_icon_redirect_limit", "tool_icon_url_invalid", "tool_icon_dns_timeout",
// "tool_icon_dns_failed", "tool_icon_private_host", "tool_icon_client_failed", "tool_icon_download_failed",
// "tool_icon_redirect_invalid", "tool_icon_too_large". Run it inside a task: only the lookup of a name goes
// to the blocking pool, the caller waits for it.
core::Result<IconDownload> download_tool_icon(const IconDownloader& downloader, std::string_view address,
                                              std::stop_token stop = {});

// The size an image of width x height takes in the 48 x 48 box: scaled by the smaller ratio (small images
// grow), each side rounded and at least 1, never padded.
std::pair<std::uint32_t, std::uint32_t> fitted_icon_size(std::uint32_t width, std::uint32_t height);

// Image bytes, recognised by their signature alone, decoded within 512 x 512 pixels, resampled by area
// averaging into the 48 x 48 box (alpha averaged like colour) and encoded as PNG in the image's own
// channels and depth. "tool_icon_invalid" for an unrecognised, undecodable or oversized image,
// "tool_icon_encode_failed" when no PNG can be made (floating-point HDR and OpenEXR within the limits).
core::Result<std::vector<std::uint8_t>> fit_icon_png(std::span<const std::uint8_t> bytes);

}  // namespace tavolet::tools

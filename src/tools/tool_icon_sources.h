// Where a site's icon comes from: its first candidate (the origin's /favicon.ico, or a known service's own
// icon address), then the icon links of its home page ranked apple-touch first, then PNG paths, then the
// rest, and when the page offers none, /favicon.png and /apple-touch-icon.png. Every attempt goes through
// the guarded download and the fitting.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "tools/tool_icons.h"

namespace tavolet::tools {

// The origins matched by the known services and the icon address each maps to.
struct KnownIconOrigin {
  std::string_view origin;
  std::string_view icon;
};
std::span<const KnownIconOrigin> known_icon_origins();

// The first address to try for a tool's address, or "tool_icon_url_invalid".
core::Result<std::string> first_icon_candidate(std::string_view tool_address);

// At most three icon links of a page, resolved against base, https only, ranked and without repeats.
std::vector<std::string> parse_icon_links(std::string_view page, const core::Url& base);

// Downloads an address and fits what it gives; the final address is not kept.
core::Result<std::vector<std::uint8_t>> fetch_icon_candidate(const IconDownloader& downloader,
                                                             std::string_view address,
                                                             std::stop_token stop = {});

// The whole sequence of sources; "tool_icon_download_failed" when none gave an icon.
core::Result<std::vector<std::uint8_t>> fetch_web_icon(const IconDownloader& downloader,
                                                       std::string_view tool_address,
                                                       std::stop_token stop = {});

}  // namespace tavolet::tools

// A notice's or the contact card's image: downloaded by the guarded site-icon downloader under a deadline,
// recognised by its bytes, decoded within 2048 x 2048 pixels and 20 MiB, fitted into 1024 x 1024 by area
// averaging in its own layout and answered as a PNG data URL of at most 1 MiB.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "community/announcements.h"
#include "core/error.h"
#include "core/url.h"

namespace tavolet::community {

inline constexpr std::uint32_t kImageBox = 1024;
inline constexpr std::uint32_t kMaxImageSide = 2048;
inline constexpr std::uint64_t kMaxDecodedImageBytes = 20'971'520;
inline constexpr std::size_t kMaxImagePngBytes = 1'048'576;

// The image bytes fitted into the box as PNG: "announcement_image_invalid" (unknown, undecodable, over the
// limits, floating point), "announcement_image_too_large".
core::Result<std::vector<std::uint8_t>> fit_announcement_png(std::span<const std::uint8_t> bytes);

// "data:image/png;base64,..." or "announcement_image_timeout", "announcement_image_failed",
// "announcement_image_invalid", "announcement_image_too_large". The address is the caller's to check.
core::Result<std::string> fetch_announcement_image(const AnnouncementImageFetcher& fetcher, const core::Url& address,
                                                   std::stop_token stop = {});

// The cached or freshly fetched image of an address that occurs in a current notice.
core::Result<nlohmann::json> get_announcement_image(AnnouncementState& state, std::string_view url);

}  // namespace tavolet::community

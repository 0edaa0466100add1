#pragma once

namespace tavolet::core {

// The product version, sent to the makers' service as "X-Pet-Version". Defined in one translation unit
// (product_version.cpp), so that a test can link the same objects as a program of another version.
extern const char* const kProductVersion;
// The user agent of the remote HTTP clients.
inline constexpr const char* kUserAgent = "Tavolet/0.1";
// Names the data folders, the single-instance socket and the autostart entry.
inline constexpr const char* kApplicationId = "app.tavolet.pet";
// The "platform" value this build reports to the service.
inline constexpr const char* kPlatformName = "Linux";

}  // namespace tavolet::core

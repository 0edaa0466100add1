#pragma once

namespace tavolet::core {

// The product version, sent to the makers' service as "X-Pet-Version".
inline constexpr const char* kProductVersion = "0.2.18";
// The user agent of the remote HTTP clients.
inline constexpr const char* kUserAgent = "Tavolet/0.1";
// Names the data folders, the single-instance socket and the autostart entry.
inline constexpr const char* kApplicationId = "app.tavolet.pet";
// The "platform" value this build reports to the service.
inline constexpr const char* kPlatformName = "Linux";

}  // namespace tavolet::core

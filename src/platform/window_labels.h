// The labels of the application's windows. A label names a window to the desktop (create, show, query), to
// the permission sets and window checks of the commands, and to the events sent to one window; every place
// spells them from here.
#pragma once

#include <string_view>

namespace tavolet::platform {

inline constexpr std::string_view kPetLabel = "pet";
inline constexpr std::string_view kWorkbenchLabel = "launcher";  // the workbench, host of every tool page
inline constexpr std::string_view kVoiceOverlayLabel = "voice-overlay";
inline constexpr std::string_view kCaptureResultLabel = "capture-result";
inline constexpr std::string_view kHealthReminderLabel = "health-reminder";
inline constexpr std::string_view kConversionDonutLabel = "conversion-donut";
inline constexpr std::string_view kScrollControlLabel = "scroll-control";

// The windows made per capture and per pinned image, as label patterns ("*" stands for any run of
// characters): the overlays "capture-<session>-<monitor>" and the pool's "capture-warm-<n>", and "pin-<n>".
inline constexpr std::string_view kCaptureOverlayPattern = "capture-*-*";
inline constexpr std::string_view kPinWindowPattern = "pin-*";

}  // namespace tavolet::platform

// The capture's contact with the displays: the monitors a session covers, the pixels of a region of one
// monitor, the PNG frozen frame of each monitor with its window candidates, and the composition of all
// frames into the session. Everything here blocks; callers run it on the blocking pool, never on the UI
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "core/png.h"
#include "platform/screen_capture.h"
#include "platform/windows.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

using RgbaFrame = core::RgbaImage;

// The path that produced a frame, for the logs: "shm" (shared memory) or "xgetimage" (the fallback).
inline constexpr std::string_view kDirectBackend = "shm";
inline constexpr std::string_view kFallbackBackend = "xgetimage";

inline constexpr std::chrono::milliseconds kSettleDelay{80};
// How long the overlays' show waits for the pictures their windows show until their pages first paint.
inline constexpr std::chrono::milliseconds kBackdropWait{100};

// What the composition grabs for one monitor.
struct CaptureRequest {
  std::string session_id;
  std::string monitor_id;
  std::string overlay_label;
  std::vector<std::string> overlay_labels;
  PhysicalRect frame;
  PhysicalRect grab_region;
  bool pet_was_visible = false;
};

// The session id must be letters, digits and "-"; "invalid_capture_session", "monitor_enumeration_failed".
core::Result<std::vector<CaptureMonitor>> list_capture_monitors(platform::ScreenCapture& screen,
                                                                const std::string& session_id);
core::Result<CaptureMonitor> read_capture_monitor(const platform::ScreenMonitor& monitor,
                                                  const std::string& session_id, std::size_t index);
std::string monitor_id_text(std::uint64_t handle);

struct GrabbedPixels {
  RgbaFrame frame;
  std::string_view backend;
};
// A region relative to the monitor's top-left corner.
core::Result<GrabbedPixels> grab_monitor_pixels(platform::ScreenCapture& screen, std::uint64_t handle,
                                                const PhysicalRect& region);

CaptureRequest build_session_monitor(const CaptureMonitor& monitor, const std::string& session_id,
                                     const std::vector<std::string>& overlay_labels, bool pet_was_visible);
// One request per monitor, or "invalid_capture_session", "capture_monitor_too_large",
// "capture_session_too_large".
core::Result<std::vector<CaptureRequest>> check_capture_pixel_budget(
    const std::string& session_id, const std::vector<CaptureMonitor>& monitors);

using CandidateMap = std::map<std::string, std::vector<PhysicalRect>, std::less<>>;

core::Result<FrozenFrame> capture_monitor_snapshot(platform::ScreenCapture& screen,
                                                   const CaptureRequest& request,
                                                   std::span<const platform::ScreenMonitor> handles,
                                                   const CandidateMap& candidates);

// Clips every listed window to every monitor: topmost first, no duplicates, at most 256 a monitor.
struct CandidateListing {
  CandidateMap lists;
  std::size_t accepted = 0;
  std::size_t skipped = 0;
};
core::Result<CandidateListing> clip_window_candidates(std::span<const platform::ScreenWindow> windows,
                                                      const std::vector<CaptureMonitor>& monitors);

struct ComposeInput {
  std::string session_id;
  std::vector<CaptureRequest> requests;
  std::vector<CaptureMonitor> monitors;
  core::MonoClock::duration settle_delay{};
  core::MonoTime compose_started{};
  CaptureMode mode = CaptureMode::auto_;
};
// Freezes every monitor and stores the frames in the session, which moves it to selecting.
core::Status compose_capture_snapshots(shell::AppContext& app, ComposeInput input);

// The frame as its overlay page first shows it, for the overlay window to show until the page paints:
// dimmed as the page dims the whole monitor before a selection, or as it is for a capture that starts
// with the whole monitor selected.
std::shared_ptr<const platform::WindowBackdrop> overlay_backdrop(const RgbaFrame& frame, bool dimmed);

// Checks and decodes the PNG bytes a capture page sends ("invalid_export_png", "invalid_export_dimensions").
core::Result<RgbaFrame> decode_capture_png(std::span<const std::uint8_t> bytes, std::uint32_t max_width,
                                           std::uint32_t max_height);

}  // namespace tavolet::capture

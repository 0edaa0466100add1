// Pinned images: the editor's image as a small frameless window ("pin-" + the session id) that floats above
// the others, can be dragged, resized from its edges and zoomed, and stays after the capture until the user
// closes it. The native side keeps the PNG until the window is gone and destroys a window whose page has
// not reported ready within 20 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_state.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "platform/geometry.h"
#include "shell/command_registry.h"

namespace tavolet::capture {

inline constexpr std::string_view kPinModule = "pin";
inline constexpr std::string_view kPinLabelPrefix = "pin-";
inline constexpr std::string_view kPinTitle = "桌面贴图";
inline constexpr std::chrono::seconds kPinReadyTimeout{20};

struct PinnedImage {
  PngBytes png;
  bool ready = false;
};

struct PinState {
  core::Guarded<std::map<std::string, PinnedImage, std::less<>>> pins{"pin_state_poisoned"};
};

// The window's physical size and position for an image of w x h on the monitor rectangle: the image's own
// size when it fits into 60 % of the monitor (a box of at least 160 x 120), scaled down otherwise; at least
// 80 x 60; centred, or at the monitor's left or top edge when larger.
struct PinPlacement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PinPlacement&) const = default;
};
PinPlacement pin_window_placement(std::uint32_t image_width, std::uint32_t image_height,
                                  const platform::PhysicalRect& monitor);

core::Result<bool> pin_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                               const shell::Request& request);
core::Result<std::vector<std::uint8_t>> get_pinned_image(PinState& pins, std::string_view label);
core::Status pinned_image_ready(shell::AppContext& app, PinState& pins, std::string_view label);
core::Status close_pinned_image(shell::AppContext& app, PinState& pins, std::string_view label);
// The destruction of a pin window forgets its image; true when an entry was removed.
bool forget_pin(PinState& pins, std::string_view label);
// The window-event side of it, logged.
void forget_destroyed_pin(shell::AppContext& app, std::string_view label);
// Sleeps until the deadline (20 s after the pin was made), then destroys the window of a pin that still
// exists and never reported ready.
void watch_pin_ready(shell::AppContext& app, std::string label, core::MonoTime deadline);

core::Status register_pin_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::capture

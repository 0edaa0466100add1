// What the drag-to-convert gesture needs of the desktop: the pointer and the few keys it watches, read on a
// connection of its own from the tracker's thread, and the invisible drop layer laid over the donut that
// receives files dragged from another program.
#pragma once

#include <chrono>
#include <stop_token>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/geometry.h"

namespace tavolet::platform {

// One reading of the desktop: the cursor in physical screen pixels, the left button and the keys.
struct GestureSample {
  PhysicalPoint cursor;
  bool left_down = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool escape = false;
  bool operator==(const GestureSample&) const = default;
};

class GestureInput {
 public:
  virtual ~GestureInput() = default;
  // Fails when the desktop cannot be read now (the tracker pauses and tries again).
  virtual core::Result<GestureSample> sample() = 0;
  // Sleeps until a button is pressed anywhere on the desktop, `at_most` has passed or `stop` is requested.
  // False when it cannot wait for presses (the caller then sleeps on its clock).
  virtual bool wait_for_press(std::chrono::milliseconds at_most, std::stop_token stop) = 0;
};

// The drop target's side of a drag over the layer. Every call comes from the layer's own thread.
struct DropHandler {
  // Files entered the layer (the drag's paths, possibly none).
  std::function<void(const std::vector<std::filesystem::path>& files)> enter;
  // The drag moved to a screen point; true when a drop there would copy.
  std::function<bool(PhysicalPoint screen)> over;
  std::function<void()> leave;
  // The files were dropped at a screen point; true when the drop is taken (copy).
  std::function<bool(const std::vector<std::filesystem::path>& files, PhysicalPoint screen)> drop;
};

class DropLayer {
 public:
  virtual ~DropLayer() = default;
  virtual void set_handler(DropHandler handler) = 0;
  // Shows the layer above everything over `bounds` without activating it, creating it on first use.
  virtual core::Status place(PhysicalRect bounds) = 0;
  virtual void hide() = 0;
};

inline constexpr std::size_t kMaxDroppedFiles = 100;
inline constexpr std::size_t kMaxDroppedNameLength = 32767;

// A text/uri-list as a drag carries it: each "file:" URI of this host (empty, "localhost" or `hostname`)
// becomes its decoded absolute path; any other entry stays as text that is not an absolute path, which the
// conversion's checks refuse. Fewer than 1 or more than 100 entries, or a name longer than 32767 bytes,
// give no files at all.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list, std::string_view hostname);

}  // namespace tavolet::platform

// What the capture's desktop tests look at on the program as a user runs it: whether a capture overlay is
// on screen, whether the warm overlay pool has reported, a capture started and its overlay ready for the
// pointer, and the picture on the clipboard as another X client (xclip) reads it.
#pragma once

// Key symbols only: none of Xlib's macros.
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/png.h"
#include "support/accessibility_driver.h"
#include "support/x_harness.h"

namespace tavolet::test_support {

inline bool is_overlay(const std::string& role) {
  return role.starts_with("capture-") && role != "capture-result";
}

inline bool capture_overlay_shown(const x::XSession& session) {
  for (const auto& w : session.windows())
    if (is_overlay(w.role) && w.viewable) return true;
  return false;
}

// The pool is warmed at the end of start-up, after the shortcuts are in place; once its page has reported,
// one press of the shortcut must do.
inline bool capture_pool_warm(const x::ChildProcess& program) {
  return program.output().find("action:pool_initialized;status:ready;label:capture-warm-0") !=
         std::string::npos;
}

// Starts a capture (by its shortcut unless `start` does it another way) and answers the role of the
// overlay window that shows it once its page takes the pointer; empty when none did within `bound`. The
// page names each showing of its window in its title ("截图 3", the document's name on the bus) once that
// showing is drawn: a press before then may reach a view that has not drawn yet and be lost, and nothing
// else on the overlay shows before a selection.
inline std::string start_capture(x::AccessibilityDriver& driver, const x::XSession& session,
                                 std::chrono::milliseconds bound, const std::function<void()>& start = {}) {
  const auto showings = [&] {
    std::map<std::string, std::string> named;
    for (const auto& c : driver.controls())
      if (c.role == "document web" && is_overlay(c.window)) named[c.window] = c.name;
    return named;
  };
  const auto before = showings();
  if (start)
    start();
  else
    driver.input().chord({XK_Control_L, XK_Shift_L, XK_a});
  std::string ready;
  x::poll_until(
      [&] {
        for (const auto& [window, name] : showings()) {
          const auto was = before.find(window);
          if (!name.starts_with("截图 ") || (was != before.end() && was->second == name)) continue;
          const auto shown = session.window_by_role(window);
          if (shown && shown->viewable) ready = window;
        }
        return !ready.empty();
      },
      bound);
  return ready;
}

inline core::Result<core::RgbaImage> clipboard_picture(const x::XSession& session,
                                                       std::chrono::seconds bound) {
  const auto out = session.root() / "clip.png";
  std::string error;
  auto clip = x::ChildProcess::start(
      {"/bin/sh", "-c",
       std::string(TAVOLET_XCLIP_PATH) + " -selection clipboard -t image/png -o > '" + out.string() + "'"},
      session.environment(), session.root() / "xclip.log", &error);
  if (!clip) return core::fail("xclip_unavailable", error);
  if (clip->wait_for_exit(bound) != 0) return core::fail("xclip_failed", clip->output());
  std::ifstream in(out, std::ios::binary);
  return core::decode_png_rgba(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace tavolet::test_support

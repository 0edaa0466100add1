// What the capture's desktop tests look at on the program as a user runs it: whether a capture overlay is
// on screen, whether the warm overlay pool has reported, and the picture on the clipboard as another X
// client (xclip) reads it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/png.h"
#include "support/x_harness.h"

namespace tavolet::test_support {

inline bool capture_overlay_shown(const x::XSession& session) {
  for (const auto& w : session.windows())
    if (w.role.starts_with("capture-") && w.role != "capture-result" && w.viewable) return true;
  return false;
}

// The pool is warmed at the end of start-up, after the shortcuts are in place; once its page has reported,
// one press of the shortcut must do.
inline bool capture_pool_warm(const x::ChildProcess& program) {
  return program.output().find("action:pool_initialized;status:ready;label:capture-warm-0") !=
         std::string::npos;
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

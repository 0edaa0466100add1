// The screen on X11: monitors from RandR 1.5 (their names are stable atoms for as long as the server runs),
// the scale that the desktop host lays pages out with (one scale for the whole program), pixels through
// MIT-SHM with a plain GetImage as the fallback (B, G, R, x bytes turned into R, G, B, 255), other programs'
// windows from the window manager's stacking list (the root's children when there is none) and a flush that
// waits for the server and one frame. Requests go over an XCB connection of its own, so each gets its own
// error answer; RandR's monitor list is read through Xlib, which asks nothing that can fail once the
// extension is there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "core/error.h"
#include "platform/screen_capture.h"

namespace tavolet::platform::x11 {

// `display` empty: $DISPLAY. Windows of process `own_pid` are never listed. `scale` answers the desktop's
// scale from any thread (the desktop host's source); without one the scale is 1.
core::Result<std::shared_ptr<ScreenCapture>> open_screen_capture(const std::string& display, pid_t own_pid,
                                                                 std::function<double()> scale = {});

}  // namespace tavolet::platform::x11

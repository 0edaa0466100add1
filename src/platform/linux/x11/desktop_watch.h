// Watching other windows of the X11 desktop on XCB connections of their own: the foreground window
// (_NET_ACTIVE_WINDOW on the root, as the window manager sets it) with the owners of dialogs
// (WM_TRANSIENT_FOR), and a probe of a window's state that works from any thread. No X header leaks from
// here.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop_input.h"
#include "platform/linux/x11/x11_input.h"
#include "platform/focus_probe.h"
#include "platform/window_probe.h"

namespace tavolet::platform::x11 {

// Changes reach the callback through `deliver` (the program posts them to its UI thread). The window
// manager writes 0 between two windows; those writes are not changes.
core::Result<std::shared_ptr<ForegroundWatcher>> open_foreground_watcher(const std::string& display,
                                                                         Deliver deliver);

// Visible means mapped and viewable; minimised means _NET_WM_STATE holds _NET_WM_STATE_HIDDEN; the region is
// the bounding SHAPE in window coordinates; X11 has no display affinity (always 0).
core::Result<std::shared_ptr<WindowProbe>> open_window_probe(const std::string& display);

// The active window, its process and program, and the focused control from the accessibility bus.
core::Result<std::shared_ptr<FocusProbe>> open_focus_probe(const std::string& display);

}  // namespace tavolet::platform::x11

// The drag-to-convert gesture's desktop on X11: the pointer and keys read on an XCB connection of the
// tracker's own, waking on XInput2 raw button presses, and the drop layer, an invisible override-redirect
// InputOnly window speaking the target side of XDND on a connection and thread of its own. Neither touches
// GDK's display connection. No X header leaks from here.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/drag_to_convert.h"

namespace tavolet::platform::x11 {

// `display` empty: $DISPLAY.
core::Result<std::shared_ptr<GestureInput>> open_gesture_input(const std::string& display);
core::Result<std::shared_ptr<DropLayer>> open_drop_layer(const std::string& display);

}  // namespace tavolet::platform::x11

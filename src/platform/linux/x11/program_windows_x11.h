// Other programs' windows on the X11 desktop, on an XCB connection of its own (never GDK's), so that the
// launcher can walk and activate them from the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "platform/program_windows.h"

namespace tavolet::platform::x11 {

// The display's name, or empty for $DISPLAY; "program_windows_unavailable" without a display.
core::Result<std::shared_ptr<ProgramWindows>> open_program_windows(const std::string& display);

}  // namespace tavolet::platform::x11

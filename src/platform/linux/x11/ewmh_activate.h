// The one request that asks the window manager to make a window active (_NET_ACTIVE_WINDOW sent to the
// root as a pager would send it, so that focus-stealing rules let it through). Internal to this folder.
#pragma once

#include <xcb/xcb.h>

namespace tavolet::platform::x11 {

// False when the server refused the request.
bool request_active_window(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t active_atom,
                           xcb_window_t window);

}  // namespace tavolet::platform::x11

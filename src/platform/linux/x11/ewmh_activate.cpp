/*
 * Builds a single client message, sends it to the root window and waits for the server's verdict,
 * which tells whether the send was accepted, not whether the window manager acted on it.
 */
#include "platform/linux/x11/ewmh_activate.h"

#include <cstdlib>

namespace tavolet::platform::x11 {

bool request_active_window(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t active_atom,
                           xcb_window_t window) {
  if (active_atom == XCB_ATOM_NONE) return false;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = active_atom;
  message.data.data32[0] = 2;  // from a pager-like tool: the user asked for it
  message.data.data32[1] = XCB_CURRENT_TIME;
  // The checked send costs a round trip but ties any error to this very request; the error is the
  // caller's to free.
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_send_event_checked(connection, 0, root,
                                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                         reinterpret_cast<const char*>(&message)));
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

}  // namespace tavolet::platform::x11

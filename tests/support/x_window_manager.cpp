/*
 * Acts as the window manager over one X connection: selecting substructure redirection on the root
 * makes the server send other clients' map and configure requests here instead of carrying them
 * out. Those requests wait until serve drains them, while move and map act on a window directly.
 * When the display cannot be opened or is already managed, x_ stays null and the calls do nothing.
 */
#include "support/x_window_manager.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace tavolet::test_support::x {

ScriptedWindowManager::ScriptedWindowManager(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
  if (!x_) return;
  const ::Window root = DefaultRootWindow(x_);
  // Only one client may redirect the root's children; asked while another does, the server's error would
  // end the test's process.
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x_, root, &attributes) ||
      (attributes.all_event_masks & SubstructureRedirectMask)) {
    XCloseDisplay(x_);
    x_ = nullptr;
    return;
  }
  XSelectInput(x_, root, SubstructureRedirectMask);
  // Waits until the server has handled the selection, so a window mapped after this is already
  // redirected.
  XSync(x_, False);
}

ScriptedWindowManager::~ScriptedWindowManager() {
  if (x_) XCloseDisplay(x_);
}

bool ScriptedWindowManager::serve(std::uint64_t held) {
  if (!x_) return false;
  while (XPending(x_) > 0) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type == ConfigureRequest) {
      const XConfigureRequestEvent& request = event.xconfigurerequest;
      XWindowChanges changes{};
      changes.x = request.x;
      changes.y = request.y;
      changes.width = request.width;
      changes.height = request.height;
      changes.border_width = request.border_width;
      changes.sibling = request.above;
      changes.stack_mode = request.detail;
      // The mask passes on just the fields the client asked to change; the rest of changes is
      // ignored.
      XConfigureWindow(x_, request.window, static_cast<unsigned>(request.value_mask), &changes);
    } else if (event.type == MapRequest) {
      if (event.xmaprequest.window == held)
        map_requests_.push_back(held);
      else
        XMapWindow(x_, event.xmaprequest.window);
    }
  }
  XSync(x_, False);
  // Requests stay recorded across calls, so the answer remains true even after map.
  return std::ranges::find(map_requests_, held) != map_requests_.end();
}

void ScriptedWindowManager::move(std::uint64_t window, Point to) {
  if (!x_) return;
  // The redirecting client's own requests are not redirected back to it.
  XMoveWindow(x_, window, to.x, to.y);
  XSync(x_, False);
}

void ScriptedWindowManager::map(std::uint64_t window) {
  if (!x_) return;
  XMapWindow(x_, window);
  XSync(x_, False);
}

Point ScriptedWindowManager::origin(std::uint64_t window) const {
  Point at;
  if (!x_) return at;
  ::Window child = 0;
  XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &at.x, &at.y, &child);
  return at;
}

}  // namespace tavolet::test_support::x

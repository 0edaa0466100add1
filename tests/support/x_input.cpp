#include "support/x_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <iterator>
#include <thread>

#include "support/x_harness.h"

namespace tavolet::test_support::x {

XInput::XInput(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}

XInput::~XInput() {
  if (x_) XCloseDisplay(x_);
}

void XInput::chord(std::initializer_list<unsigned long> keysyms) {
  for (KeySym key : keysyms) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, CurrentTime);
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
  XFlush(x_);
}

void XInput::press(std::initializer_list<unsigned long> keysyms) {
  // A person's fingers land one after the other: the program sees the modifiers before the key, as it does
  // on a real keyboard (a chord sent in one burst hides timing faults of the focus handling).
  for (KeySym key : keysyms) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

void XInput::release(std::initializer_list<unsigned long> keysyms) {
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
  XFlush(x_);
}

void XInput::type(std::string_view text) {
  for (char c : text) {
    const KeySym key = static_cast<unsigned char>(c);  // Latin-1 keysyms are their code points
    if (XkbKeycodeToKeysym(x_, XKeysymToKeycode(x_, key), 0, 0) == key)
      chord({key});
    else
      chord({XK_Shift_L, key});
  }
}

void XInput::move(Point to) {
  XTestFakeMotionEvent(x_, -1, to.x, to.y, CurrentTime);
  XSync(x_, False);
}

void XInput::button(int number, bool down) {
  XTestFakeButtonEvent(x_, static_cast<unsigned>(number), down ? True : False, CurrentTime);
  XSync(x_, False);
}

void XInput::click(Point at) {
  move(at);
  button(1, true);
  button(1, false);
}

void XInput::scroll_down(Point at, int steps) {
  move(at);
  for (int i = 0; i < steps; ++i) {
    button(5, true);
    button(5, false);
  }
}

bool XInput::wait_until_pointer_free(std::chrono::milliseconds bound) {
  return poll_until(
      [&] {
        const bool free = XGrabPointer(x_, DefaultRootWindow(x_), False, 0, GrabModeAsync, GrabModeAsync, 0,
                                       0, CurrentTime) == GrabSuccess;
        if (free) XUngrabPointer(x_, CurrentTime);
        XSync(x_, False);
        return free;
      },
      bound);
}

std::uint64_t XInput::active() const {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint64_t window = 0;
  if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    window = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return window;
}

std::vector<std::string> XInput::root_atoms(const char* property) const {
  std::vector<std::string> names;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, property, False), 0, 1024, False, XA_ATOM,
                         &type, &format, &count, &after, &data) == Success &&
      data && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (char* name = XGetAtomName(x_, atoms[i])) {
        names.emplace_back(name);
        XFree(name);
      }
  }
  if (data) XFree(data);
  return names;
}

Point XInput::origin(std::uint64_t window) const {
  Point at;
  Window child = 0;
  XTranslateCoordinates(x_, static_cast<Window>(window), DefaultRootWindow(x_), 0, 0, &at.x, &at.y, &child);
  return at;
}

std::vector<Rect> XInput::input_shape(std::uint64_t window) const {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(x_, static_cast<Window>(window), ShapeInput, &count, &ordering);
  std::vector<Rect> out;
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

}  // namespace tavolet::test_support::x

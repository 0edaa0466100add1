#include "support/x_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "support/x_harness.h"

namespace tavolet::test_support::x {

XInput::XInput(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}

XInput::~XInput() {
  if (!x_) return;
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (const auto code : borrowed_) XChangeKeyboardMapping(x_, code, 2, none, 1);
  XSync(x_, False);
  XCloseDisplay(x_);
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
  // Characters the keyboard has no key for (Chinese) go through spare keycodes given their keysym for the
  // moment, as a person's input method hands them over; each spare code is used in turn, and keeps its
  // character until it is used again or this input ends, so that a client that reads the keys late (a
  // loaded machine) still finds the character it was sent. Putting the map back once the text was typed
  // lost characters a busy page had not read yet.
  int first = 0, last = 0;
  XDisplayKeycodes(x_, &first, &last);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(first), last - first + 1, &per_code);
  std::vector<KeyCode> spare;
  for (int code = first; map && code <= last; ++code) {
    bool unused = true;
    for (int k = 0; k < per_code; ++k) unused = unused && map[(code - first) * per_code + k] == NoSymbol;
    if (unused || std::find(borrowed_.begin(), borrowed_.end(), code) != borrowed_.end())
      spare.push_back(static_cast<KeyCode>(code));
  }
  if (map) XFree(map);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    unsigned long cp = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
    for (int k = 1; k < length && i + static_cast<std::size_t>(k) < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    i += static_cast<std::size_t>(length);
    const KeySym key = cp < 0x100 ? cp : 0x01000000 | cp;  // Latin-1 keysyms are their code points
    const KeyCode code = XKeysymToKeycode(x_, key);
    if (cp < 0x80 && code) {
      if (XkbKeycodeToKeysym(x_, code, 0, 0) == key)
        chord({key});
      else
        chord({XK_Shift_L, key});
      continue;
    }
    if (spare.empty()) continue;
    KeyCode borrowed_code = spare[next_spare_++ % spare.size()];
    KeySym both[2] = {key, key};
    XChangeKeyboardMapping(x_, borrowed_code, 2, both, 1);
    XSync(x_, False);
    if (std::find(borrowed_.begin(), borrowed_.end(), borrowed_code) == borrowed_.end())
      borrowed_.push_back(borrowed_code);
    // The client reads the new map on MappingNotify before it reads the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    XTestFakeKeyEvent(x_, borrowed_code, True, CurrentTime);
    XTestFakeKeyEvent(x_, borrowed_code, False, CurrentTime);
    XSync(x_, False);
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

bool XInput::begin_drag(Point from, Point toward, std::chrono::milliseconds bound) {
  const Atom selection = XInternAtom(x_, "XdndSelection", False);
  // The last drag's source may still own the selection: a new drag shows as a new owner.
  XSetSelectionOwner(x_, selection, 0, CurrentTime);
  XSync(x_, False);
  auto began = [&] { return XGetSelectionOwner(x_, selection) != 0; };
  move(from);
  button(1, true);
  // A few pixels at a time, each step once the last one began no drag: the web view hands the press and
  // each motion to its page's process and begins the drag only on that process's answer, so a drag begins
  // near where the hand was when the page had seen enough of it.
  const int dx = toward.x - from.x, dy = toward.y - from.y;
  const int steps = std::max(1, std::max(std::abs(dx), std::abs(dy)) / 4);
  for (int step = 1; step <= steps; ++step) {
    move({from.x + dx * step / steps, from.y + dy * step / steps});
    if (poll_until(began, std::chrono::milliseconds(60), std::chrono::milliseconds(10))) return true;
  }
  // Arrived before the page answered (a busy machine): the hand stays, trembling a pixel, until it does.
  bool odd = false;
  return poll_until(
      [&] {
        if (began()) return true;
        move({toward.x, toward.y + ((odd = !odd) ? 1 : 0)});
        return false;
      },
      bound, std::chrono::milliseconds(100));
}

void XInput::glide(Point to) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &x, &y, &wx, &wy, &mask);
  const int dx = to.x - x, dy = to.y - y;
  const int steps = std::max(1, std::max(std::abs(dx), std::abs(dy)) / 8);
  // At a hand's pace, one step a frame: each motion of a drag is a position the target is asked about.
  for (int step = 1; step <= steps; ++step) {
    move({x + dx * step / steps, y + dy * step / steps});
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

bool XInput::drag(Point from, Point to, std::chrono::milliseconds bound) {
  const bool began = begin_drag(from, to, bound);
  if (began) glide(to);
  // The source drops rather than cancels only once the target has answered the pointer's last position:
  // the hand rests over it, trembling a pixel, as a person's does before letting go.
  auto rest = [] { std::this_thread::sleep_for(std::chrono::milliseconds(320)); };
  rest();
  move({to.x, to.y + 1});
  rest();
  button(1, false);
  return began;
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

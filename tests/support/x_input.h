// Keyboard and pointer input for X tests, sent through XTest on a connection of its own, and what the
// window manager and the SHAPE extension say about windows. Xlib stays out of this header: its macros
// (None, Bool, Status) clash with names in the tests that include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace tavolet::test_support::x {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

class XInput {
 public:
  explicit XInput(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return x_ != nullptr; }
  _XDisplay* display() const { return x_; }

  // The keys (keysyms) pressed in order and released in reverse.
  void chord(std::initializer_list<unsigned long> keysyms);
  // The same in two halves, as a person types: the keys land one after the other and stay down until the
  // release, and a passive grab of the combination stays active all that time.
  void press(std::initializer_list<unsigned long> keysyms);
  void release(std::initializer_list<unsigned long> keysyms);
  // UTF-8 text: ASCII by its keys, with Shift where the layout puts the character on the shifted level;
  // any other character through a spare keycode mapped to its keysym for the moment.
  void type(std::string_view text);

  void move(Point to);
  void button(int number, bool down);
  void click(Point at);  // the left button
  void scroll_down(Point at, int steps);
  // The start of a person's drag with the left button: pressed on `from`, then moved towards `toward` a few
  // pixels at a time until the program under the pointer has begun a drag (it takes the XDND selection).
  // Answers whether it began within `bound`. The button stays down: glide() carries the drag on and
  // button(1, false) drops it.
  bool begin_drag(Point from, Point toward, std::chrono::milliseconds bound);
  // Moves from where the pointer is to `to` in small steps at a hand's pace.
  void glide(Point to);
  // A whole drag of the left button: begun from `from` as begin_drag does, glided over `to` and released
  // there. Answers whether the drag began within `bound`; what the drop did is for the caller to wait for.
  bool drag(Point from, Point to, std::chrono::milliseconds bound);
  // Waits until no client holds the pointer: a window manager ending a move lets it go only after the
  // release, and a press before that would go to its grab. Answers whether it came within `bound`.
  bool wait_until_pointer_free(std::chrono::milliseconds bound);

  // The window manager's _NET_ACTIVE_WINDOW, 0 when none.
  std::uint64_t active() const;
  // The names of the atoms a root window property lists ("XIM_SERVERS").
  std::vector<std::string> root_atoms(const char* property) const;
  // A window's top-left corner on the root window.
  Point origin(std::uint64_t window) const;
  // A window's input shape (SHAPE rectangles relative to the window).
  std::vector<Rect> input_shape(std::uint64_t window) const;

 private:
  _XDisplay* x_;
  std::vector<unsigned char> borrowed_;  // spare keycodes given a character by `type`
  std::size_t next_spare_ = 0;
};

}  // namespace tavolet::test_support::x

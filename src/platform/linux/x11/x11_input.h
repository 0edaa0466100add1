// Desktop-wide keyboard input on X11: global shortcuts grabbed on the root window, and the keyboard observer
// that sees right Alt without taking it and takes Ctrl+Escape away when asked. Each keeps an XCB connection
// and a thread of its own, so that requests from any thread get their own error answers (Xlib's error
// handler is process-wide, and GDK's) and nothing waits on the UI thread. No X header leaks from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/desktop_input.h"

namespace tavolet::platform::x11 {

// Where the shortcut handler runs: the program posts to its UI thread; empty runs it on the event thread.
using Deliver = std::function<void(std::function<void()>)>;

enum ModifierBit : std::uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct ParsedAccelerator {
  std::uint8_t modifiers = 0;  // ModifierBit
  std::uint32_t keysym = 0;
  bool operator==(const ParsedAccelerator&) const = default;
};

// "Ctrl+Shift+A", "Alt+F5", "Super+Space", "Escape": modifiers (each once) out of Ctrl, Alt, Shift, Super,
// then one key: a single character, F1 to F35, one of the key names of the settings page, or an X keysym
// name ("KP_1"). "shortcut_accelerator_invalid" with the reason otherwise.
core::Result<ParsedAccelerator> parse_accelerator(std::string_view accelerator);

// `display` empty: $DISPLAY. Fails when the server cannot be reached.
core::Result<std::shared_ptr<GlobalShortcuts>> open_global_shortcuts(const std::string& display,
                                                                     Deliver deliver);

// The observer reports right Alt (the key codes of Alt_R and ISO_Level3_Shift) from XInput2 raw events, which
// every client receives whoever grabs the keyboard, and Escape only while Ctrl is held: Ctrl+Escape is
// grabbed (synchronously) so that a swallowed press never reaches the focused window and a passed one is
// replayed to it unchanged. A substituted Escape is typed with XTest once the key is released, with Ctrl
// lifted around it, so the focused window sees a plain Escape press and release; the window that had the
// focus at the key-down is the one reported to the callback. Other keys are reported as kOther.
core::Result<std::shared_ptr<KeyboardObserver>> open_keyboard_observer(const std::string& display);

// Ctrl+V typed with XTest, and the held modifiers from QueryKeymap, on a connection of its own.
core::Result<std::shared_ptr<PasteKeystroke>> open_paste_keystroke(const std::string& display);

}  // namespace tavolet::platform::x11

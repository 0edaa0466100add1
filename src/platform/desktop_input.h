// Desktop-wide input: global shortcuts, the keyboard observer, the foreground watcher and the pointer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/geometry.h"

namespace tavolet::platform {

enum class ShortcutState { kPressed, kReleased };
using ShortcutHandler = std::function<void(std::string_view accelerator, ShortcutState state)>;

// Accelerator texts such as "Ctrl+Shift+A" or "AltRight". Press and release events reach the handler on the
// UI thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual core::Status parse(std::string_view accelerator) = 0;
  // A combination this service already holds (under any text naming it) is refused as a conflict, as one
  // that another program holds is: one press goes to one action.
  virtual core::Status register_accelerator(std::string_view accelerator) = 0;
  virtual core::Status unregister_accelerator(std::string_view accelerator) = 0;
  virtual bool is_registered(std::string_view accelerator) const = 0;
  virtual void set_handler(ShortcutHandler handler) = 0;
};

enum class ObservedKey { kEscape, kRightAlt, kOther };
enum class KeyAction { kDown, kUp };

struct KeyEvent {
  ObservedKey key = ObservedKey::kOther;
  KeyAction action = KeyAction::kDown;
  bool ctrl_held = false;
  NativeWindow foreground = 0;
};

// What the observer does with an event after the callback looked at it.
struct KeyDecision {
  bool swallow = false;            // the focused application does not receive it
  bool substitute_escape = false;  // a plain Escape (same action) is sent to the foreground window instead
};

// Every key event of the desktop, on a thread of the observer's own; the callback must not wait.
class KeyboardObserver {
 public:
  using Callback = std::function<KeyDecision(const KeyEvent&)>;
  virtual ~KeyboardObserver() = default;
  virtual core::Status start(Callback callback) = 0;
  virtual void stop() = 0;
};

// Changes of the foreground window of the desktop, on the UI thread.
class ForegroundWatcher {
 public:
  using Callback = std::function<void(NativeWindow foreground)>;
  virtual ~ForegroundWatcher() = default;
  virtual core::Status start(Callback callback) = 0;
  virtual void stop() = 0;
  virtual NativeWindow foreground() const = 0;
  // The window that owns this one (a dialog's parent: the transient-for window on X11); 0 when none.
  virtual NativeWindow owner(NativeWindow window) const = 0;
};

struct PointerState {
  PhysicalPoint position;
  bool left_down = false;
  bool right_down = false;
  bool middle_down = false;
  bool operator==(const PointerState&) const = default;
};

class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual core::Result<PointerState> state() const = 0;
  // The desktop's double-click interval.
  virtual std::chrono::milliseconds double_click_time() const = 0;
};

// Keystrokes typed into whatever window has the keyboard focus, as if from the keyboard: the paste of a
// text put on the clipboard. May be called from any thread.
class PasteKeystroke {
 public:
  virtual ~PasteKeystroke() = default;
  // Whether Alt, Ctrl, Shift or Super (either side) is held down now: a synthetic Ctrl+V would reach the
  // window combined with it.
  virtual core::Result<bool> modifier_held() const = 0;
  // Ctrl down, V down, V up, Ctrl up. "paste_input_failed" when they could not all be sent.
  virtual core::Status send_paste() = 0;
};

}  // namespace tavolet::platform

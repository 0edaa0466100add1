// What the X11 input backends share: one XCB connection with its key map, and an event thread that sleeps
// on the connection and a wake-up descriptor. Internal to src/platform/linux/x11.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace tavolet::platform::x11 {

// The key map as the server has it, and the modifier bits that Alt, Super and NumLock sit on.
struct KeyMap {
  xcb_keycode_t min_keycode = 8;
  xcb_keycode_t max_keycode = 255;
  std::uint8_t per_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;
  std::uint16_t alt_mask = XCB_MOD_MASK_1;
  std::uint16_t super_mask = XCB_MOD_MASK_4;
  std::uint16_t num_lock_mask = XCB_MOD_MASK_2;

  xcb_keysym_t keysym(xcb_keycode_t code, std::uint8_t level) const;
  // Key codes whose first level gives the keysym; failing that, those that give it on the second level.
  std::vector<xcb_keycode_t> keycodes_of(xcb_keysym_t sym) const;
  // Key codes whose first level is one of the keysyms.
  std::vector<xcb_keycode_t> keycodes_with_first(std::initializer_list<xcb_keysym_t> syms) const;
  // The four modifier variants that Caps Lock and Num Lock add to a grab.
  std::vector<std::uint16_t> lock_variants() const;
  // The bits of a key event's state that name a modifier of an accelerator.
  std::uint16_t accelerator_mask() const;
};

class XcbSession {
 public:
  static core::Result<std::unique_ptr<XcbSession>> connect(const std::string& display);
  ~XcbSession();
  XcbSession(const XcbSession&) = delete;
  XcbSession& operator=(const XcbSession&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }
  // Reads the key map again (at start and after a MappingNotify).
  core::Result<KeyMap> read_key_map() const;
  // Asks the server to report a held key as repeated presses without releases in between.
  bool request_detectable_auto_repeat() const;

  // Runs `handle` for every event on a thread of its own until stop(); `name` names the thread.
  void start(std::string name, std::function<void(xcb_generic_event_t*)> handle);
  void stop();
  // Makes the event thread look at the connection again: a reply that another thread waited for may have
  // brought events into XCB's queue without the socket becoming readable again.
  void wake() const;

 private:
  XcbSession() = default;
  void run(std::stop_token stop, const std::function<void(xcb_generic_event_t*)>& handle);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int wake_fd_ = -1;
  std::jthread thread_;
};

// Checks a request made with a *_checked call: nothing, or the X error code.
std::optional<std::uint8_t> request_error(xcb_connection_t* connection, xcb_void_cookie_t cookie);

}  // namespace tavolet::platform::x11

// The keyboard observer: XInput2 raw key events for every key (raw events reach every client that selects
// them, so right Alt is seen without being taken), and a synchronous grab of Ctrl+Escape so that the
// callback decides, key press by key press, whether the focused window gets it (replayed unchanged) or not.
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "platform/linux/x11/x11_input.h"
#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {
namespace {

// Feeds one callback from two paths that meet in report: raw events become right Alt or other key
// events whose answer is ignored, while a grabbed Ctrl+Escape press holds the keyboard until the
// callback has decided. start fills the key codes, selects the raw events and tries the grab
// before the session begins handing events to handle; stop ends that delivery first and then
// withdraws both. A new keyboard map replaces the codes and the grab together, because the grab is
// placed by key code.
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kAltR = 0xffea;
// Layouts with an AltGr key put this keysym on the right Alt key in place of Alt_R, so either one
// counts as right Alt.
constexpr xcb_keysym_t kIsoLevel3Shift = 0xfe03;
constexpr xcb_keysym_t kControlL = 0xffe3, kControlR = 0xffe4;

bool contains(const std::vector<xcb_keycode_t>& codes, std::uint32_t code) {
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

class X11KeyboardObserver final : public KeyboardObserver {
 public:
  X11KeyboardObserver(std::unique_ptr<XcbSession> session, std::uint8_t xi_opcode)
      : session_(std::move(session)), xi_opcode_(xi_opcode) {}

  ~X11KeyboardObserver() override { stop(); }

  core::Status start(Callback callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    // A start while already running only swaps the callback; selecting and grabbing again is
    // skipped.
    if (running_) return core::ok();
    auto* connection = session_->connection();
    auto map = TRY(session_->read_key_map());
    // The grab below reads both codes_ and map_, so they are filled before it is placed.
    codes_ = Codes::of(map);
    map_ = std::move(map);
    // The request expects the mask words directly behind the header; the 1 in the header announces
    // a single 32-bit word, which is bits.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    if (request_error(connection,
                      xcb_input_xi_select_events_checked(connection, session_->root(), 1, &mask.head)))
      return core::fail("keyboard_observer_select_failed");
    (void)session_->request_detectable_auto_repeat();
    grab_ctrl_escape();
    // Set only after the selection succeeded, so a failed start can be tried again. A refused grab
    // does not count as failure.
    running_ = true;
    session_->start("keyboard-observer", [this](xcb_generic_event_t* event) { handle(event); });
    return core::ok();
  }

  void stop() override {
    {
      // The lock is given up before the session is stopped, because the event handler takes the
      // same mutex in report and on a map change and could otherwise be stuck behind it.
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
    }
    session_->stop();
    std::lock_guard lock(mutex_);
    auto* connection = session_->connection();
    // An empty mask deselects the raw events. This follows the session's stop, so a late map
    // change cannot place the grab again after it is lifted.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
    xcb_input_xi_select_events(connection, session_->root(), 1, &none.head);
    ungrab_ctrl_escape();
    xcb_flush(connection);
    callback_ = nullptr;
  }

 private:
  struct Codes {
    std::vector<xcb_keycode_t> right_alt, escape, control;
    static Codes of(const KeyMap& map) {
      return {map.keycodes_with_first({kAltR, kIsoLevel3Shift}), map.keycodes_with_first({kEscape}),
              map.keycodes_with_first({kControlL, kControlR})};
    }
  };

  // Places one grab per Escape key code and lock variant, since a grab matches the modifier state
  // exactly: Ctrl is 0x04, and with Caps Lock (0x02) on the state is 0x06, which a grab for 0x04
  // alone would miss. The keyboard mode is synchronous, so a press freezes the keyboard until
  // handle_ctrl_escape allows it on.
  void grab_ctrl_escape() {
    auto* connection = session_->connection();
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : codes_.escape)
      for (auto variant : map_.lock_variants())
        cookies.push_back(xcb_grab_key_checked(connection, 0, session_->root(),
                                               static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | variant),
                                               code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    bool refused = false;
    // request_error stands before the || so that each cookie is checked even after a refusal.
    for (auto cookie : cookies) refused = request_error(connection, cookie).has_value() || refused;
    // All or nothing: one refused variant gives up the rest, and a map without an Escape key
    // counts as not grabbed.
    escape_grabbed_ = !refused && !cookies.empty();
    if (!escape_grabbed_) {
      // Another client (often the window manager) holds Ctrl+Escape: right Alt still works.
      ungrab_ctrl_escape();
      core::log::warn("platform")
          .kv("target", "keyboard_observer")
          .kv("action", "grab_ctrl_escape")
          .kv("status", "error")
          .kv("code", "grab_refused");
    }
  }

  void ungrab_ctrl_escape() {
    for (auto code : codes_.escape)
      for (auto variant : map_.lock_variants())
        xcb_ungrab_key(session_->connection(), code, session_->root(),
                       static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | variant));
  }

  // The callback is copied under the lock but called outside it, so it may itself call start to
  // replace the callback without a deadlock. With no callback set, the default decision applies.
  KeyDecision report(const KeyEvent& event) {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    return callback ? callback(event) : KeyDecision{};
  }

  NativeWindow focused_window() {
    auto* connection = session_->connection();
    auto reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    if (!reply) return 0;
    const NativeWindow focus = reply->focus;  // None is 0; PointerRoot (1) still names a target
    std::free(reply);
    return focus;
  }

  void handle(xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      // Raw presses and releases share one layout, so this cast serves both. Other extensions send
      // generic events too, hence the opcode check before event_type is trusted to mean an XInput
      // type.
      const auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
      if (raw->extension != xi_opcode_) return;
      if (raw->event_type != XCB_INPUT_RAW_KEY_PRESS && raw->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
      // Escape reaches the callback from the grab, with Ctrl held, and nowhere else.
      if (contains(codes_.escape, raw->detail)) return;
      KeyEvent key;
      key.key = contains(codes_.right_alt, raw->detail) ? ObservedKey::kRightAlt : ObservedKey::kOther;
      key.action = raw->event_type == XCB_INPUT_RAW_KEY_PRESS ? KeyAction::kDown : KeyAction::kUp;
      (void)report(key);
      return;
    }
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      handle_ctrl_escape(reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
      return;
    }
    if (type == XCB_MAPPING_NOTIFY) {
      auto map = session_->read_key_map();
      if (!map) return;
      std::lock_guard lock(mutex_);
      // The old grab is lifted while codes_ and map_ still describe it; after the swap its key
      // codes would be lost.
      if (escape_grabbed_) ungrab_ctrl_escape();
      map_ = std::move(*map);
      codes_ = Codes::of(map_);
      grab_ctrl_escape();
      xcb_flush(session_->connection());
    }
  }

  // A press must always get as far as xcb_allow_events, or the keyboard stays frozen; a slow
  // callback delays typing for the whole desktop. A replayed press ends the grab, so its release
  // goes to the focused window, while a swallowed press keeps the grab until the key comes up and
  // brings the release here.
  void handle_ctrl_escape(const xcb_key_press_event_t* key, bool down) {
    auto* connection = session_->connection();
    KeyEvent event;
    event.key = ObservedKey::kEscape;
    event.action = down ? KeyAction::kDown : KeyAction::kUp;
    event.ctrl_held = key->state & XCB_MOD_MASK_CONTROL;
    // The release reports the window remembered from the press, not the one focused now, and 0 if
    // no substitute was asked for.
    event.foreground = down ? focused_window() : substitute_target_;
    const auto decision = report(event);
    if (down) {
      // The grab froze the keyboard at the press: the focused window gets the press as it was, or not at all.
      xcb_allow_events(connection, decision.swallow ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                       XCB_CURRENT_TIME);
      // The substitute needs consent twice: here at the press and again at the release. If no
      // window had the focus, the stored 0 means that nothing is typed.
      if (decision.swallow && decision.substitute_escape) substitute_target_ = event.foreground;
    } else if (decision.substitute_escape && substitute_target_ != 0) {
      // The grab ended with this release, so typed keys go to the focused window again; lift the held Ctrl
      // keys around the Escape and put them back, as a plain Escape needs.
      type_plain_escape(key->detail);
      substitute_target_ = 0;
    } else if (!down) {
      substitute_target_ = 0;
    }
    xcb_flush(connection);
  }

  // Only Ctrl keys that are down now are released and pressed again, so a Ctrl let go in the
  // meantime is not left stuck down.
  void type_plain_escape(xcb_keycode_t escape) {
    auto* connection = session_->connection();
    std::vector<xcb_keycode_t> held;
    if (auto keys = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
      // The answer holds one bit per key code: code 37 is bit 5 of byte 4.
      for (auto code : codes_.control)
        if (keys->keys[code / 8] & (1u << (code % 8))) held.push_back(code);
      std::free(keys);
    }
    const auto root = session_->root();
    for (auto code : held)
      xcb_test_fake_input(connection, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_KEY_PRESS, escape, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_KEY_RELEASE, escape, XCB_CURRENT_TIME, root, 0, 0, 0);
    for (auto code : held)
      xcb_test_fake_input(connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
  }

  std::unique_ptr<XcbSession> session_;
  const std::uint8_t xi_opcode_;
  std::mutex mutex_;
  Callback callback_;
  bool running_ = false;
  bool escape_grabbed_ = false;
  KeyMap map_;
  Codes codes_;
  NativeWindow substitute_target_ = 0;  // event thread only
};

}  // namespace

core::Result<std::shared_ptr<KeyboardObserver>> open_keyboard_observer(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  auto* connection = session->connection();
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(connection, &xcb_input_id);
  if (!xi || !xi->present) return core::fail("keyboard_observer_unavailable", "no XInputExtension");
  // Raw events of master devices need XInput 2.2.
  auto version =
      xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
  if (!version) return core::fail("keyboard_observer_unavailable", "XInput 2 not answered");
  // 2.1 is refused, while 2.2 and 3.0 pass. The reply is read before it is freed; xi belongs to
  // the connection and is not freed here.
  const bool recent =
      version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2);
  std::free(version);
  if (!recent) return core::fail("keyboard_observer_unavailable", "XInput older than 2.2");
  // XTEST types the substitute Escape, so its absence is found here and not at the first release.
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (!xtest || !xtest->present) return core::fail("keyboard_observer_unavailable", "no XTEST");
  return std::make_shared<X11KeyboardObserver>(std::move(session), xi->major_opcode);
}

}  // namespace tavolet::platform::x11

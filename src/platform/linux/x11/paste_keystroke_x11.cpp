// The paste keystroke on X11: the held keys from QueryKeymap, and Ctrl+V typed with XTest into whatever
// window has the focus, on an XCB connection of its own.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "platform/linux/x11/x11_input.h"
#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {
namespace {

// Answers whether a modifier is down and types Ctrl+V, as two independent calls. Both read the
// keyboard map afresh, so a layout change between calls is followed without an event handler, and
// the mutex keeps their requests from interleaving on the shared connection.
constexpr xcb_keysym_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4,
                       kMetaL = 0xffe7, kMetaR = 0xffe8, kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb,
                       kSuperR = 0xffec, kIsoLevel3Shift = 0xfe03, kLowerV = 0x0076;

class X11PasteKeystroke final : public PasteKeystroke {
 public:
  explicit X11PasteKeystroke(std::unique_ptr<XcbSession> session) : session_(std::move(session)) {}

  // Worth asking before send_paste, which does not look at held keys itself: with Shift still
  // down, its strokes would arrive as Ctrl+Shift+V.
  core::Result<bool> modifier_held() const override {
    std::lock_guard lock(mutex_);
    const auto map = TRY_OR(session_->read_key_map(), "paste_input_failed");
    const auto modifiers = map.keycodes_with_first({kShiftL, kShiftR, kControlL, kControlR, kMetaL, kMetaR,
                                                    kAltL, kAltR, kSuperL, kSuperR, kIsoLevel3Shift});
    auto* connection = session_->connection();
    auto* keys = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (!keys) return core::fail("paste_input_failed", "no QueryKeymap answer");
    bool held = false;
    // Key code 50 is bit 2 of byte 6 in the answer; one set bit among the modifier codes is
    // enough.
    for (auto code : modifiers) held = held || (keys->keys[code / 8] & (1u << (code % 8))) != 0;
    std::free(keys);
    return held;
  }

  core::Status send_paste() override {
    std::lock_guard lock(mutex_);
    const auto map = TRY_OR(session_->read_key_map(), "paste_input_failed");
    const auto control = map.keycodes_with_first({kControlL});
    const auto v = map.keycodes_of(kLowerV);
    // Checked before the first stroke, since front() on an empty list is undefined.
    if (control.empty() || v.empty()) return core::fail("paste_input_failed", "no key for Ctrl or V");
    auto* connection = session_->connection();
    const auto root = session_->root();
    // Ctrl goes down first and comes up last, so that V is pressed and released while it is held.
    const std::array<std::pair<std::uint8_t, xcb_keycode_t>, 4> strokes{{{XCB_KEY_PRESS, control.front()},
                                                                         {XCB_KEY_PRESS, v.front()},
                                                                         {XCB_KEY_RELEASE, v.front()},
                                                                         {XCB_KEY_RELEASE, control.front()}}};
    int accepted = 0;
    for (const auto& [type, code] : strokes) {
      auto cookie = xcb_test_fake_input_checked(connection, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
      // Each stroke is checked in turn, and a refused one does not stop the rest. Success means
      // that the server took the strokes, not that the window pasted anything.
      if (!request_error(connection, cookie)) ++accepted;
    }
    if (accepted != 4) {
      // Never leave Ctrl down behind a half-typed paste.
      xcb_test_fake_input(connection, XCB_KEY_RELEASE, control.front(), XCB_CURRENT_TIME, root, 0, 0, 0);
      // The extra release is sent unchecked, so without the flush it could stay in the output
      // buffer.
      xcb_flush(connection);
      return core::fail("paste_input_failed");
    }
    return core::ok();
  }

 private:
  std::unique_ptr<XcbSession> session_;
  mutable std::mutex mutex_;
};

}  // namespace

// Without XTEST no keystroke could be typed, so opening fails here and not at the first paste.
core::Result<std::shared_ptr<PasteKeystroke>> open_paste_keystroke(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(session->connection(), &xcb_test_id);
  if (!xtest || !xtest->present) return core::fail("paste_input_failed", "no XTEST");
  return std::shared_ptr<PasteKeystroke>(std::make_shared<X11PasteKeystroke>(std::move(session)));
}

}  // namespace tavolet::platform::x11

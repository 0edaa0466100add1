// The gesture's readings: QueryPointer for the cursor and the left button, QueryKeymap for Ctrl, Alt, Shift
// and Escape. Between gestures the tracker sleeps on raw button presses of the whole desktop, which XInput2
// sends every client whoever grabs the pointer.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "platform/linux/x11/drag_to_convert_x11.h"
#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {
namespace {

constexpr xcb_keysym_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4,
                       kAltL = 0xffe9, kAltR = 0xffea, kMetaL = 0xffe7, kMetaR = 0xffe8, kEscape = 0xff1b;

class X11GestureInput final : public GestureInput {
 public:
  X11GestureInput(std::unique_ptr<XcbSession> session, bool raw_presses)
      : session_(std::move(session)), raw_presses_(raw_presses), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11GestureInput() override {
    if (wake_ >= 0) ::close(wake_);
  }
  X11GestureInput(const X11GestureInput&) = delete;
  X11GestureInput& operator=(const X11GestureInput&) = delete;

  core::Result<GestureSample> sample() override {
    std::lock_guard lock(mutex_);
    auto* c = session_->connection();
    if (!map_ || ++reads_ % 200 == 0) map_ = TRY(session_->read_key_map());
    auto pointer_cookie = xcb_query_pointer(c, session_->root());
    auto keys_cookie = xcb_query_keymap(c);
    auto* pointer = xcb_query_pointer_reply(c, pointer_cookie, nullptr);
    auto* keys = xcb_query_keymap_reply(c, keys_cookie, nullptr);
    if (!pointer || !keys) {
      std::free(pointer);
      std::free(keys);
      return core::fail("gesture_input_failed");
    }
    auto held = [&](std::initializer_list<xcb_keysym_t> syms) {
      for (auto code : map_->keycodes_with_first(syms))
        if (keys->keys[code / 8] & (1u << (code % 8))) return true;
      return false;
    };
    GestureSample sample;
    sample.cursor = {pointer->root_x, pointer->root_y};
    sample.left_down = (pointer->mask & XCB_BUTTON_MASK_1) != 0;
    sample.ctrl = held({kControlL, kControlR});
    sample.alt = held({kAltL, kAltR, kMetaL, kMetaR});
    sample.shift = held({kShiftL, kShiftR});
    sample.escape = held({kEscape});
    std::free(pointer);
    std::free(keys);
    return sample;
  }

  bool wait_for_press(std::chrono::milliseconds at_most, std::stop_token stop) override {
    if (!raw_presses_ || wake_ < 0) return false;
    auto* c = session_->connection();
    auto drained = [&] {
      bool pressed = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC &&
            reinterpret_cast<xcb_ge_generic_event_t*>(event)->event_type == XCB_INPUT_RAW_BUTTON_PRESS)
          pressed = true;
        std::free(event);
      }
      return pressed;
    };
    if (drained()) return true;
    if (xcb_connection_has_error(c)) return false;
    // A stop asked for while it sleeps wakes it at once, so that the wait can be long: between gestures
    // nothing but a press or the end of the program has anything for the tracker to do.
    std::stop_callback wake(stop, [fd = wake_] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    if (stop.stop_requested()) return true;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(at_most.count())) > 0) {
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      drained();
    }
    return true;
  }

 private:
  std::unique_ptr<XcbSession> session_;
  bool raw_presses_;
  std::mutex mutex_;
  std::optional<KeyMap> map_;
  std::uint64_t reads_ = 0;
  int wake_ = -1;  // written when a stop is asked for during a wait
};

}  // namespace

core::Result<std::shared_ptr<GestureInput>> open_gesture_input(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  auto* c = session->connection();
  bool raw = false;
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (xi && xi->present) {
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    if (version && version->major_version >= 2) {
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
      raw = !request_error(c, xcb_input_xi_select_events_checked(c, session->root(), 1, &mask.head));
    }
    std::free(version);
  }
  return std::shared_ptr<GestureInput>(std::make_shared<X11GestureInput>(std::move(session), raw));
}

}  // namespace tavolet::platform::x11

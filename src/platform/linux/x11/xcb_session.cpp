/*
 * Connects to the X server over XCB, copies its keyboard and modifier tables into a KeyMap, and
 * pumps the connection's events to a handler on a separate thread. KeyMap's lookups work on that
 * copy, so a changed layout shows up only after another read_key_map(). The event thread and its
 * callers share the connection and an eventfd, which stop() and wake() write to so that poll()
 * returns.
 */
#include "platform/linux/x11/xcb_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

#include "core/thread_name.h"

namespace tavolet::platform::x11 {
namespace {

constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr xcb_keysym_t kAltL = 0xffe9, kAltR = 0xffea, kMetaL = 0xffe7, kMetaR = 0xffe8;
constexpr xcb_keysym_t kSuperL = 0xffeb, kSuperR = 0xffec;

}  // namespace

xcb_keysym_t KeyMap::keysym(xcb_keycode_t code, std::uint8_t level) const {
  // 0 is X's NoSymbol, so a code or level outside the table reads as a key without a symbol.
  if (code < min_keycode || code > max_keycode || level >= per_keycode) return 0;
  // The table is flat, per_keycode entries for each code: with min_keycode 8 and 7 per code, code
  // 38 at level 1 is (38 - 8) * 7 + 1 = 211.
  const std::size_t index = static_cast<std::size_t>(code - min_keycode) * per_keycode + level;
  return index < keysyms.size() ? keysyms[index] : 0;
}

std::vector<xcb_keycode_t> KeyMap::keycodes_of(xcb_keysym_t sym) const {
  std::vector<xcb_keycode_t> codes;
  // The second level is scanned only when the first found nothing, so a key that needs Shift is
  // not listed beside one that gives the keysym directly.
  for (std::uint8_t level = 0; level < 2 && codes.empty(); ++level)
    for (int code = min_keycode; code <= max_keycode; ++code)
      if (keysym(static_cast<xcb_keycode_t>(code), level) == sym)
        codes.push_back(static_cast<xcb_keycode_t>(code));
  return codes;
}

std::vector<xcb_keycode_t> KeyMap::keycodes_with_first(std::initializer_list<xcb_keysym_t> syms) const {
  std::vector<xcb_keycode_t> codes;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never pass a
  // max_keycode of 255.
  for (int code = min_keycode; code <= max_keycode; ++code) {
    const auto first = keysym(static_cast<xcb_keycode_t>(code), 0);
    for (auto sym : syms)
      if (first == sym) {
        codes.push_back(static_cast<xcb_keycode_t>(code));
        break;
      }
  }
  return codes;
}

std::vector<std::uint16_t> KeyMap::lock_variants() const {
  // X matches a grab's modifiers exactly, so a grab without the lock bits does not fire while a
  // lock is on. With Num Lock on Mod2 the variants are 0, 2, 16 and 18.
  return {0, XCB_MOD_MASK_LOCK, num_lock_mask, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_mask)};
}

std::uint16_t KeyMap::accelerator_mask() const {
  // The lock bits stay out, so masking a state with this ignores Caps Lock and Num Lock; the
  // default masks give 4 | 1 | 8 | 64 = 77.
  return static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_mask | super_mask);
}

std::optional<std::uint8_t> request_error(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  // Waits for the server's verdict on the request; an error is heap memory that the caller must
  // free, hence the copy of its code first.
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  if (!error) return std::nullopt;
  const auto code = error->error_code;
  std::free(error);
  return code;
}

core::Result<std::unique_ptr<XcbSession>> XcbSession::connect(const std::string& display) {
  std::unique_ptr<XcbSession> session(new XcbSession());
  int screen_number = 0;
  // xcb_connect returns a connection object even on failure, and it still has to be disconnected;
  // the session already owns it, so its destructor does that on each early return.
  session->connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(session->connection_))
    return core::fail("x_display_unavailable", display.empty() ? "DISPLAY" : display);
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(session->connection_));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return core::fail("x_display_unavailable", "no screen");
  session->root_ = screens.data->root;
  session->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->wake_fd_ < 0) return core::fail("x_event_thread_failed", "eventfd");
  return session;
}

XcbSession::~XcbSession() {
  // The event thread uses both the descriptor and the connection, so it must be joined before
  // either is closed.
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (connection_) xcb_disconnect(connection_);
}

core::Result<KeyMap> XcbSession::read_key_map() const {
  KeyMap map;
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  map.min_keycode = setup->min_keycode;
  map.max_keycode = setup->max_keycode;
  auto cookie = xcb_get_keyboard_mapping(connection_, map.min_keycode,
                                         static_cast<std::uint8_t>(map.max_keycode - map.min_keycode + 1));
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection_, cookie, nullptr);
  if (!reply) return core::fail("x_key_map_unavailable");
  map.per_keycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  // The keysyms lie inside the reply, so they are copied before it is freed.
  map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);

  // Which of Mod1..Mod5 carries Alt, Super and Num Lock on this server.
  auto modifiers =
      xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
  // Without this reply the map keeps its default masks and the call still succeeds.
  if (modifiers) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers);
    const int per = modifiers->keycodes_per_modifier;
    bool alt = false, super = false, num = false;
    // Rows come in the order Shift, Lock, Control, Mod1 to Mod5, so row 3 is Mod1 and 1 << 3 = 8
    // is its mask bit.
    for (int modifier = 3; modifier < 8; ++modifier) {
      const auto mask = static_cast<std::uint16_t>(1u << modifier);
      for (int i = 0; i < per; ++i) {
        const auto code = codes[modifier * per + i];
        // Unused slots in a row are filled with 0.
        if (!code) continue;
        for (std::uint8_t level = 0; level < map.per_keycode; ++level) {
          const auto sym = map.keysym(code, level);
          // The lowest modifier that carries a symbol of the group wins; later matches leave the
          // mask alone.
          if (!alt && (sym == kAltL || sym == kAltR || sym == kMetaL || sym == kMetaR)) {
            map.alt_mask = mask;
            alt = true;
          } else if (!super && (sym == kSuperL || sym == kSuperR)) {
            map.super_mask = mask;
            super = true;
          } else if (!num && sym == kNumLock) {
            map.num_lock_mask = mask;
            num = true;
          }
        }
      }
    }
    std::free(modifiers);
  }
  return map;
}

bool XcbSession::request_detectable_auto_repeat() const {
  // XKB refuses a client's other requests until this version exchange has been made.
  auto use = xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr);
  if (!use) return false;
  const bool supported = use->supported;
  std::free(use);
  if (!supported) return false;
  auto flags = xcb_xkb_per_client_flags_reply(
      connection_,
      xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
      nullptr);
  if (!flags) return false;
  // The reply holds the flags now in force, so the result tells what the server granted.
  const bool set = flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  std::free(flags);
  return set;
}

void XcbSession::start(std::string name, std::function<void(xcb_generic_event_t*)> handle) {
  thread_ = std::jthread([this, name = std::move(name), handle = std::move(handle)](std::stop_token stop) {
    core::name_current_thread(name);
    run(stop, handle);
  });
}

void XcbSession::stop() {
  if (!thread_.joinable()) return;
  // The stop request comes before the wake-up; the other way round the thread could wake, see no
  // request and sleep again.
  thread_.request_stop();
  wake();
  thread_.join();
}

void XcbSession::wake() const {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void XcbSession::run(std::stop_token stop, const std::function<void(xcb_generic_event_t*)>& handle) {
  pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    // The queue is emptied before poll(), which sees only the socket and would sleep over events
    // XCB has already read. The handler borrows each event, which is freed here.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      handle(event);
      std::free(event);
    }
    // A broken connection ends the thread, as no further events can arrive on it.
    if (xcb_connection_has_error(connection_)) return;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd's counter, so several wakes collapse into one; left unread, it
      // would make every later poll() return at once.
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }
}

}  // namespace tavolet::platform::x11

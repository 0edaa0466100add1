// Global shortcuts: XGrabKey on the root window for every key code of the keysym, with the Caps Lock and
// Num Lock variants. A grab another client holds answers BadAccess, which is a conflict, and so is a
// combination this service holds already; the grabs that did succeed are released again, so a refused
// registration leaves nothing behind.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/linux/x11/x11_input.h"
#include "platform/linux/x11/xcb_session.h"

// Only for the keysym names; its macros would clash with ours.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef True
#undef False

namespace tavolet::platform::x11 {
namespace {

constexpr std::uint8_t kBadAccess = 10;

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};
// The key names of the settings page, plus the reserved ones a caller may still register (Escape).
constexpr NamedKey kNamedKeys[] = {
    {"Space", 0x0020},   {"Backspace", 0xff08}, {"Delete", 0xffff},    {"Insert", 0xff63},
    {"Home", 0xff50},    {"End", 0xff57},       {"PageUp", 0xff55},    {"PageDown", 0xff56},
    {"ArrowUp", 0xff52}, {"ArrowDown", 0xff54}, {"ArrowLeft", 0xff51}, {"ArrowRight", 0xff53},
    {"Escape", 0xff1b},  {"Tab", 0xff09},       {"Enter", 0xff0d},
};

// One UTF-8 character, or nullopt.
std::optional<char32_t> single_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xe  ? 3
                       : (lead >> 3) == 0x1e ? 4
                                             : 0;
  if (length == 0 || text.size() != length) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  return value;
}

std::optional<std::uint32_t> key_keysym(std::string_view key) {
  if (auto c = single_character(key)) {
    if (*c >= 'A' && *c <= 'Z') return static_cast<std::uint32_t>(*c - 'A' + 'a');
    if (*c < 0x20 || (*c >= 0x7f && *c < 0xa0)) return std::nullopt;
    if (*c < 0x100) return static_cast<std::uint32_t>(*c);
    return 0x01000000u | static_cast<std::uint32_t>(*c);
  }
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string_view::npos &&
      key.size() <= 3) {
    const int number = std::stoi(std::string(key.substr(1)));
    if (number >= 1 && number <= 35) return 0xffbeu + static_cast<std::uint32_t>(number - 1);
    return std::nullopt;
  }
  for (const auto& named : kNamedKeys)
    if (named.name == key) return named.keysym;
  const KeySym sym = XStringToKeysym(std::string(key).c_str());
  if (sym == NoSymbol) return std::nullopt;
  return static_cast<std::uint32_t>(sym);
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(std::unique_ptr<XcbSession> session, KeyMap map, Deliver deliver)
      : session_(std::move(session)), map_(std::move(map)), deliver_(std::move(deliver)) {
    auto_repeat_detected_ = session_->request_detectable_auto_repeat();
    session_->start("global-shortcuts", [this](xcb_generic_event_t* event) { handle(event); });
  }

  ~X11GlobalShortcuts() override {
    session_->stop();
    std::lock_guard lock(mutex_);
    for (const auto& [text, grab] : held_) ungrab(grab);
    xcb_flush(session_->connection());
  }

  core::Status parse(std::string_view accelerator) override {
    TRY(parse_accelerator(accelerator));
    return core::ok();
  }

  core::Status register_accelerator(std::string_view accelerator) override {
    const auto parsed = TRY(parse_accelerator(accelerator));
    auto status = [&]() -> core::Status {
      std::lock_guard lock(mutex_);
      // The server takes a second grab from this client silently, so only this service can tell that two
      // callers (two shortcut actions) asked for one combination; one press cannot go to both.
      if (held_.contains(std::string(accelerator)))
        return core::fail("shortcut_grab_conflict", std::string(accelerator) + " is held already");
      Grab grab;
      // A key the current keyboard map lacks (F13 on many layouts) is accepted and grabbed once a new
      // map brings it.
      grab.keysym = parsed.keysym;
      grab.keycodes = map_.keycodes_of(parsed.keysym);
      grab.modifiers = x_modifiers(parsed.modifiers);
      // Another text naming a combination held already ("Ctrl+A" beside a registered "Ctrl+a") is refused:
      // the server would take a second grab from this client silently, and one press cannot go to two.
      for (const auto& [text, held] : held_)
        if (held.modifiers == grab.modifiers)
          for (auto code : grab.keycodes)
            if (std::find(held.keycodes.begin(), held.keycodes.end(), code) != held.keycodes.end())
              return core::fail("shortcut_grab_conflict", std::string(accelerator) + " is held as " + text);
      auto* connection = session_->connection();
      std::vector<xcb_void_cookie_t> cookies;
      for (auto code : grab.keycodes)
        for (auto variant : map_.lock_variants())
          cookies.push_back(xcb_grab_key_checked(connection, 1, session_->root(),
                                                 static_cast<std::uint16_t>(grab.modifiers | variant), code,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      std::optional<std::uint8_t> refused;
      for (auto cookie : cookies)
        if (auto error = request_error(connection, cookie); error && !refused) refused = error;
      if (refused) {
        ungrab(grab);
        xcb_flush(connection);
        if (*refused == kBadAccess) return core::fail("shortcut_grab_conflict", std::string(accelerator));
        return core::fail("shortcut_grab_failed", "X error " + std::to_string(*refused));
      }
      held_.emplace(std::string(accelerator), std::move(grab));
      return core::ok();
    }();
    session_->wake();
    return status;
  }

  core::Status unregister_accelerator(std::string_view accelerator) override {
    TRY(parse_accelerator(accelerator));
    std::lock_guard lock(mutex_);
    auto it = held_.find(std::string(accelerator));
    if (it == held_.end()) return core::ok();
    ungrab(it->second);
    // A round trip, not only a flush: once this returns the server has handled the ungrabs, so a grab of the
    // same combination by another client that follows cannot still find it held.
    xcb_connection_t* connection = session_->connection();
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
    std::free(error);
    if (!reply) return core::fail("shortcut_ungrab_failed", "connection lost");
    std::free(reply);
    held_.erase(it);
    return core::ok();
  }

  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    return held_.contains(std::string(accelerator));
  }

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  struct Grab {
    std::uint32_t keysym = 0;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t modifiers = 0;
  };

  std::uint16_t x_modifiers(std::uint8_t bits) const {
    std::uint16_t mask = 0;
    if (bits & kCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (bits & kAlt) mask |= map_.alt_mask;
    if (bits & kShift) mask |= XCB_MOD_MASK_SHIFT;
    if (bits & kSuper) mask |= map_.super_mask;
    return mask;
  }

  void ungrab(const Grab& grab) const {
    for (auto code : grab.keycodes)
      for (auto variant : map_.lock_variants())
        xcb_ungrab_key(session_->connection(), code, session_->root(),
                       static_cast<std::uint16_t>(grab.modifiers | variant));
  }

  void handle(xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      // The held combinations move to the key codes of the new map (errors of these grabs come back as
      // events and are dropped below).
      if (auto map = session_->read_key_map()) {
        std::lock_guard lock(mutex_);
        for (auto& [text, grab] : held_) ungrab(grab);
        map_ = std::move(*map);
        for (auto& [text, grab] : held_) {
          grab.keycodes = map_.keycodes_of(grab.keysym);
          for (auto code : grab.keycodes)
            for (auto variant : map_.lock_variants())
              xcb_grab_key(session_->connection(), 1, session_->root(),
                           static_cast<std::uint16_t>(grab.modifiers | variant), code, XCB_GRAB_MODE_ASYNC,
                           XCB_GRAB_MODE_ASYNC);
        }
        xcb_flush(session_->connection());
      }
      return;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    std::string accelerator;
    ShortcutHandler handler;
    ShortcutState state = ShortcutState::kPressed;
    {
      std::lock_guard lock(mutex_);
      if (type == XCB_KEY_PRESS) {
        // With detectable auto-repeat a held combination repeats its press only: one press per press.
        if (auto_repeat_detected_ && pressed_.contains(key->detail)) return;
        const auto modifiers = static_cast<std::uint16_t>(key->state & map_.accelerator_mask());
        for (const auto& [text, grab] : held_) {
          if (grab.modifiers != modifiers) continue;
          for (auto code : grab.keycodes)
            if (code == key->detail) accelerator = text;
        }
        if (accelerator.empty()) return;
        pressed_[key->detail] = accelerator;
      } else {
        // A release belongs to the press of its key, whatever modifiers are still held.
        auto it = pressed_.find(key->detail);
        if (it == pressed_.end()) return;
        accelerator = std::move(it->second);
        pressed_.erase(it);
        state = ShortcutState::kReleased;
      }
      handler = handler_;
    }
    if (!handler) return;
    auto call = [handler = std::move(handler), accelerator = std::move(accelerator), state] {
      handler(accelerator, state);
    };
    if (deliver_)
      deliver_(std::move(call));
    else
      call();
  }

  std::unique_ptr<XcbSession> session_;
  mutable std::mutex mutex_;
  KeyMap map_;
  std::map<std::string, Grab> held_;
  std::map<xcb_keycode_t, std::string> pressed_;
  ShortcutHandler handler_;
  Deliver deliver_;
  bool auto_repeat_detected_ = false;
};

}  // namespace

core::Result<ParsedAccelerator> parse_accelerator(std::string_view accelerator) {
  constexpr std::pair<std::string_view, ModifierBit> kModifiers[] = {
      {"Ctrl", kCtrl}, {"Alt", kAlt}, {"Shift", kShift}, {"Super", kSuper}};
  ParsedAccelerator parsed;
  std::string_view rest = accelerator;
  while (true) {
    const auto plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    const auto piece = rest.substr(0, plus);
    bool known = false;
    for (const auto& [name, bit] : kModifiers) {
      if (piece != name) continue;
      if (parsed.modifiers & bit) return core::fail("shortcut_accelerator_invalid", "modifier named twice");
      parsed.modifiers |= bit;
      known = true;
    }
    if (!known) return core::fail("shortcut_accelerator_invalid", "not a modifier: " + std::string(piece));
    rest.remove_prefix(plus + 1);
  }
  auto sym = key_keysym(rest);
  if (!sym) return core::fail("shortcut_accelerator_invalid", "unknown key: " + std::string(rest));
  parsed.keysym = *sym;
  return parsed;
}

core::Result<std::shared_ptr<GlobalShortcuts>> open_global_shortcuts(const std::string& display,
                                                                     Deliver deliver) {
  auto session = TRY(XcbSession::connect(display));
  auto map = TRY(session->read_key_map());
  return std::make_shared<X11GlobalShortcuts>(std::move(session), std::move(map), std::move(deliver));
}

}  // namespace tavolet::platform::x11

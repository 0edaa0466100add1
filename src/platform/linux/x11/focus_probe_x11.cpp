// The focus on the X11 desktop: the active window from the window manager (_NET_ACTIVE_WINDOW), its
// process (_NET_WM_PID) and program (/proc/PID/exe). A program on the accessibility bus names its focused
// control there; when it is on the bus but no focused control is found, the control is unknown. Only for a
// program that is not on the bus at all does the window itself stand for the control: a paste still goes
// to the focused window, but a password field cannot be told apart and a change of control inside the
// window goes unnoticed.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/linux/x11/desktop_watch.h"
#include "platform/linux/x11/focus_accessibility.h"
#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {

namespace {

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const auto atom = reply->atom;
  std::free(reply);
  return atom;
}

std::optional<std::uint32_t> read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
  if (!reply) return std::nullopt;
  std::optional<std::uint32_t> value;
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
    value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  std::free(reply);
  return value;
}

class X11FocusProbe final : public FocusProbe {
 public:
  explicit X11FocusProbe(std::unique_ptr<XcbSession> session) : session_(std::move(session)) {
    auto* c = session_->connection();
    active_atom_ = intern_atom(c, "_NET_ACTIVE_WINDOW");
    pid_atom_ = intern_atom(c, "_NET_WM_PID");
  }

  core::Result<FocusedControl> focused_control() const override {
    FocusedControl focused;
    {
      std::lock_guard lock(mutex_);
      auto* c = session_->connection();
      const auto active = read_cardinal(c, session_->root(), active_atom_, XCB_ATOM_WINDOW);
      if (!active || *active == 0) return core::fail("voice_target_not_available");
      const auto pid = read_cardinal(c, *active, pid_atom_, XCB_ATOM_CARDINAL);
      if (!pid || *pid == 0) return core::fail("voice_target_not_available");
      focused.window = *active;
      focused.process_id = *pid;
    }
    std::error_code ec;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(focused.process_id) + "/exe", ec);
    if (ec) return core::fail("voice_target_process_failed");
    focused.image_path = exe.string();
    // Our own windows are never a target, and our own tree is answered by our UI thread, which must never
    // wait on a question of its own: the window stands for the control.
    const bool own = focused.process_id == static_cast<std::uint32_t>(::getpid());
    const auto control = own ? AccessibleFocus{} : accessibility_.focused(focused.process_id);
    if (control.kind == AccessibleFocus::Kind::unknown) return core::fail("voice_target_control_unknown");
    if (control.kind == AccessibleFocus::Kind::failed) return core::fail("voice_target_automation_failed");
    if (control.kind == AccessibleFocus::Kind::focused) {
      focused.control_process_id = control.control.process_id;
      focused.control_id = control.control.id;
      focused.is_password = control.control.is_password;
    } else {
      focused.control_process_id = focused.process_id;
      focused.control_id = {0, static_cast<std::int32_t>(focused.window & 0x7fffffff)};
      focused.is_password = false;
    }
    return focused;
  }

 private:
  std::unique_ptr<XcbSession> session_;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
  mutable std::mutex mutex_;
  mutable AccessibilityWorker accessibility_;
};

}  // namespace

core::Result<std::shared_ptr<FocusProbe>> open_focus_probe(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  return std::shared_ptr<FocusProbe>(std::make_shared<X11FocusProbe>(std::move(session)));
}

}  // namespace tavolet::platform::x11

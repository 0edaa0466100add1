// The window manager's client list (_NET_CLIENT_LIST) with each client's process (_NET_WM_PID, then
// /proc/PID/exe and the session from /proc/PID/stat), its type and WM_TRANSIENT_FOR for tool and owned
// windows, the client geometry as its restored size (a minimised window keeps it) and _NET_WM_STATE_HIDDEN
// for the minimised state.
#include "platform/linux/x11/program_windows_x11.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/linux/x11/ewmh_activate.h"

namespace tavolet::platform::x11 {
namespace {

// Frees a malloc'ed XCB reply when it leaves scope, so the early returns need no cleanup. Don't
// copy one: both copies would free the same pointer.
template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

constexpr auto kActivationWait = std::chrono::milliseconds(1500);

// Session id from /proc/PID/stat, or -1 when the file can't be read or parsed, for example because
// the process has ended.
std::int64_t session_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold anything: the fields start after the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // For "12 (a) b) S 1 12 7" the rest after the last ")" is " S 1 12 7", which gives state S,
  // parent 1, group 12 and session 7.
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long long parent = 0, group = 0, session = -1;
  if (!(fields >> state >> parent >> group >> session)) return -1;
  return session;
}

// Takes over the connection and closes it when destroyed. The public methods lock mutex_
// themselves; atom() and read_values() expect it to be held already, since they use the connection
// and the atom cache.
class X11ProgramWindows final : public ProgramWindows {
 public:
  X11ProgramWindows(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}
  ~X11ProgramWindows() override { xcb_disconnect(connection_); }

  core::Result<std::vector<ProgramWindow>> list() override {
    std::lock_guard lock(mutex_);
    auto clients = read_values(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    // Only an unreadable list is an error. A list that is present but empty gives an empty result.
    if (!clients) return core::fail("program_windows_unreadable");
    const auto active_list = read_values(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // 0 is no window's id, so without an active window no entry is marked as foreground.
    const xcb_window_t active = active_list && !active_list->empty() ? (*active_list)[0] : 0;
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    std::vector<xcb_atom_t> minor_types;
    for (auto name : {"_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                      "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH"})
      minor_types.push_back(atom(name));
    std::vector<ProgramWindow> out;
    for (const auto window : *clients) {
      ProgramWindow w;
      w.id = window;
      if (auto pid = read_values(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL); pid && !pid->empty())
        w.pid = (*pid)[0];
      if (w.pid != 0) {
        // With the error code, a process that has ended or may not be inspected leaves the path
        // unset instead of throwing.
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(w.pid) + "/exe", ec);
        if (!ec) w.executable = exe.string();
        w.session = session_of(w.pid);
      }
      const auto transient = read_values(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
      const auto types = read_values(window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
      // Either sign is enough: a non-zero WM_TRANSIENT_FOR, or one of the minor types anywhere in
      // the type list, which may name several.
      w.tool_or_owned = (transient && !transient->empty() && (*transient)[0] != 0) ||
                        (types && std::any_of(types->begin(), types->end(), [&](std::uint32_t t) {
                           return std::find(minor_types.begin(), minor_types.end(), t) != minor_types.end();
                         }));
      // A window may be destroyed after the list was read. Its replies are then null, and it stays
      // in the result without a size and as not visible.
      Freed<xcb_get_geometry_reply_t> geometry{
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
      if (geometry) {
        w.restored_width = geometry->width;
        w.restored_height = geometry->height;
      }
      const auto states = read_values(window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
      w.minimized = states && std::find(states->begin(), states->end(), hidden) != states->end();
      Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, window), nullptr)};
      // The hidden state overrides the map state, so a window is never reported as both visible
      // and minimised.
      w.visible = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !w.minimized;
      w.foreground = window == active;
      out.push_back(std::move(w));
    }
    return out;
  }

  // Sends the request, then polls until the root names the target as active. False means that the
  // request failed or that the change was not seen within kActivationWait.
  bool activate(std::uint64_t window) override {
    const auto target = static_cast<xcb_window_t>(window);
    {
      std::lock_guard lock(mutex_);
      if (!request_active_window(connection_, root_, atom("_NET_ACTIVE_WINDOW"), target)) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        auto active = read_values(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        if (active && !active->empty() && (*active)[0] == target) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void demand_attention(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    // Zeroed, so the slots not set below (data32[2], the second state to change, and data32[4])
    // are sent as 0.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = atom("_NET_WM_STATE");
    message.data.data32[0] = 1;  // add
    message.data.data32[1] = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    message.data.data32[3] = 2;  // from a pager-like tool
    // Sent to the root with the substructure masks, which is how a window manager receives client
    // requests; the window concerned is named inside the message.
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    // No reply is awaited, so without the flush the event could stay in XCB's output buffer.
    xcb_flush(connection_);
  }

 private:
  // Asks the server once per name and caches the answer. A failed request is cached as
  // XCB_ATOM_NONE, which read_values() treats as a missing property.
  xcb_atom_t atom(const char* name) {
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    Freed<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr)};
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    atoms_.emplace(name, value);
    return value;
  }

  // Reads a property of 32-bit items, at most 4096 of them. nullopt means missing, unreadable or
  // of another type; an empty vector means present without items.
  std::optional<std::vector<std::uint32_t>> read_values(xcb_window_t window, xcb_atom_t property,
                                                        xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr)};
    if (!reply || reply->format != 32 || reply->type != type) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
    const int count = xcb_get_property_value_length(reply.p) / 4;
    // Copied out, because the values lie inside the reply that is freed on return.
    return std::vector<std::uint32_t>(values, values + count);
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::mutex mutex_;
  std::map<std::string, xcb_atom_t> atoms_;
};

}  // namespace

core::Result<std::shared_ptr<ProgramWindows>> open_program_windows(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  // xcb_connect reports failure through an error object rather than null, and that object has to
  // be disconnected too.
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return core::fail("program_windows_unavailable");
  }
  auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // XCB has no lookup by index, so the roots are stepped through: screen 1 takes one step. Running
  // out of screens leaves rem at 0.
  for (int i = 0; i < screen_number && iterator.rem; ++i) xcb_screen_next(&iterator);
  if (!iterator.rem) {
    xcb_disconnect(connection);
    return core::fail("program_windows_unavailable");
  }
  return std::shared_ptr<ProgramWindows>(std::make_shared<X11ProgramWindows>(connection, iterator.data->root));
}

}  // namespace tavolet::platform::x11

/*
 * Follows the X11 root window's active-window property and answers questions about a single window
 * by its id. The watcher selects property changes on the root, seeds its value, then starts its
 * session; each matching event leads to a fresh read, and a new nonzero window goes to the
 * callback, through the deliver function when there is one. The probe starts no event handler: it
 * sends its requests and waits for the replies on the calling thread, one caller at a time. In
 * both, a failed request reads as a missing value, since a window can vanish at any moment.
 */
#include "platform/linux/x11/desktop_watch.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // The 0 lets the server create a missing atom, so the name resolves even before a window manager
  // has used it.
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The first 32-bit value of a window-typed property; 0 when absent or on any error (a destroyed window).
std::uint32_t window_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  auto cookie = xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  if (!reply) return 0;
  std::uint32_t value = 0;
  // A property of another type still reports its real format but carries no bytes, so the length
  // is checked as well as the format.
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
    value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  std::free(reply);
  return value;
}

class X11ForegroundWatcher final : public ForegroundWatcher {
 public:
  X11ForegroundWatcher(std::unique_ptr<XcbSession> session, Deliver deliver)
      : session_(std::move(session)), deliver_(std::move(deliver)) {
    auto* c = session_->connection();
    active_atom_ = intern(c, "_NET_ACTIVE_WINDOW");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, session_->root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    // Read only after the events are selected: a change in between may arrive twice, which
    // on_event filters out, but cannot be missed.
    foreground_ = window_property(c, session_->root(), active_atom_);
    session_->start("x11-foreground", [this](xcb_generic_event_t* event) { on_event(event); });
  }
  // session_ is declared first and so destroyed last; without this stop, on_event could still
  // reach mutex_ and callback_ after they are gone.
  ~X11ForegroundWatcher() override { session_->stop(); }

  core::Status start(Callback callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return core::ok();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  NativeWindow foreground() const override { return foreground_.load(); }
  NativeWindow owner(NativeWindow window) const override {
    // X ids have 32 bits; a larger handle would be cut by the cast to some other window's id,
    // 0x100000005 becoming 5.
    if (window == 0 || window > 0xffffffffu) return 0;
    const auto owner =
        window_property(session_->connection(), static_cast<xcb_window_t>(window), XCB_ATOM_WM_TRANSIENT_FOR);
    // GTK marks dialogs without a parent as transient for the root window: no owner of ours.
    return owner == session_->root() ? 0 : owner;
  }

 private:
  void on_event(xcb_generic_event_t* event) {
    // The mask drops the top bit, which marks events sent by another client.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return;
    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if (notify->window != session_->root() || notify->atom != active_atom_) return;
    // The event names the property but not its value, so it is read again; after a quick series of
    // changes this gives the latest.
    const NativeWindow now = window_property(session_->connection(), session_->root(), active_atom_);
    // A 0 is dropped before the exchange, so the last real window stays stored: A, 0, A reports
    // nothing, while A, 0, B reports B once.
    if (now == 0 || now == foreground_.exchange(now)) return;
    Callback callback;
    {
      // Copied under the lock and called outside it, so that a callback may itself call start or
      // stop without a deadlock.
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (!callback) return;
    if (deliver_)
      deliver_([callback, now] { callback(now); });
    else
      callback(now);
  }

  std::unique_ptr<XcbSession> session_;
  Deliver deliver_;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE;
  std::atomic<NativeWindow> foreground_{0};
  std::mutex mutex_;
  Callback callback_;
};

class X11WindowProbe final : public WindowProbe {
 public:
  explicit X11WindowProbe(std::unique_ptr<XcbSession> session) : session_(std::move(session)) {
    auto* c = session_->connection();
    state_atom_ = intern(c, "_NET_WM_STATE");
    hidden_atom_ = intern(c, "_NET_WM_STATE_HIDDEN");
  }

  // The answers come from separate requests, so they are no single snapshot; a part whose request
  // fails keeps the report's default.
  WindowProbeReport probe(NativeWindow handle) const override {
    std::lock_guard lock(mutex_);
    WindowProbeReport report;
    if (handle == 0 || handle > 0xffffffffu) return report;
    auto* c = session_->connection();
    const auto window = static_cast<xcb_window_t>(handle);
    if (auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)) {
      report.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
    }
    if (auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
      // Geometry is relative to the parent, which may be a window manager's frame, so the window's
      // own origin is translated to the root. Origin 100,50 with size 800x600 gives the edges 100,
      // 50, 900, 650.
      if (auto* origin = xcb_translate_coordinates_reply(
              c, xcb_translate_coordinates(c, window, session_->root(), 0, 0), nullptr)) {
        report.rect = {origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                       origin->dst_y + geometry->height};
        std::free(origin);
      }
      std::free(geometry);
    }
    auto state =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state_atom_, XCB_ATOM_ATOM, 0, 64), nullptr);
    if (state) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state));
      // The length is in bytes: 12 bytes are 3 atoms.
      const int count = xcb_get_property_value_length(state) / 4;
      report.minimized =
          state->format == 32 && std::find(atoms, atoms + count, hidden_atom_) != atoms + count;
      std::free(state);
    }
    auto* extents = xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, window), nullptr);
    // An unshaped window would also answer with one rectangle, its plain bounds; this check keeps
    // it from being reported as a simple region.
    const bool shaped = extents && extents->bounding_shaped;
    std::free(extents);
    if (shaped) {
      auto* rects = xcb_shape_get_rectangles_reply(
          c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr);
      if (rects) {
        const int count = xcb_shape_get_rectangles_rectangles_length(rects);
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(rects);
        report.region = count == 0   ? RegionKind::empty
                        : count == 1 ? RegionKind::simple
                                     : RegionKind::complex;
        if (count > 0) {
          // Grows from the first rectangle, since starting at zeros would pull the box to the
          // origin. 10x10 rectangles at 0,0 and 20,5 give 0, 0, 30, 15.
          WindowEdges box{r[0].x, r[0].y, r[0].x + r[0].width, r[0].y + r[0].height};
          for (int i = 1; i < count; ++i) {
            box.left = std::min<std::int32_t>(box.left, r[i].x);
            box.top = std::min<std::int32_t>(box.top, r[i].y);
            box.right = std::max<std::int32_t>(box.right, r[i].x + r[i].width);
            box.bottom = std::max<std::int32_t>(box.bottom, r[i].y + r[i].height);
          }
          report.region_box = box;
        }
        std::free(rects);
      }
    }
    return report;
  }

 private:
  std::unique_ptr<XcbSession> session_;
  xcb_atom_t state_atom_ = XCB_ATOM_NONE;
  xcb_atom_t hidden_atom_ = XCB_ATOM_NONE;
  mutable std::mutex mutex_;
};

}  // namespace

core::Result<std::shared_ptr<ForegroundWatcher>> open_foreground_watcher(const std::string& display,
                                                                         Deliver deliver) {
  auto session = TRY(XcbSession::connect(display));
  return std::shared_ptr<ForegroundWatcher>(
      std::make_shared<X11ForegroundWatcher>(std::move(session), std::move(deliver)));
}

core::Result<std::shared_ptr<WindowProbe>> open_window_probe(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  return std::shared_ptr<WindowProbe>(std::make_shared<X11WindowProbe>(std::move(session)));
}

}  // namespace tavolet::platform::x11

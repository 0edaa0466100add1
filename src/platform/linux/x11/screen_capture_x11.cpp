/*
 * Grabs screen pixels, lists monitors and windows, and activates or scrolls windows on an X11
 * desktop. Most requests go over one XCB connection; a separate Xlib display serves the monitor
 * list. A direct grab has the server write into a shared memory segment kept between calls, while
 * the fallback receives the image in replies; both convert it to RGBA. Buffers handed back through
 * recycle() are reused by direct grabs, and prepare_grabs() can set up segment and buffers
 * beforehand. Where two locks are held together, xcb_mutex_ is taken before spare_mutex_, and new
 * code must keep that order.
 */
#include "platform/linux/x11/screen_capture_x11.h"

#include "platform/linux/x11/ewmh_activate.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <functional>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::x11 {
namespace {

using core::fail;
using core::ok;
using core::Result;

// Frees a malloc'ed XCB reply at the end of its scope. It must not be copied, or the pointer would
// be freed twice.
template <class T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Whole pixels at a time (the compiler turns this into vector shuffles): the server's B, G, R, x bytes, read
// as one little-endian word, become R, G, B, 255.
void bgrx_to_rgba(const std::uint8_t* in, std::size_t pixels, std::vector<std::uint8_t>& out) {
  // Reuses the vector's capacity, so a recycled buffer that is large enough needs no allocation
  // here.
  out.resize(pixels * 4);
  std::uint8_t* o = out.data();
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint32_t v;
      std::memcpy(&v, in + i * 4, 4);
      // With B=0x10, G=0x20, R=0x30 the word is 0x00302010. R moves down, G stays, B moves up and
      // alpha is set, giving 0xFF102030, which lies in memory as 30 20 10 FF.
      const std::uint32_t rgba = ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
      std::memcpy(o + i * 4, &rgba, 4);
    }
  } else {
    for (std::size_t i = 0; i < pixels; ++i, in += 4, o += 4) {
      o[0] = in[2];
      o[1] = in[1];
      o[2] = in[0];
      o[3] = 255;
    }
  }
}

// Owns both connections and the shared segment. The private helpers that talk to the server take
// no lock themselves and rely on the calling method to hold xcb_mutex_.
class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(xcb_connection_t* connection, xcb_window_t root, Display* display, pid_t own_pid,
                   std::function<double()> scale)
      : connection_(connection), root_(root), display_(display), own_pid_(own_pid), scale_(std::move(scale)) {
    // Resolved once, before the object is shared, so that atom() later needs neither a lock nor a
    // round trip.
    for (auto& [name, atom] : atoms_) atom = intern(name);
    // This data belongs to XCB and must not be freed. It only shows that the extension exists;
    // attaching a segment can still fail, as on a remote display.
    const auto* shm = xcb_get_extension_data(connection_, &xcb_shm_id);
    shm_available_ = shm && shm->present;
  }
  ~X11ScreenCapture() override {
    // Has to come before the disconnect, because the detach request goes over this connection.
    release_segment();
    xcb_disconnect(connection_);
    if (display_) XCloseDisplay(display_);
  }

  Result<std::vector<ScreenMonitor>> list_monitors() override {
    // Uses the Xlib lock only, so listing monitors does not wait for a running grab.
    std::lock_guard lock(xlib_mutex_);
    std::vector<ScreenMonitor> out;
    const double scale = scale_factor();
    int count = 0;
    int event_base = 0, error_base = 0;
    if (display_ && XRRQueryExtension(display_, &event_base, &error_base)) {
      // True asks for active monitors only.
      XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        const auto& m = monitors[i];
        if (m.width <= 0 || m.height <= 0) continue;
        out.push_back({static_cast<std::uint64_t>(m.name), m.x, m.y, static_cast<std::uint32_t>(m.width),
                       static_cast<std::uint32_t>(m.height), scale});
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    if (out.empty() && display_) {
      // No RandR monitor: the screen is the one monitor.
      Screen* screen = DefaultScreenOfDisplay(display_);
      out.push_back({static_cast<std::uint64_t>(root_), 0, 0,
                     static_cast<std::uint32_t>(WidthOfScreen(screen)),
                     static_cast<std::uint32_t>(HeightOfScreen(screen)), scale});
    }
    // Also reached when the Xlib display could not be opened, since both sources above need it.
    if (out.empty()) return fail("monitor_enumeration_failed");
    return out;
  }

  // Has the server write the rectangle into the shared segment, then converts it into a buffer of
  // its own. It fails rather than switching to grab_fallback() itself; that choice is the
  // caller's.
  Result<ScreenImage> grab_direct(std::int32_t x, std::int32_t y, std::uint32_t width,
                                  std::uint32_t height) override {
    std::lock_guard lock(xcb_mutex_);
    if (!shm_available_) return fail("shm_unavailable");
    // Widened before multiplying, so the product is not computed in 32 bits. A 3840 x 2160 frame
    // takes 33,177,600 bytes.
    const std::size_t bytes = std::size_t(width) * height * 4;
    TRY(ensure_segment(bytes));
    auto cookie =
        xcb_shm_get_image(connection_, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(connection_, cookie, &error)};
    // The server refuses, among others, a rectangle that reaches outside the root window.
    if (error) {
      std::free(error);
      return fail("direct_screen_capture_failed");
    }
    // An exact match shows that the server used four bytes a pixel without row padding, which
    // bgrx_to_rgba() relies on. A 16-bit screen would fail here.
    if (!reply || reply->size != bytes) return fail("invalid_image_buffer");
    ScreenImage image{width, height, take_spare(bytes)};
    // Converted while xcb_mutex_ is still held, because the next grab would overwrite the segment
    // and a larger one would replace it.
    bgrx_to_rgba(static_cast<const std::uint8_t*>(address_), std::size_t(width) * height, image.pixels);
    return image;
  }

  Result<ScreenImage> grab_fallback(std::int32_t x, std::int32_t y, std::uint32_t width,
                                    std::uint32_t height) override {
    std::lock_guard lock(xcb_mutex_);
    ScreenImage image{width, height, {}};
    image.pixels.reserve(std::size_t(width) * height * 4);
    // In bands, so that no reply is larger than the server will send at once.
    const std::uint32_t band =
        std::max<std::uint32_t>(1, (16u << 20) / std::max<std::uint32_t>(width * 4, 1));
    for (std::uint32_t top = 0; top < height; top += band) {
      const std::uint32_t rows = std::min(band, height - top);
      auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                                  static_cast<std::int16_t>(y + static_cast<std::int32_t>(top)),
                                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0u);
      xcb_generic_error_t* error = nullptr;
      Freed<xcb_get_image_reply_t> reply{xcb_get_image_reply(connection_, cookie, &error)};
      if (error) {
        std::free(error);
        // One failed band discards the whole image; a partial one is never returned.
        return fail("screen_read_failed");
      }
      if (!reply) return fail("screen_read_failed");
      const int length = xcb_get_image_data_length(reply.p);
      if (length < 0 || std::size_t(length) != std::size_t(width) * rows * 4)
        return fail("invalid_image_buffer");
      std::vector<std::uint8_t> part;
      bgrx_to_rgba(xcb_get_image_data(reply.p), std::size_t(width) * rows, part);
      // Rows have no padding and bands arrive from top to bottom, so appending them yields the
      // finished image.
      image.pixels.insert(image.pixels.end(), part.begin(), part.end());
    }
    return image;
  }

  // As many buffers as a session has monitors, the largest first, within a budget of two 4K frames: about the
  // memory of the shared segment, which stays attached between captures for the same reason. A larger frame
  // is let go.
  void recycle(std::vector<std::uint8_t> pixels) override {
    // Empty buffers have nothing to reuse, and one above the whole budget would be dropped by the
    // trimming anyway.
    if (pixels.capacity() == 0 || pixels.capacity() > kSpareBytes) return;
    std::lock_guard lock(spare_mutex_);
    spare_.push_back(std::move(pixels));
    keep_spares_within_budget();
  }

  // The segment sized for the largest frame and one touched buffer a monitor, built while no capture waits
  // for them; from then on no more buffers are kept than there are monitors.
  void prepare_grabs(const std::vector<std::size_t>& frame_bytes) override {
    if (frame_bytes.empty()) return;
    const std::size_t largest = *std::max_element(frame_bytes.begin(), frame_bytes.end());
    {
      std::lock_guard lock(xcb_mutex_);
      // A failure is not reported: no segment is left, and grab_direct() tries again when it is
      // called.
      if (shm_available_ && !ensure_segment(largest)) release_segment();
      // Each page of the segment read once: the first grab finds them mapped in this process.
      if (address_) {
        // Volatile, so that the compiler cannot drop reads whose result is unused.
        const auto* bytes = static_cast<const volatile std::uint8_t*>(address_);
        std::uint8_t sum = 0;
        // One byte every 4096 is enough to touch each page: 8100 reads for a 3840 x 2160 frame.
        for (std::size_t at = 0; at < capacity_; at += 4096) sum = std::uint8_t(sum + bytes[at]);
        (void)sum;
      }
    }
    std::vector<std::size_t> wanted(frame_bytes);
    // Largest first, like spare_, so that the same index in both compares the n-th largest need
    // with the n-th largest buffer.
    std::sort(wanted.begin(), wanted.end(), std::greater<>());
    std::lock_guard lock(spare_mutex_);
    kept_buffers_ = std::min(wanted.size(), kSpareBuffers);
    std::sort(spare_.begin(), spare_.end(),
              [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    // With an empty pool and needs of 33,177,600 and 8,294,400 bytes, two buffers are added.
    // Together they take 41,472,000 bytes, which is within the budget, so both survive the
    // trimming below.
    for (std::size_t i = 0; i < kept_buffers_; ++i) {
      if (wanted[i] > kSpareBytes) continue;
      if (i < spare_.size() && spare_[i].capacity() >= wanted[i]) continue;
      std::vector<std::uint8_t> buffer;
      // Written once so that its pages are the process's before the first grab writes into them.
      buffer.resize(wanted[i]);
      // Clearing keeps the capacity, which is what take_spare() looks at.
      buffer.clear();
      spare_.push_back(std::move(buffer));
      // Sorted again at once, because the next round compares by index.
      std::sort(spare_.begin(), spare_.end(),
                [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    }
    keep_spares_within_budget();
  }

 private:
  // The largest first, no more than the monitors need and within the budget.
  void keep_spares_within_budget() {
    // The caller holds spare_mutex_. The sort makes both cuts below remove the smallest buffers,
    // and take_spare() depends on the order it leaves.
    std::sort(spare_.begin(), spare_.end(),
              [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    if (spare_.size() > kept_buffers_) spare_.resize(kept_buffers_);
    std::size_t kept = 0;
    // With three buffers of 33,177,600 bytes the second brings the total exactly to the budget and
    // stays; the third exceeds it and goes, along with anything after it.
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
      if ((kept += it->capacity()) > kSpareBytes) {
        spare_.erase(it, spare_.end());
        break;
      }
  }

 public:

  // Topmost window first. Windows that read_window() rejects, or that vanish meanwhile, are left
  // out without failing the call.
  Result<std::vector<ScreenWindow>> list_windows() override {
    std::lock_guard lock(xcb_mutex_);
    bool managed = false;
    auto stack = stacking_order(managed);
    if (!stack) return fail("window_enumeration_failed");
    std::vector<ScreenWindow> out;
    for (xcb_window_t window : *stack) {
      if (auto listed = read_window(window, managed)) out.push_back(std::move(*listed));
    }
    return out;
  }

  core::Status flush() override {
    {
      std::lock_guard lock(xcb_mutex_);
      // The focus itself is not wanted. The server handles a connection's requests in order, so
      // this reply shows that it has processed those sent before.
      Freed<xcb_get_input_focus_reply_t> reply{
          xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
      if (!reply) return fail("capture_flush_failed");
    }
    // One frame for a compositor to draw what the server now has.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    return ok();
  }

  // The server's own stacking order (the root's children, topmost last): the first mapped frame or window
  // under the point, then the client window inside a window manager's frame.
  Result<std::optional<PointedWindow>> window_at(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(xcb_mutex_);
    auto children = children_of(root_);
    if (!children) return fail("window_lookup_failed");
    // The children come bottom to top, so walking backwards makes the first hit the topmost
    // window.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      const xcb_window_t window = *it;
      xcb_generic_error_t* error = nullptr;
      Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, window), &error)};
      if (error || !attributes) {
        std::free(error);
        continue;  // gone meanwhile
      }
      // Menus and tooltips (override-redirect) pass; only what the user works in is a scroll target.
      if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY || attributes->override_redirect ||
          attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        continue;
      Freed<xcb_get_geometry_reply_t> geometry{
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
      if (!geometry) continue;
      const std::int64_t left = geometry->x, top = geometry->y;
      // X reports the size without the border and the position at the border's outer corner. At x
      // 10, width 100 and border 2 the right edge is 114: 113 is inside, 114 is not.
      const std::int64_t right = left + geometry->width + 2 * geometry->border_width;
      const std::int64_t bottom = top + geometry->height + 2 * geometry->border_width;
      if (x < left || y < top || x >= right || y >= bottom) continue;
      // Looks up to three levels below the frame. A window without WM_STATE anywhere there is
      // reported as itself.
      const xcb_window_t client = client_of(window, 3).value_or(window);
      PointedWindow out{client, 0, false};
      if (auto pid = read_cardinals(client, "_NET_WM_PID"); pid && !pid->empty()) out.pid = (*pid)[0];
      // A window that names no process keeps pid 0 and never counts as our own.
      out.own = out.pid != 0 && pid_t(out.pid) == own_pid_;
      return std::optional<PointedWindow>(out);
    }
    return std::optional<PointedWindow>();
  }

  // Does not wait for the window to become active; the result is only that of the request.
  bool activate_window(std::uint64_t window) override {
    std::lock_guard lock(xcb_mutex_);
    return x11::request_active_window(connection_, root_, atom("_NET_ACTIVE_WINDOW"),
                                      static_cast<xcb_window_t>(window));
  }

  // Most X programs ignore wheel events sent to them (the "synthetic" flag), so the wheel is turned with
  // XTest: the pointer goes to the point for the presses and straight back, all in one batch of requests.
  core::Status scroll_wheel(std::int32_t x, std::int32_t y, std::int32_t notches) override {
    std::lock_guard lock(xcb_mutex_);
    // Read before anything moves, because this is the position the pointer is returned to at the
    // end.
    Freed<xcb_query_pointer_reply_t> pointer{
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)};
    if (!pointer) return fail("scroll_input_failed");
    // X delivers the wheel as buttons, 4 for up and 5 for down. So 3 notches are three clicks of
    // button 5, and -2 are two clicks of button 4. With 0 the pointer only moves there and back.
    const std::uint8_t button = notches >= 0 ? 5 : 4;
    const int presses = notches >= 0 ? notches : -notches;
    auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t px, std::int16_t py) {
      xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, px, py, 0);
    };
    // A detail of 0 makes the motion absolute, in root coordinates.
    fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    for (int i = 0; i < presses; ++i) {
      fake(XCB_BUTTON_PRESS, button, 0, 0);
      fake(XCB_BUTTON_RELEASE, button, 0, 0);
    }
    // The checked request sends the queued batch and waits for the server. The error it returns
    // concerns this last motion only.
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_test_fake_input_checked(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                                                 pointer->root_x, pointer->root_y, 0));
    if (error) {
      std::free(error);
      return fail("scroll_input_failed");
    }
    return ok();
  }

 private:
  xcb_atom_t intern(const char* name) {
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr)};
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  }
  // Knows only the names listed in atoms_. Another name gives XCB_ATOM_NONE, which read_property()
  // reports as a missing property, so add new names to the table first.
  xcb_atom_t atom(std::string_view name) const {
    for (const auto& [n, a] : atoms_)
      if (name == n) return a;
    return XCB_ATOM_NONE;
  }

  // The property's bytes; nullopt when it is missing or cannot be read.
  std::optional<std::vector<std::uint8_t>> read_property(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type, std::uint32_t long_length = 4096) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    // The length counts 4-byte units, so the default reads up to 16,384 bytes.
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, long_length), &error)};
    if (error || !reply) {
      std::free(error);
      return std::nullopt;
    }
    // The server answers type NONE for a missing property. One that exists with another type than
    // asked for comes back without bytes, and so as an empty vector; callers therefore test for
    // empty too.
    if (reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.p));
    return std::vector<std::uint8_t>(value, value + xcb_get_property_value_length(reply.p));
  }
  // Cuts the bytes into 32-bit values and drops an incomplete one at the end: 10 bytes give 2
  // values.
  std::optional<std::vector<std::uint32_t>> read_cardinals(xcb_window_t window, std::string_view name,
                                                           xcb_atom_t type = XCB_ATOM_CARDINAL) {
    auto bytes = read_property(window, atom(name), type);
    if (!bytes) return std::nullopt;
    std::vector<std::uint32_t> out(bytes->size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 4);
    return out;
  }

  // Describes a window for the capture list, or gives nullopt for one that does not belong there:
  // gone, input-only, override-redirect, neither viewable nor minimised, without a class, from our
  // own process, or the desktop itself.
  std::optional<ScreenWindow> read_window(xcb_window_t window, bool managed) {
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), &error)};
    if (error || !attributes) {
      std::free(error);
      return std::nullopt;
    }
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY || attributes->override_redirect)
      return std::nullopt;
    auto state = read_cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    const xcb_atom_t hidden_atom = atom("_NET_WM_STATE_HIDDEN");
    const bool hidden = state && std::find(state->begin(), state->end(), hidden_atom) != state->end();
    // Visible, or minimised (which the capture counts and skips).
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !hidden) return std::nullopt;
    auto wm_class = read_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // WM_CLASS starts with the zero-terminated instance name, so a leading 0 byte means that this
    // name is empty.
    if (!wm_class || wm_class->empty() || (*wm_class)[0] == 0) return std::nullopt;
    if (auto pid = read_cardinals(window, "_NET_WM_PID");
        pid && !pid->empty() && pid_t((*pid)[0]) == own_pid_)
      return std::nullopt;
    if (auto types = read_cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM)) {
      const xcb_atom_t desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
      if (std::find(types->begin(), types->end(), desktop) != types->end()) return std::nullopt;
    }
    ScreenWindow out;
    out.minimized = hidden;
    // The UTF-8 title wins. The older WM_NAME is read with whatever type it has, and its bytes are
    // taken over without conversion.
    if (auto name = read_property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")))
      out.title = std::string(name->begin(), name->end());
    else if (auto plain = read_property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY))
      out.title = std::string(plain->begin(), plain->end());
    else
      out.title = std::string();
    // If the geometry cannot be read, the window is still listed, with its rectangle left unset.
    if (auto frame = frame_rect(window, managed)) {
      out.x = frame->x;
      out.y = frame->y;
      out.width = frame->width;
      out.height = frame->height;
    }
    return out;
  }

  struct FrameRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };
  // The visible frame of a top-level window: its own rectangle with the window manager's frame around it
  // (or its border without a window manager).
  std::optional<FrameRect> frame_rect(xcb_window_t window, bool managed) {
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
    // The geometry's position is relative to the parent, which is usually the window manager's
    // frame, so the origin is translated to root coordinates instead.
    Freed<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
    if (!geometry || !origin) return std::nullopt;
    std::int64_t x = origin->dst_x, y = origin->dst_y, w = geometry->width, h = geometry->height;
    // The translated origin lies inside the border, so the border is added on each side: a width
    // of 100 with border 2 becomes 104.
    if (!managed) {
      x -= geometry->border_width;
      y -= geometry->border_width;
      w += 2 * geometry->border_width;
      h += 2 * geometry->border_width;
    }
    // The order is left, right, top, bottom. A client at 100,130 of 800 x 600 with extents 2, 2,
    // 30, 2 becomes 98,100 of 804 x 632. A property with any other number of values is ignored.
    if (auto extents = read_cardinals(window, "_NET_FRAME_EXTENTS"); extents && extents->size() == 4) {
      x -= (*extents)[0];
      w += std::int64_t((*extents)[0]) + (*extents)[1];
      y -= (*extents)[2];
      h += std::int64_t((*extents)[2]) + (*extents)[3];
    }
    return FrameRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                     static_cast<std::uint32_t>(std::max<std::int64_t>(w, 0)),
                     static_cast<std::uint32_t>(std::max<std::int64_t>(h, 0))};
  }

  // Top-level windows topmost first: the window manager's stacking list, or the root's children without one.
  std::optional<std::vector<xcb_window_t>> stacking_order(bool& managed) {
    std::vector<xcb_window_t> stack;
    auto stacking = read_property(root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 1u << 16);
    // Tells the caller which source was used; frame_rect() adds the X border only when there is no
    // stacking list.
    managed = stacking.has_value();
    if (managed) {
      const auto* ids = reinterpret_cast<const xcb_window_t*>(stacking->data());
      stack.assign(ids, ids + stacking->size() / sizeof(xcb_window_t));
    } else {
      xcb_generic_error_t* error = nullptr;
      Freed<xcb_query_tree_reply_t> tree{
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), &error)};
      if (error || !tree) {
        std::free(error);
        return std::nullopt;
      }
      const auto* children = xcb_query_tree_children(tree.p);
      stack.assign(children, children + xcb_query_tree_children_length(tree.p));
    }
    // Both sources list bottom to top, so one reversal serves either.
    std::reverse(stack.begin(), stack.end());
    return stack;
  }

  // Direct children, bottom to top as the server keeps them; nullopt when the window is gone.
  std::optional<std::vector<xcb_window_t>> children_of(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), &error)};
    if (error || !tree) {
      std::free(error);
      return std::nullopt;
    }
    const auto* children = xcb_query_tree_children(tree.p);
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.p));
  }
  // The window that carries WM_STATE: the window itself or one inside it (a window manager's frame holds the
  // client a level or two down).
  std::optional<xcb_window_t> client_of(xcb_window_t window, int depth) {
    // Only the presence of the property matters, so one unit of any type is enough.
    if (read_property(window, atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 1)) return window;
    // Limits the search, which costs server round trips for every window visited. With depth 3 the
    // window itself and three levels below it are examined.
    if (depth == 0) return std::nullopt;
    auto children = children_of(window);
    if (!children) return std::nullopt;
    for (auto it = children->rbegin(); it != children->rend(); ++it)
      if (auto found = client_of(*it, depth - 1)) return found;
    return std::nullopt;
  }

  // The scale the pages are laid out with, as the desktop host knows it: a selection in CSS pixels times
  // this is the pixels the user framed.
  double scale_factor() const {
    // The callback runs while list_monitors() holds xlib_mutex_, so it must not call
    // list_monitors() itself.
    const double scale = scale_ ? scale_() : 1.0;
    // NaN, infinity, zero and negative values fall back to 1.0.
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
  }

  // The smallest kept buffer that holds `bytes`, or a new one.
  std::vector<std::uint8_t> take_spare(std::size_t bytes) {
    std::lock_guard lock(spare_mutex_);
    // spare_ is kept largest first, so walking backwards finds the smallest fitting buffer and
    // leaves the big ones for big frames.
    for (auto it = spare_.rbegin(); it != spare_.rend(); ++it)
      if (it->capacity() >= bytes) {
        std::vector<std::uint8_t> out = std::move(*it);
        // A reverse iterator's base is one element further on, so it is advanced first to make the
        // erase hit the buffer just moved out.
        spare_.erase(std::next(it).base());
        return out;
      }
    // Without a fit the vector is empty, and bgrx_to_rgba() allocates it when resizing.
    return {};
  }

  // Keeps a segment that is large enough and otherwise replaces it, so it grows but does not
  // shrink. The old one is released first: after a failure there is none at all.
  core::Status ensure_segment(std::size_t bytes) {
    if (segment_ != 0 && capacity_ >= bytes) return ok();
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return fail("shm_segment_failed");
    // Read-only on this side, because only the server writes the pixels.
    void* address = shmat(id, nullptr, SHM_RDONLY);
    // shmat signals failure with -1, not null. The id has to be removed here, or the segment would
    // outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return fail("shm_segment_failed");
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    // Waits for the server's answer, so the server has attached or refused before the id is marked
    // for removal. The final 0 gives it write access.
    xcb_generic_error_t* error =
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, id, 0));
    // Once both sides are attached the segment is marked for removal: it goes with the last detach, even
    // when the process ends abnormally.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      shmdt(address);
      return fail("shm_attach_failed");
    }
    // Set only once everything has succeeded, so a non-zero segment_ means that address_ and
    // capacity_ are valid too.
    segment_ = segment;
    address_ = address;
    capacity_ = bytes;
    return ok();
  }
  // Does nothing without a segment, so it can be called repeatedly. Both sides detach, and since
  // the id is already marked for removal the memory then goes.
  void release_segment() {
    if (segment_ == 0) return;
    xcb_shm_detach(connection_, segment_);
    xcb_flush(connection_);
    shmdt(address_);
    segment_ = 0;
    address_ = nullptr;
    capacity_ = 0;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  // Null when Xlib could not connect; monitor listing then fails while the XCB methods still work.
  Display* display_;
  pid_t own_pid_;
  std::function<double()> scale_;
  bool shm_available_ = false;
  // xcb_mutex_ guards the connection and the segment fields, xlib_mutex_ the Xlib display,
  // spare_mutex_ the pool and kept_buffers_.
  std::mutex xcb_mutex_, xlib_mutex_, spare_mutex_;
  static constexpr std::size_t kSpareBuffers = 4;
  // 66,355,200 bytes, counted by buffer capacity rather than by the size in use.
  static constexpr std::size_t kSpareBytes = 2 * std::size_t(3840) * 2160 * 4;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t kept_buffers_ = kSpareBuffers;  // until a pre-warm says how many monitors there are
  xcb_shm_seg_t segment_ = 0;
  void* address_ = nullptr;
  std::size_t capacity_ = 0;
  // The constructor replaces each 0 with the server's atom. The array size has to grow with any
  // name added.
  std::pair<const char*, xcb_atom_t> atoms_[12] = {{"_NET_CLIENT_LIST_STACKING", 0},
                                                   {"WM_STATE", 0},
                                                   {"_NET_ACTIVE_WINDOW", 0},
                                                   {"_NET_WM_NAME", 0},
                                                   {"UTF8_STRING", 0},
                                                   {"_NET_WM_PID", 0},
                                                   {"_NET_WM_STATE", 0},
                                                   {"_NET_WM_STATE_HIDDEN", 0},
                                                   {"_NET_FRAME_EXTENTS", 0},
                                                   {"_NET_WM_WINDOW_TYPE", 0},
                                                   {"_NET_WM_WINDOW_TYPE_DESKTOP", 0},
                                                   {"WM_CLASS", 0}};
};

}  // namespace

// Fails only when the XCB connection or its screen is unavailable. On success the returned object
// owns the connection; the failure paths close it here.
Result<std::shared_ptr<ScreenCapture>> open_screen_capture(const std::string& display, pid_t own_pid,
                                                           std::function<double()> scale) {
  const char* name = display.empty() ? nullptr : display.c_str();
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(name, &screen_number);
  if (!connection || xcb_connection_has_error(connection)) {
    // A failed xcb_connect still returns an object, which has to be released.
    if (connection) xcb_disconnect(connection);
    return fail("display_unavailable");
  }
  auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number && iterator.rem; ++i) xcb_screen_next(&iterator);
  if (!iterator.rem) {
    xcb_disconnect(connection);
    return fail("display_unavailable");
  }
  const xcb_window_t root = iterator.data->root;
  // A null result is passed on as it is, since only list_monitors() needs Xlib.
  Display* xlib = XOpenDisplay(name);
  return std::shared_ptr<ScreenCapture>(
      std::make_shared<X11ScreenCapture>(connection, root, xlib, own_pid, std::move(scale)));
}

}  // namespace tavolet::platform::x11

// The donut's drop layer: an override-redirect InputOnly window (nothing to paint, so it stays invisible
// with or without a compositing manager) announcing XdndAware 5. The layer answers the XDND source from its
// own thread: XdndEnter asks for the drag's text/uri-list, whose files go to the handler's enter;
// XdndPosition asks the handler and answers XdndStatus with copy or none; XdndDrop hands the files over and
// answers XdndFinished.
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/x11/drag_to_convert_x11.h"
#include "platform/linux/x11/xcb_session.h"

namespace tavolet::platform::x11 {
namespace {

// The order must match kAtomNames entry for entry, because these values index both the name table
// and the interned atoms. kAtomCount stays last, as it sizes the arrays.
enum AtomId {
  kXdndAware,
  kXdndEnter,
  kXdndPosition,
  kXdndStatus,
  kXdndLeave,
  kXdndDrop,
  kXdndFinished,
  kXdndSelection,
  kXdndActionCopy,
  kUriList,
  kDropProperty,
  kAtomCount
};
constexpr std::array<const char*, kAtomCount> kAtomNames{
    "XdndAware", "XdndEnter",     "XdndPosition",    "XdndStatus",    "XdndLeave",     "XdndDrop",
    "XdndFinished", "XdndSelection", "XdndActionCopy", "text/uri-list", "TAVOLET_DROP_FILES"};
constexpr std::uint32_t kXdndVersion = 5;

class X11DropLayer final : public DropLayer {
 public:
  X11DropLayer(std::unique_ptr<XcbSession> session, std::array<xcb_atom_t, kAtomCount> atoms)
      : session_(std::move(session)), atoms_(atoms) {
    // The buffer is zeroed and one byte is held back, so even a truncated name ends in a null. If
    // the call fails, hostname_ stays empty.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) hostname_ = name;
  }
  // The event callback captures this, so the session is stopped while the members still exist.
  // session_ is declared first and would otherwise be destroyed last, after the mutex and the file
  // list.
  ~X11DropLayer() override { session_->stop(); }

  void start() {
    session_->start("drop-layer", [this](xcb_generic_event_t* event) { handle(event); });
  }

  // handle copies the handler under the same lock, so a replacement counts from the next event
  // while a call already under way keeps the old one.
  void set_handler(DropHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // The first call creates the window; later calls only move, resize, map and raise it. A failed
  // creation leaves window_ at 0, so the next call tries again.
  core::Status place(PhysicalRect bounds) override {
    std::lock_guard lock(mutex_);
    auto* c = session_->connection();
    if (!window_) {
      const xcb_window_t window = xcb_generate_id(c);
      // Values follow the order of the mask bits: override-redirect, then event mask. No events
      // need selecting, since client messages sent with an empty mask and selection replies reach
      // the window's creator anyway.
      const std::uint32_t values[] = {1, XCB_EVENT_MASK_NO_EVENT};
      // X rejects a zero width or height, hence the minimum of 1, and an InputOnly window must
      // have border width 0.
      auto created = xcb_create_window_checked(c, 0, window, session_->root(), bounds.x, bounds.y,
                                               std::max<std::uint32_t>(1, bounds.width),
                                               std::max<std::uint32_t>(1, bounds.height), 0,
                                               XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                               XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
      if (request_error(c, created)) return core::fail("conversion_donut_drop_registration_failed");
      const std::uint32_t version = kXdndVersion;
      auto aware = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, atoms_[kXdndAware],
                                               XCB_ATOM_ATOM, 32, 1, &version);
      const char title[] = "快捷转换接收层";
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          sizeof title - 1, title);
      if (request_error(c, aware)) {
        xcb_destroy_window(c, window);
        xcb_flush(c);
        return core::fail("conversion_donut_drop_registration_failed");
      }
      // Stored only once XdndAware is set, so a nonzero window_ means a window that sources can
      // recognise as a drop target.
      window_ = window;
      // Windows mapped or raised later (the donut's own frame among them) must not cover the layer.
      const std::uint32_t root_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      // This delivers map and configure events of the root's children to handle, which raises the
      // layer again. Event masks are kept per client, so other programs' selections on the root
      // are unaffected.
      xcb_change_window_attributes(c, session_->root(), XCB_CW_EVENT_MASK, &root_mask);
    }
    // The entries must stay in mask bit order: x, y, width, height, stack mode. The cast keeps
    // negative positions intact: -5 becomes 0xFFFFFFFB, whose low 16 bits the server reads as -5.
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(bounds.x), static_cast<std::uint32_t>(bounds.y),
                                      std::max<std::uint32_t>(1, bounds.width),
                                      std::max<std::uint32_t>(1, bounds.height), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    xcb_map_window(c, window_);
    shown_ = true;
    xcb_flush(c);
    return core::ok();
  }

  void hide() override {
    std::lock_guard lock(mutex_);
    if (!window_ || !shown_) return;
    // Clearing this stops handle from restacking the layer; the window itself is kept for the next
    // place.
    shown_ = false;
    xcb_unmap_window(session_->connection(), window_);
    xcb_flush(session_->connection());
  }

 private:
  // Callers hold mutex_, since window_ is read here. The first data word names this window, by
  // which the source knows which target is answering.
  void send_to_source(xcb_window_t source, AtomId type, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3,
                      std::uint32_t d4) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = source;
    message.type = atoms_[type];
    message.data.data32[0] = window_;
    message.data.data32[1] = d1;
    message.data.data32[2] = d2;
    message.data.data32[3] = d3;
    message.data.data32[4] = d4;
    xcb_send_event(session_->connection(), 0, source, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(session_->connection());
  }

  // Only asks for the conversion. The result arrives later as a SelectionNotify, with the data in
  // kDropProperty on window_.
  void request_files(xcb_timestamp_t time) {
    xcb_convert_selection(session_->connection(), window_, atoms_[kXdndSelection], atoms_[kUriList],
                          atoms_[kDropProperty], time);
    xcb_flush(session_->connection());
  }

  std::vector<std::filesystem::path> read_files() {
    auto* c = session_->connection();
    // The length counts 4-byte units, so 1 << 22 allows 16 MiB. The delete flag removes the
    // property once it has been read to its end.
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, atoms_[kDropProperty], XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
    if (!reply) return {};
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return paths_from_uri_list(text, hostname_);
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit marks events made by SendEvent. Without the mask, a client message (33) sent by
    // a drag source would arrive as 161 and match nothing.
    const auto type = event->response_type & 0x7f;
    std::unique_lock lock(mutex_);
    if (type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY) {
      const xcb_window_t other = type == XCB_MAP_NOTIFY ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window
                                                        : reinterpret_cast<xcb_configure_notify_event_t*>(event)->window;
      // Raising the layer produces a configure event for the layer itself; skipping that one keeps
      // this from feeding itself endlessly.
      if (shown_ && other != window_) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(session_->connection(), window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(session_->connection());
      }
      return;
    }
    if (type == XCB_SELECTION_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      if (notify->requestor != window_) return;
      // A refused conversion gives an empty list but still counts as an answer, so a waiting drop
      // gets its XdndFinished.
      files_ = notify->property == XCB_NONE ? std::vector<std::filesystem::path>{} : read_files();
      have_files_ = true;
      auto handler = handler_;
      const bool drop_waiting = drop_waiting_;
      drop_waiting_ = false;
      // Copies are taken so the handler can run unlocked. mutex_ is not recursive, and a handler
      // calling place, hide or set_handler would deadlock under it.
      const auto files = files_;
      const auto point = last_point_;
      const auto source = source_;
      lock.unlock();
      if (!entered_reported_) {
        entered_reported_ = true;
        if (handler.enter) handler.enter(files);
      }
      if (drop_waiting) finish_drop(handler, source, files, point);
      return;
    }
    if (type != XCB_CLIENT_MESSAGE) return;
    auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (message->window != window_) return;
    const auto& data = message->data.data32;
    auto handler = handler_;
    if (message->type == atoms_[kXdndEnter]) {
      // Each enter resets the drag's state. The files are requested now so they can be known
      // before the drop, with the current time because XdndEnter carries no timestamp.
      source_ = data[0];
      have_files_ = false;
      entered_reported_ = false;
      drop_waiting_ = false;
      request_files(XCB_CURRENT_TIME);
    } else if (message->type == atoms_[kXdndPosition]) {
      const auto source = data[0];
      // Root coordinates are packed as x in the high half and y in the low half, both signed:
      // 0x0780FFF6 gives x 1920 and y -10.
      last_point_ = {static_cast<std::int16_t>(data[2] >> 16), static_cast<std::int16_t>(data[2] & 0xffff)};
      const auto point = last_point_;
      lock.unlock();
      const bool copy = handler.over && handler.over(point);
      // Locked again for the reply. In the status flags, bit 0 accepts the drop and bit 1 asks for
      // further positions, so 3 is yes and 2 is no, but keep reporting.
      std::lock_guard again(mutex_);
      // Positions keep coming (no quiet rectangle), so the hover follows every move.
      send_to_source(source, kXdndStatus, copy ? 3u : 2u, 0, 0, copy ? atoms_[kXdndActionCopy] : XCB_NONE);
    } else if (message->type == atoms_[kXdndLeave]) {
      lock.unlock();
      if (handler.leave) handler.leave();
    } else if (message->type == atoms_[kXdndDrop]) {
      const auto source = data[0];
      // A quick drop can overtake the file list. It is then only noted, and the SelectionNotify
      // branch finishes it with source_ and last_point_.
      if (!have_files_) {
        drop_waiting_ = true;
        return;
      }
      const auto files = files_;
      const auto point = last_point_;
      lock.unlock();
      finish_drop(handler, source, files, point);
    }
  }

  // Must be called without mutex_, which it takes itself after the handler returns. A missing drop
  // handler counts as a refusal, reported as 0 with no action.
  void finish_drop(const DropHandler& handler, xcb_window_t source, const std::vector<std::filesystem::path>& files,
                   PhysicalPoint point) {
    const bool copy = handler.drop && handler.drop(files, point);
    std::lock_guard lock(mutex_);
    send_to_source(source, kXdndFinished, copy ? 1u : 0u, copy ? atoms_[kXdndActionCopy] : XCB_NONE, 0, 0);
  }

  std::unique_ptr<XcbSession> session_;
  std::array<xcb_atom_t, kAtomCount> atoms_;
  std::string hostname_;
  std::mutex mutex_;
  DropHandler handler_;
  // 0 until place has succeeded once.
  xcb_window_t window_ = 0;
  bool shown_ = false;
  xcb_window_t source_ = 0;
  std::vector<std::filesystem::path> files_;
  bool have_files_ = false;
  // Keeps enter to one call per drag, even if a second selection reply arrives.
  bool entered_reported_ = false;
  bool drop_waiting_ = false;
  PhysicalPoint last_point_;
};

}  // namespace

core::Result<std::shared_ptr<DropLayer>> open_drop_layer(const std::string& display) {
  auto session = TRY(XcbSession::connect(display));
  auto* c = session->connection();
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  // All requests go out before any reply is awaited, so the eleven atoms cost about one round trip
  // rather than eleven.
  for (std::size_t i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  std::array<xcb_atom_t, kAtomCount> atoms{};
  bool complete = true;
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
    // The loop goes on after a failure so that each cookie's reply is still collected and freed.
    complete = complete && reply;
    if (reply) atoms[i] = reply->atom;
    std::free(reply);
  }
  if (!complete) return core::fail("x_display_unavailable", "atoms");
  auto layer = std::make_shared<X11DropLayer>(std::move(session), atoms);
  // Started only once the layer is fully built, as events may reach handle from here on.
  layer->start();
  return std::shared_ptr<DropLayer>(layer);
}

}  // namespace tavolet::platform::x11

// The application's own scheme: the embedded front end with its content security policy, and the pages'
// requests (POST to /__ipc/<command>) answered once, the calling window's label taken from the view that
// sent them. The host serves its window facilities ("shell:" + name) itself.
#include <algorithm>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/embedded_assets.h"
#include "platform/linux/gtk/host_impl.h"

namespace tavolet::platform::desktop {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: tavolet://localhost; img-src 'self' data: blob:; media-src 'self' data: blob:; "
    "font-src 'self' data:; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

void finish_request(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                    std::vector<unsigned char> bytes, bool with_policy) {
  assert_ui_thread("finish_page_request");
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPolicy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

std::vector<unsigned char> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Answers a pending invocation once; the request stays referenced until then. An invocation dropped
// unanswered still gets an answer, so that no page waits forever.
class PendingAnswer {
 public:
  PendingAnswer(DesktopHost* host, WebKitURISchemeRequest* request)
      : host_(host), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingAnswer() {
    if (!answered_.exchange(true)) deliver(false, "\"ipc_dropped\"");
  }
  // The host is gone: nothing may be delivered through it any more.
  void abandon() {
    if (!answered_.exchange(true)) g_object_unref(request_);
  }
  void answer(bool ok, std::string text, bool raw = false) {
    if (answered_.exchange(true)) return;
    deliver(ok, ok ? std::move(text) : nlohmann::json(text).dump(), ok && raw);
  }

 private:
  void deliver(bool ok, std::string body, bool raw = false) {
    WebKitURISchemeRequest* request = request_;
    auto finish = [request, ok, raw, body = std::move(body)] {
      if (raw)
        finish_request(request, 200, "application/octet-stream", text_bytes(body), false);
      else
        finish_request(request, ok ? 200 : 400, "application/json", text_bytes(body.empty() ? "null" : body),
                       false);
      g_object_unref(request);
    };
    if (host_->is_ui_thread()) {
      finish();
    } else if (!host_->post(finish)) {
      g_object_unref(request);
    }
  }
  DesktopHost* host_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

// A facility's small body, read at once: at most `limit` bytes, and false when there are more.
bool read_small_body(WebKitURISchemeRequest* request, std::size_t limit, std::vector<std::uint8_t>& body) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return true;
  body.resize(limit + 1);
  gsize read = 0;
  const bool ok = g_input_stream_read_all(stream, body.data(), body.size(), &read, nullptr, nullptr);
  g_object_unref(stream);
  body.resize(read);
  return ok && read <= limit;
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer data) {
        gchar* lower = g_ascii_strdown(name, -1);
        (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
        g_free(lower);
      },
      &headers);
  return headers;
}

// The press that may begin a window-manager drag: only while it is still held. A drag started after the
// release would leave the window manager moving (or sizing) the window with no button down until the next
// click.
std::shared_ptr<GdkEvent> take_held_press(HostWindow* window, guint* mask_out) {
  if (!window || !window->held_press) return nullptr;
  auto press = std::move(window->held_press);
  const GdkEventButton& pressed = press->button;
  const guint mask =
      pressed.button >= 1 && pressed.button <= 5 ? GDK_BUTTON1_MASK << (pressed.button - 1) : 0;
  // A release the view never heard of (taken by a grab elsewhere) leaves the pointer's own state to tell.
  GdkModifierType state{};
  if (GdkDevice* pointer = gdk_event_get_device(press.get()))
    gdk_window_get_device_position(gtk_widget_get_window(window->window), pointer, nullptr, nullptr, &state);
  if (!mask || !(state & mask)) return nullptr;
  *mask_out = mask;
  return press;
}

// The window manager takes the pointer and the release with it. Without a release of its own the web view
// would still hold the button, and turn the next press into a mere pointer move.
void release_in_view(HostWindow* window, const std::shared_ptr<GdkEvent>& press, guint mask) {
  GdkEvent* release = gdk_event_copy(press.get());
  release->type = GDK_BUTTON_RELEASE;
  release->button.send_event = TRUE;
  release->button.state |= mask;
  gtk_widget_event(GTK_WIDGET(window->view), release);
  gdk_event_free(release);
}

void start_dragging(Impl* impl, const std::string& label) {
  HostWindow* window = impl->find(label);
  guint mask = 0;
  const auto press = take_held_press(window, &mask);
  if (!press) return;
  const GdkEventButton& pressed = press->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window->window), static_cast<gint>(pressed.button),
                             static_cast<gint>(pressed.x_root), static_cast<gint>(pressed.y_root),
                             pressed.time);
  release_in_view(window, press, mask);
}

std::optional<GdkWindowEdge> window_edge(std::string_view name) {
  static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"nw", GDK_WINDOW_EDGE_NORTH_WEST}, {"n", GDK_WINDOW_EDGE_NORTH},
      {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"w", GDK_WINDOW_EDGE_WEST},
      {"e", GDK_WINDOW_EDGE_EAST},        {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"s", GDK_WINDOW_EDGE_SOUTH},       {"se", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  for (const auto& [text, edge] : kEdges)
    if (text == name) return edge;
  return std::nullopt;
}

// Sizing from one of the eight edges and corners of a frameless window, by the window manager, with the held
// press as the pet's drag does it. The body names the edge: {"edge": "se"}.
bool start_resize_dragging(Impl* impl, const std::string& label, WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  if (!read_small_body(request, 256, body)) return false;
  const auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("edge") || !parsed["edge"].is_string()) return false;
  const auto edge = window_edge(parsed["edge"].get<std::string>());
  if (!edge) return false;
  HostWindow* window = impl->find(label);
  guint mask = 0;
  const auto press = take_held_press(window, &mask);
  if (!press) return true;
  const GdkEventButton& pressed = press->button;
  gtk_window_begin_resize_drag(GTK_WINDOW(window->window), *edge, static_cast<gint>(pressed.button),
                               static_cast<gint>(pressed.x_root), static_cast<gint>(pressed.y_root),
                               pressed.time);
  release_in_view(window, press, mask);
  return true;
}

void serve_facility(Impl* impl, const std::string& label, std::string_view facility,
                    WebKitURISchemeRequest* request) {
  if (!impl->callbacks.facility_admitted || !impl->callbacks.facility_admitted(facility, label)) {
    finish_request(request, 400, "application/json",
                   text_bytes(nlohmann::json("Command " + std::string(kFacilityPrefix) +
                                             std::string(facility) + " not allowed by ACL")
                                  .dump()),
                   false);
    return;
  }
  if (facility == "start_dragging") {
    start_dragging(impl, label);
    finish_request(request, 200, "application/json", text_bytes("null"), false);
    return;
  }
  if (facility == "theme") {
    finish_request(request, 200, "application/json", text_bytes(nlohmann::json(impl->page_theme).dump()),
                   false);
    return;
  }
  if (facility == "start_resize_dragging") {
    if (start_resize_dragging(impl, label, request))
      finish_request(request, 200, "application/json", text_bytes("null"), false);
    else
      finish_request(request, 400, "application/json", text_bytes("\"invalid_resize_edge\""), false);
    return;
  }
  finish_request(request, 400, "application/json", text_bytes("\"unknown_facility\""), false);
}

void hand_over(Impl* impl, const std::shared_ptr<PendingAnswer>& pending, PageRequest page) {
  if (!impl->invoke_handler) {
    pending->answer(false, "application_starting");
    return;
  }
  impl->invoke_handler(std::move(page), [pending](PageAnswer answer) {
    pending->answer(answer.ok, std::move(answer.text), answer.raw);
  });
}

// Reads a command's body off the UI thread, piece by piece, through the stream's asynchronous reads; each
// piece lands in the UI thread's loop, which keeps serving everything else in between. Reading stops as soon
// as the body passes the command's limit: what was read is dropped and the request is handed on marked too
// large, so a page cannot make the program hold (or parse) more than the command takes.
class BodyReader {
 public:
  static void start(Impl* impl, std::shared_ptr<PendingAnswer> pending, PageRequest page,
                    GInputStream* stream, std::size_t limit) {
    auto* reader = new BodyReader(impl, std::move(pending), std::move(page), stream, limit);
    reader->read_next();
  }
  ~BodyReader() { g_object_unref(stream_); }

 private:
  // Pieces grow with the body, from a few kilobytes (most bodies are far smaller) to a megabyte, which keeps a
  // raw image of a hundred megabytes to a hundred or so hops through the loop.
  static constexpr std::size_t kFirstPiece = std::size_t{16} << 10;
  static constexpr std::size_t kLargestPiece = std::size_t{1} << 20;

  BodyReader(Impl* impl, std::shared_ptr<PendingAnswer> pending, PageRequest page, GInputStream* stream,
             std::size_t limit)
      : impl_(impl),
        alive_(impl->alive),
        pending_(std::move(pending)),
        page_(std::move(page)),
        stream_(stream),
        limit_(limit) {}
  void read_next() {
    // One byte past the limit is enough to know the body is too large.
    const std::size_t room = std::min(
        {std::max(kFirstPiece, page_.body.size()), kLargestPiece, limit_ + 1 - page_.body.size()});
    filled_ = page_.body.size();
    page_.body.resize(filled_ + room);
    g_input_stream_read_async(stream_, page_.body.data() + filled_, room, G_PRIORITY_DEFAULT, nullptr,
                              &BodyReader::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyReader> reader(static_cast<BodyReader*>(data));
    GError* error = nullptr;
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (error) g_error_free(error);
    // The host ended while the piece was read: nobody is left to answer.
    if (!*reader->alive_) {
      reader->pending_->abandon();
      return;
    }
    if (read < 0) {
      reader->pending_->answer(false, "ipc_body_unreadable");
      return;
    }
    reader->page_.body.resize(reader->filled_ + std::size_t(read));
    if (reader->page_.body.size() > reader->limit_) {
      std::vector<std::uint8_t>().swap(reader->page_.body);
      reader->page_.body_too_large = true;
    } else if (read > 0) {
      reader.release()->read_next();
      return;
    }
    hand_over(reader->impl_, reader->pending_, std::move(reader->page_));
  }

  Impl* impl_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<PendingAnswer> pending_;
  PageRequest page_;
  GInputStream* stream_;
  std::size_t limit_;
  std::size_t filled_ = 0;
};

}  // namespace

void DesktopHost::set_body_limit(BodyLimit limit) {
  (void)impl_->on_ui<void>("set_body_limit", [impl = impl_.get(), limit = std::move(limit)] {
    impl->body_limit = limit;
    return core::ok();
  });
}

std::string_view content_security_policy() {
  return kPolicy;
}

bool navigation_allowed(std::string_view url) {
  gchar* scheme = nullptr;
  gchar* user = nullptr;
  gchar* password = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  const std::string text(url);
  bool ok = g_uri_split_with_user(text.c_str(), G_URI_FLAGS_HAS_PASSWORD, &scheme, &user, &password, nullptr,
                                  &host, &port, nullptr, nullptr, nullptr, nullptr);
  bool allowed = ok && scheme && host && !user && !password && port == -1 &&
                 g_ascii_strcasecmp(scheme, std::string(kScheme).c_str()) == 0 &&
                 std::string_view(host) == kHost;
  g_free(scheme);
  g_free(user);
  g_free(password);
  g_free(host);
  return allowed;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  assert_ui_thread("page_request");
  auto* scheme = static_cast<SchemeContext*>(data);
  Impl* impl = scheme->impl;
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path.starts_with(kIpcPath)) {
    // The label comes from the view that sent the request; a view we did not make gets nothing.
    const std::string label = impl->label_of(webkit_uri_scheme_request_get_web_view(request));
    if (label.empty() || !method || std::string_view(method) != "POST") {
      finish_request(request, 403, "application/json", text_bytes("\"forbidden\""), false);
      return;
    }
    gchar* unescaped = g_uri_unescape_string(std::string(path.substr(kIpcPath.size())).c_str(), nullptr);
    std::string command = unescaped ? unescaped : "";
    g_free(unescaped);
    if (impl->callbacks.request_seen) impl->callbacks.request_seen(label, command);
    if (command.starts_with(kFacilityPrefix)) {
      serve_facility(impl, label, std::string_view(command).substr(kFacilityPrefix.size()), request);
      return;
    }
    auto pending = std::make_shared<PendingAnswer>(scheme->host, request);
    PageRequest page;
    page.label = label;
    page.headers = read_headers(request);
    auto type = page.headers.find("content-type");
    page.raw_body = type != page.headers.end() && type->second.starts_with("application/octet-stream");
    const std::size_t limit =
        impl->body_limit ? impl->body_limit(command) : std::numeric_limits<std::size_t>::max() - 1;
    page.command = std::move(command);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
      hand_over(impl, pending, std::move(page));
      return;
    }
    BodyReader::start(impl, std::move(pending), std::move(page), body, limit);
    return;
  }
  auto asset = load_asset(embedded_web_files(), path);
  if (!asset) {
    finish_request(request, 404, "text/plain; charset=utf-8", text_bytes("not found"), true);
    return;
  }
  finish_request(request, 200, asset->content_type, std::move(asset->bytes), true);
}

}  // namespace tavolet::platform::desktop

// The focused control through the accessibility bus itself (AT-SPI over D-Bus): the applications the
// registry lists, the one of the process (its connection's process id), then the accessible in its tree
// whose state set holds "focused". libatspi is not used: in this process it would share one connection with
// GTK's accessibility bridge, whose dispatch belongs to the UI thread's main context.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "platform/linux/x11/focus_accessibility.h"

namespace tavolet::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds on a walk through a large tree (a long document's paragraphs).
constexpr int kMaxDepth = 40;
constexpr int kMaxNodes = 4000;

// AT-SPI's state and role numbers (atspi-constants.h).
constexpr unsigned kStateDefunct = 6;
constexpr unsigned kStateFocused = 12;
constexpr unsigned kStateShowing = 25;
constexpr guint32 kRolePasswordText = 40;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr auto kConnectFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct Node {
  std::string bus;
  std::string path;
};

struct Request {
  std::uint32_t process_id = 0;
  Clock::time_point deadline;
  std::atomic<bool> abandoned{false};
  std::promise<AccessibleFocus> answer;
};

AccessibleFocus of_kind(AccessibleFocus::Kind kind) {
  AccessibleFocus focus;
  focus.kind = kind;
  return focus;
}

void free_error(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

std::vector<Node> nodes_of(GVariant* reply) {
  std::vector<Node> nodes;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &bus, &path))
    if (std::string_view(path) != kNullPath) nodes.push_back(Node{bus, path});
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return nodes;
}

std::vector<std::int32_t> stable_id(const Node& node) {
  std::vector<std::int32_t> id;
  for (unsigned char c : node.bus) id.push_back(c);
  id.push_back(0);
  for (unsigned char c : node.path) id.push_back(c);
  return id;
}

}  // namespace

struct AccessibilityWorker::Impl {
  enum class Reach { connected, no_bus, failed };

  Bounds bounds;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Touched on the worker thread alone.
  GDBusConnection* bus = nullptr;
  std::map<std::string, std::uint32_t> process_of_name;  // unique bus names are never given again

  explicit Impl(Bounds b) : bounds(b), context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      drop_bus();
      g_main_context_pop_thread_default(context);
    });
  }

  ~Impl() {
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void drop_bus() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
    process_of_name.clear();
  }

  int timeout_ms(const Request& request) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(std::min(left, bounds.call).count(), 0, bounds.call.count()));
  }

  // One round trip within the request's bounds: null when it failed, timed out or the caller gave up.
  GVariant* call(const Request& request, GDBusConnection* on, const std::string& destination,
                 const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type, bool* timed_out = nullptr) {
    const int timeout = timeout_ms(request);
    // `on` is null once a closed bus was dropped in the middle of a walk.
    if (!on || request.abandoned.load() || timeout <= 0) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      if (timed_out) *timed_out = true;
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(on, destination.c_str(), path.c_str(), interface, method,
                                                  parameters, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &error);
    if (error) {
      if (timed_out) *timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      if (on == bus && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) drop_bus();
      free_error(error);
      return nullptr;
    }
    return reply;
  }

  // The accessibility bus's address: given by the desktop, or asked of the session bus's launcher.
  Reach connect(const Request& request) {
    if (bus && !g_dbus_connection_is_closed(bus)) return Reach::connected;
    drop_bus();
    std::string address;
    GError* error = nullptr;
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
      address = given;
    } else {
      gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      free_error(error);
      if (!session_address) return Reach::no_bus;
      GDBusConnection* session =
          g_dbus_connection_new_for_address_sync(session_address, kConnectFlags, nullptr, nullptr, &error);
      g_free(session_address);
      free_error(error);
      if (!session) return Reach::no_bus;
      // The launcher is started by the session bus on the first question, as GTK programs start it.
      const int timeout = timeout_ms(request);
      GVariant* reply = timeout <= 0 ? nullptr
                                     : g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus",
                                                                   "org.a11y.Bus", "GetAddress", nullptr,
                                                                   G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                                   timeout, nullptr, &error);
      const bool timed_out = timeout <= 0 || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      free_error(error);
      g_dbus_connection_close_sync(session, nullptr, nullptr);
      g_object_unref(session);
      if (!reply) return timed_out ? Reach::failed : Reach::no_bus;
      const gchar* found = nullptr;
      g_variant_get(reply, "(&s)", &found);
      address = found ? found : "";
      g_variant_unref(reply);
      if (address.empty()) return Reach::no_bus;
    }
    bus = g_dbus_connection_new_for_address_sync(address.c_str(), kConnectFlags, nullptr, nullptr, &error);
    free_error(error);
    return bus ? Reach::connected : Reach::no_bus;
  }

  std::optional<std::uint32_t> process_of(const Request& request, const std::string& name) {
    if (auto known = process_of_name.find(name); known != process_of_name.end()) return known->second;
    GVariant* reply = call(request, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (bus) process_of_name[name] = pid;
    return pid;
  }

  // The focused accessible under `node`, if any; `cut` is set when the walk met a bound or a failed call,
  // so that "none found" cannot be told from "none there". What is not showing is not walked into: the
  // focused control is on screen, and closed menus and hidden pages would otherwise be most of the tree.
  std::optional<Node> find_focused(const Request& request, const Node& node, bool application, int depth,
                                   int& visited, bool& cut) {
    if (++visited > kMaxNodes || depth > kMaxDepth) {
      cut = true;
      return std::nullopt;
    }
    if (!application) {
      GVariant* reply = call(request, bus, node.bus, node.path, kAccessible, "GetState", nullptr, "(au)");
      if (!reply) {
        cut = true;
        return std::nullopt;
      }
      std::uint64_t states = 0;
      GVariantIter* iter = nullptr;
      g_variant_get(reply, "(au)", &iter);
      guint32 word = 0;
      for (unsigned shift = 0; shift < 64 && g_variant_iter_next(iter, "u", &word); shift += 32)
        states |= static_cast<std::uint64_t>(word) << shift;
      g_variant_iter_free(iter);
      g_variant_unref(reply);
      const auto has = [&](unsigned state) { return (states >> state) & 1U; };
      if (has(kStateDefunct)) return std::nullopt;
      if (has(kStateFocused)) return node;
      if (!has(kStateShowing)) return std::nullopt;
    }
    GVariant* reply = call(request, bus, node.bus, node.path, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) {
      cut = true;
      return std::nullopt;
    }
    for (const auto& child : nodes_of(reply)) {
      if (auto found = find_focused(request, child, false, depth + 1, visited, cut)) return found;
      if (cut) return std::nullopt;
    }
    return std::nullopt;
  }

  AccessibleFocus answer(const Request& request) {
    switch (connect(request)) {
      case Reach::connected:
        break;
      case Reach::no_bus:
        return of_kind(AccessibleFocus::Kind::not_on_bus);
      case Reach::failed:
        return of_kind(AccessibleFocus::Kind::failed);
    }
    bool timed_out = false;
    GVariant* listed =
        call(request, bus, kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", &timed_out);
    // A bus without a registry has no application on it; one that does not answer says nothing.
    if (!listed) return of_kind(timed_out ? AccessibleFocus::Kind::failed : AccessibleFocus::Kind::not_on_bus);
    AccessibleFocus focus;
    for (const auto& application : nodes_of(listed)) {
      const auto pid = process_of(request, application.bus);
      if (!pid || *pid != request.process_id) continue;
      // From here the process is on the bus: without a focused control found, the control is unknown, and
      // the window cannot stand in for it (it could be a password field).
      focus.kind = AccessibleFocus::Kind::unknown;
      int visited = 0;
      bool cut = false;
      const auto found = find_focused(request, application, true, 0, visited, cut);
      if (!found) continue;
      GVariant* role = call(request, bus, found->bus, found->path, kAccessible, "GetRole", nullptr, "(u)");
      const auto control_pid = process_of(request, found->bus);
      if (!role || !control_pid) {
        if (role) g_variant_unref(role);
        return focus;
      }
      guint32 number = 0;
      g_variant_get(role, "(u)", &number);
      g_variant_unref(role);
      focus.kind = AccessibleFocus::Kind::focused;
      focus.control.process_id = *control_pid;
      focus.control.is_password = number == kRolePasswordText;
      focus.control.id = stable_id(*found);
      return focus;
    }
    return focus;
  }

  static gboolean serve(gpointer data) {
    auto& [self, request] = *static_cast<std::pair<Impl*, std::shared_ptr<Request>>*>(data);
    // A caller that gave up has answered without this: its question is not asked late.
    if (request->abandoned.load() || Clock::now() >= request->deadline) {
      request->answer.set_value(of_kind(AccessibleFocus::Kind::failed));
      return G_SOURCE_REMOVE;
    }
    request->answer.set_value(self->answer(*request));
    return G_SOURCE_REMOVE;
  }
};

AccessibilityWorker::AccessibilityWorker() : AccessibilityWorker(Bounds{}) {}

AccessibilityWorker::AccessibilityWorker(Bounds bounds) : impl_(std::make_unique<Impl>(bounds)) {}

AccessibilityWorker::~AccessibilityWorker() = default;

AccessibleFocus AccessibilityWorker::focused(std::uint32_t process_id) {
  auto request = std::make_shared<Request>();
  request->process_id = process_id;
  request->deadline = Clock::now() + impl_->bounds.walk;
  auto answer = request->answer.get_future();
  using Posted = std::pair<Impl*, std::shared_ptr<Request>>;
  g_main_context_invoke_full(impl_->context, G_PRIORITY_DEFAULT, &Impl::serve, new Posted(impl_.get(), request),
                             [](gpointer data) { delete static_cast<Posted*>(data); });
  if (answer.wait_for(impl_->bounds.answer) != std::future_status::ready) {
    request->abandoned.store(true);
    core::log::warn("tavolet_lib::platform::accessibility")
        .kv("target", "accessibility_bus")
        .kv("action", "focused")
        .kv("status", "timeout");
    return of_kind(AccessibleFocus::Kind::failed);
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return of_kind(AccessibleFocus::Kind::failed);
  }
}

}  // namespace tavolet::platform::x11

// The focused control through libatspi: the application of the process on the accessibility bus, then the
// accessible in its tree whose state set holds "focused".
#include <atspi/atspi.h>

#include <mutex>
#include <string>

#include "platform/linux/x11/focus_accessibility.h"

namespace tavolet::platform::x11 {

namespace {

// Bounds on a walk through a large tree (a long document's paragraphs).
constexpr int kMaxDepth = 40;
constexpr int kMaxNodes = 4000;

bool has_focus(AtspiAccessible* accessible) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states) return false;
  const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  g_object_unref(states);
  return focused;
}

// Answers a new reference to the focused accessible under `node`, or null; `cut` is set when the walk met a
// bound or a failed call, so that "none found" cannot be told from "none there".
AtspiAccessible* find_focused(AtspiAccessible* node, int depth, int& visited, bool& cut) {
  if (++visited > kMaxNodes || depth > kMaxDepth) {
    cut = true;
    return nullptr;
  }
  if (has_focus(node)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_error_free(error);
    cut = true;
    return nullptr;
  }
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = find_focused(child, depth + 1, visited, cut);
    g_object_unref(child);
    if (found) return found;
    if (cut) return nullptr;
  }
  return nullptr;
}

std::vector<std::int32_t> stable_id(AtspiAccessible* accessible) {
  std::vector<std::int32_t> id;
  const AtspiObject& object = accessible->parent;
  if (object.app && object.app->bus_name)
    for (const char* p = object.app->bus_name; *p; ++p) id.push_back(static_cast<unsigned char>(*p));
  id.push_back(0);
  if (object.path)
    for (const char* p = object.path; *p; ++p) id.push_back(static_cast<unsigned char>(*p));
  return id;
}

std::mutex& bus_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

AccessibleFocus focused_accessible(std::uint32_t process_id) {
  // libatspi keeps process-wide caches: one caller at a time.
  std::lock_guard lock(bus_mutex());
  static const bool ready = [] {
    const int status = atspi_init();
    // A missing bus must not stall a dictation start.
    atspi_set_timeout(800, 2000);
    return status == 0 || status == 1;
  }();
  AccessibleFocus answer;
  if (!ready) return answer;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return answer;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  if (error) g_error_free(error);
  for (gint i = 0; i < apps && answer.kind == AccessibleFocus::Kind::not_on_bus; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == process_id) {
      // From here the process is on the bus: without a focused control found, the control is unknown, and
      // the window cannot stand in for it (it could be a password field).
      answer.kind = AccessibleFocus::Kind::unknown;
      int visited = 0;
      bool cut = false;
      if (AtspiAccessible* focused = find_focused(app, 0, visited, cut)) {
        GError* role_error = nullptr;
        const auto role = atspi_accessible_get_role(focused, &role_error);
        if (role_error) {
          g_error_free(role_error);
        } else {
          answer.kind = AccessibleFocus::Kind::focused;
          answer.control.process_id = atspi_accessible_get_process_id(focused, nullptr);
          answer.control.is_password = role == ATSPI_ROLE_PASSWORD_TEXT;
          answer.control.id = stable_id(focused);
        }
        g_object_unref(focused);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return answer;
}

}  // namespace tavolet::platform::x11

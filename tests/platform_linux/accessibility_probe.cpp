// Finds a control of the program under test on the session's accessibility bus, in a process of its own so
// that every look starts a fresh client: `press ROLE NAME` presses the first node of that role with that
// name, `has ROLE NAME` and `contains ROLE TEXT` only look for one, and `shows ROLE TEXT` for one whose name
// or text (a paragraph's words, a field's content) holds TEXT. Exit 0 when found (and pressed), 1 when not,
// 2 when the bus cannot be reached. ROLE is an AT-SPI role name ("push button", "label"), or "*" for any.
#include <atspi/atspi.h>

#include <cstring>
#include <string>

namespace {

// The words a node shows through its text interface, or nothing.
std::string text_of(AtspiAccessible* node) {
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (!text) return {};
  gchar* words = atspi_text_get_text(text, 0, -1, nullptr);
  std::string out = words ? words : "";
  g_free(words);
  g_object_unref(text);
  return out;
}

enum class Match { kName, kNamePart, kShown };

AtspiAccessible* search(AtspiAccessible* node, const std::string& role, const std::string& name, Match match,
                        int depth) {
  if (depth > 60) return nullptr;
  gchar* role_name = atspi_accessible_get_role_name(node, nullptr);
  const bool role_matches = role == "*" || (role_name && role == role_name);
  g_free(role_name);
  if (role_matches) {
    gchar* text = atspi_accessible_get_name(node, nullptr);
    const std::string here = text ? text : "";
    g_free(text);
    const bool found =
        match == Match::kName
            ? here == name
            : here.find(name) != std::string::npos ||
                  (match == Match::kShown && text_of(node).find(name) != std::string::npos);
    if (found) return g_object_ref(node);
  }
  const int children = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = search(child, role, name, match, depth + 1);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string verb = argv[1], role = argv[2], name = argv[3];
  if (atspi_init() != 0) return 2;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    gchar* app_name = atspi_accessible_get_name(app, nullptr);
    const bool ours = app_name && std::strstr(app_name, "tavolet") != nullptr;
    g_free(app_name);
    const Match match = verb == "shows" ? Match::kShown : verb == "contains" ? Match::kNamePart : Match::kName;
    if (ours) found = search(app, role, name, match, 0);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  bool done = found != nullptr;
  if (found && verb == "press") {
    AtspiAction* action = atspi_accessible_get_action_iface(found);
    done = action && atspi_action_do_action(action, 0, nullptr);
    if (action) g_object_unref(action);
  }
  if (found) g_object_unref(found);
  return done ? 0 : 1;
}

// The AT-SPI client behind AccessibilityDriver (support/accessibility_driver.h): a program of its own, since
// libatspi connects once per process to the accessibility bus of the first session bus it sees and cannot
// start again, while one test program runs many tests, each with its own X session and session bus.
//
// It reads one command a line on stdin and answers on stdout, every answer ending with a line "end":
//   tree PID [WINDOW...]    the nodes of the applications of process PID, depth first, one line each:
//                           "node", path, role, name, description, x, y, width, height, states, text, value
//                           (tab-separated; tabs, newlines and backslashes in texts escaped as \t \n \\);
//                           with WINDOW paths, the applications and windows, then only those windows' nodes
//   windows PID             the applications and their windows alone
//   scroll PID PATH         asks the node's component to scroll it into view
//   act PID PATH            does the node's first action (a button's press, a tab's switch)
//   focus PID PATH          gives the node the keyboard focus
//   text PID PATH           the node's whole text, or the lines of the nodes inside a box without one
//   attributes PID PATH     the node's object attributes, "attributes" then key=value fields
// A failure answers "error REASON" before "end". A PATH is the child indices from the application down
// ("0.3.1"); it names a node of the tree as the last "tree" read it.
#include <atspi/atspi.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// The states a test waits for, by the words it uses.
std::string states_of(AtspiAccessible* node) {
  std::string out;
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  if (!set) return out;
  const std::pair<AtspiStateType, const char*> named[] = {
      {ATSPI_STATE_SHOWING, "showing"},   {ATSPI_STATE_VISIBLE, "visible"},   {ATSPI_STATE_FOCUSED, "focused"},
      {ATSPI_STATE_CHECKED, "checked"},   {ATSPI_STATE_PRESSED, "pressed"},   {ATSPI_STATE_SELECTED, "selected"},
      {ATSPI_STATE_ENABLED, "enabled"},   {ATSPI_STATE_SENSITIVE, "sensitive"}, {ATSPI_STATE_EDITABLE, "editable"},
      {ATSPI_STATE_EXPANDED, "expanded"}, {ATSPI_STATE_FOCUSABLE, "focusable"}, {ATSPI_STATE_ACTIVE, "active"}};
  for (const auto& [state, word] : named)
    if (atspi_state_set_contains(set, state)) out += (out.empty() ? "" : ",") + std::string(word);
  g_object_unref(set);
  return out;
}

// An editable field's text or a slider's value, which tests read instead of a screenshot; other nodes'
// texts are their names already, and reading every paragraph of a page would slow each look.
void text_and_value(AtspiAccessible* node, const std::string& states, std::string& text, std::string& value) {
  GError* error = nullptr;
  if (states.find("editable") != std::string::npos) {
    if (AtspiText* iface = atspi_accessible_get_text_iface(node)) {
      text = take(atspi_text_get_text(iface, 0, 4096, &error));
      g_clear_error(&error);
      g_object_unref(iface);
    }
  }
  if (AtspiValue* iface = atspi_accessible_get_value_iface(node)) {
    std::ostringstream out;
    out << atspi_value_get_current_value(iface, &error);
    if (!error) value = out.str();
    g_clear_error(&error);
    g_object_unref(iface);
  }
}

// Calls `visit` with each child of `node` and its index, dropping the child's reference afterwards.
template <typename Visit>
void each_child(AtspiAccessible* node, Visit&& visit) {
  GError* error = nullptr;
  const gint children = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    visit(child, i);
    g_object_unref(child);
  }
}

void walk(AtspiAccessible* node, const std::string& path, int depth, std::size_t& count, int last_depth = 80) {
  if (count >= 30000 || depth > last_depth) return;
  ++count;
  GError* error = nullptr;
  const std::string role = take(atspi_accessible_get_role_name(node, &error));
  g_clear_error(&error);
  const std::string name = take(atspi_accessible_get_name(node, &error));
  g_clear_error(&error);
  const std::string description = take(atspi_accessible_get_description(node, &error));
  g_clear_error(&error);
  int x = 0, y = 0, width = 0, height = 0;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      x = rect->x, y = rect->y, width = rect->width, height = rect->height;
      g_free(rect);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }
  const std::string states = states_of(node);
  std::string text, value;
  text_and_value(node, states, text, value);
  std::cout << "node\t" << path << '\t' << escaped(role) << '\t' << escaped(name) << '\t' << escaped(description)
            << '\t' << x << '\t' << y << '\t' << width << '\t' << height << '\t' << states << '\t' << escaped(text)
            << '\t' << escaped(value) << '\n';
  if (depth == last_depth) return;
  each_child(node, [&](AtspiAccessible* child, gint i) {
    walk(child, path.empty() ? std::to_string(i) : path + "." + std::to_string(i), depth + 1, count, last_depth);
  });
}

// The applications of process `pid` on the desktop, each with a reference the caller drops.
std::vector<AtspiAccessible*> applications(pid_t pid) {
  std::vector<AtspiAccessible*> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  // Applications come and go as the program opens its web views: the desktop's list is read anew.
  atspi_accessible_clear_cache(desktop);
  each_child(desktop, [&](AtspiAccessible* app, gint) {
    GError* error = nullptr;
    const guint owner = atspi_accessible_get_process_id(app, &error);
    g_clear_error(&error);
    if (static_cast<pid_t>(owner) == pid) out.push_back(static_cast<AtspiAccessible*>(g_object_ref(app)));
  });
  g_object_unref(desktop);
  return out;
}

// The node at `path` below the application of `pid` it starts in (its first index is the application's
// own, among the process's applications), with a reference the caller drops; null when the tree changed.
AtspiAccessible* node_at(pid_t pid, const std::string& path) {
  auto apps = applications(pid);
  std::vector<int> steps;
  std::stringstream in(path);
  for (std::string step; std::getline(in, step, '.');) steps.push_back(std::stoi(step));
  AtspiAccessible* node = nullptr;
  if (!steps.empty() && steps[0] >= 0 && static_cast<std::size_t>(steps[0]) < apps.size())
    node = g_object_ref(apps[static_cast<std::size_t>(steps[0])]);
  for (auto* app : apps) g_object_unref(app);
  for (std::size_t i = 1; node && i < steps.size(); ++i) {
    GError* error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, steps[i], &error);
    g_clear_error(&error);
    g_object_unref(node);
    node = child;
  }
  return node;
}

// A node's text as a screen reader reads it: its own text, or for a box without one (a live region, an
// alert) the texts of the lines inside it, one a line; nothing when no node below offers a text.
std::optional<std::string> subtree_text(AtspiAccessible* node) {
  GError* error = nullptr;
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    const gint length = atspi_text_get_character_count(text, &error);
    g_clear_error(&error);
    std::string read = take(atspi_text_get_text(text, 0, length, &error));
    g_clear_error(&error);
    g_object_unref(text);
    // An inline child object stands in its parent's text as U+FFFC.
    for (std::size_t at; (at = read.find("\xEF\xBF\xBC")) != std::string::npos;) read.erase(at, 3);
    return read;
  }
  std::optional<std::string> out;
  each_child(node, [&](AtspiAccessible* child, gint) {
    if (auto line = subtree_text(child)) out = out ? *out + "\n" + *line : *line;
  });
  return out;
}

// The whole tree (to `last_depth`), or with `windows` the applications, their windows and, below the
// windows of those paths only, their nodes: a look for one window's control reads no other window's page.
void tree(pid_t pid, const std::vector<std::string>& windows, int last_depth) {
  auto apps = applications(pid);
  std::size_t count = 0;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // AT-SPI keeps its own copy of names, states and children, which goes stale as the page changes and
    // which no event refreshes here (nothing runs GLib's loop): every look reads the tree anew.
    atspi_accessible_clear_cache(apps[i]);
    if (windows.empty()) {
      walk(apps[i], std::to_string(i), 0, count, last_depth);
    } else {
      walk(apps[i], std::to_string(i), 0, count, 0);
      GError* error = nullptr;
      const gint children = atspi_accessible_get_child_count(apps[i], &error);
      g_clear_error(&error);
      for (gint w = 0; w < children; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(apps[i], w, &error);
        g_clear_error(&error);
        if (!window) continue;
        const std::string path = std::to_string(i) + "." + std::to_string(w);
        const bool whole = std::find(windows.begin(), windows.end(), path) != windows.end();
        walk(window, path, 1, count, whole ? last_depth : 1);
        g_object_unref(window);
      }
    }
    g_object_unref(apps[i]);
  }
}

std::string run_on(pid_t pid, const std::string& verb, const std::string& path) {
  AtspiAccessible* node = node_at(pid, path);
  if (!node) return "error no node at " + path;
  GError* error = nullptr;
  std::string answer = "error " + verb + " is not offered by the node";
  if (verb == "scroll" || verb == "focus") {
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
      const gboolean done = verb == "scroll" ? atspi_component_scroll_to(component, ATSPI_SCROLL_ANYWHERE, &error)
                                             : atspi_component_grab_focus(component, &error);
      answer = done ? "ok" : "error " + verb + " failed" + (error ? std::string(": ") + error->message : "");
      g_object_unref(component);
    }
  } else if (verb == "act") {
    if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
      const gboolean done = atspi_action_do_action(action, 0, &error);
      answer = done ? "ok" : "error the action failed" + (error ? std::string(": ") + error->message : "");
      g_object_unref(action);
    }
  } else if (verb == "text") {
    if (const auto read = subtree_text(node)) answer = "text\t" + escaped(*read);
  } else if (verb == "attributes") {
    answer = "attributes";
    if (GHashTable* attributes = atspi_accessible_get_attributes(node, &error)) {
      GHashTableIter it;
      gpointer key = nullptr, value = nullptr;
      g_hash_table_iter_init(&it, attributes);
      while (g_hash_table_iter_next(&it, &key, &value))
        answer += "\t" + escaped(static_cast<const char*>(key)) + "=" + escaped(static_cast<const char*>(value));
      g_hash_table_unref(attributes);
    }
  } else {
    answer = "error unknown command " + verb;
  }
  g_clear_error(&error);
  g_object_unref(node);
  return answer;
}

}  // namespace

int main() {
  if (const int started = atspi_init(); started != 0 && started != 1) {
    std::cout << "error the accessibility bus cannot be reached\nend" << std::endl;
    return 2;
  }
  // A web process busy with its page answers late; no read waits longer than this, so that the test's
  // own bound decides.
  atspi_set_timeout(5000, 5000);
  std::cout << "ready\nend" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, path;
    long pid = 0;
    in >> verb >> pid;
    if (verb == "tree" || verb == "windows") {
      std::vector<std::string> windows;
      for (std::string window; in >> window;) windows.push_back(window);
      tree(static_cast<pid_t>(pid), windows, verb == "windows" ? 1 : 80);
    } else if (in >> path)
      std::cout << run_on(static_cast<pid_t>(pid), verb, path) << '\n';
    std::cout << "end" << std::endl;
  }
  return 0;
}

#include "support/accessibility_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "support/x_harness.h"

extern char** environ;

namespace tavolet::test_support::x {
namespace {

using Clock = std::chrono::steady_clock;

// A look at a page of a few hundred controls takes the agent a few hundred milliseconds; a wait looks
// again at once after a short breath, so that a state is seen soon after the page reaches it.
constexpr auto kLookInterval = std::chrono::milliseconds(100);
// How long a control stands at one place before a click goes there.
constexpr auto kSteady = std::chrono::milliseconds(300);
// One answer of the agent: a web process busy with its page answers each read within AT-SPI's timeout,
// and a tree has thousands of reads.
constexpr auto kAnswerBound = std::chrono::seconds(60);

std::string unescaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

Rect intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

bool empty(const Rect& r) { return r.width <= 0 || r.height <= 0; }

std::string window_prefix(const std::string& path) {
  // The application's index, then the window's among its children.
  const auto first = path.find('.');
  if (first == std::string::npos) return path;
  const auto second = path.find('.', first + 1);
  return second == std::string::npos ? path : path.substr(0, second);
}

}  // namespace

bool Control::has(std::string_view state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

Point Control::centre() const {
  const Rect& r = empty(visible) ? extents : visible;
  return {r.x + r.width / 2, r.y + r.height / 2};
}

bool ControlQuery::matches(const Control& control) const {
  if (!role.empty() && control.role != role) return false;
  if (!window.empty() && control.window != window) return false;
  if (description && control.description != *description) return false;
  return name_contains ? control.name.find(name) != std::string::npos : control.name == name;
}

std::string ControlQuery::describe() const {
  std::string out = (role.empty() ? "any role" : role) + " named " + (name_contains ? "with '" : "'") + name + "'";
  if (description) out += " described '" + *description + "'";
  if (!window.empty()) out += " in window " + window;
  return out;
}

std::map<std::string, std::string> AccessibilityDriver::program_environment(const XSession& session) {
  auto environment = session.environment();
  unwind_accessibility_leaks(environment);
  return environment;
}

std::unique_ptr<AccessibilityDriver> AccessibilityDriver::start(const XSession& session, pid_t program,
                                                                std::string* error) {
  auto environment = session.environment();
  if (!environment.contains("DBUS_SESSION_BUS_ADDRESS")) {
    if (error) *error = "the session runs without the accessibility bus";
    return nullptr;
  }
  // libatspi keeps a few bytes of each name it reads until its exit: the agent is a tool of the test, and
  // what it keeps is not the program's.
  environment["ASAN_OPTIONS"] += ":detect_leaks=0";
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  const std::string log = (session.root() / "accessibility-agent.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string path = TAVOLET_ACCESSIBILITY_AGENT_PATH;
  char* argv[] = {path.data(), nullptr};
  pid_t agent = 0;
  const int spawned = posix_spawn(&agent, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (error) *error = "cannot start " + path;
    return nullptr;
  }
  std::unique_ptr<AccessibilityDriver> driver(new AccessibilityDriver(session, agent, in[1], out[0], program));
  if (!driver->input_.ok()) {
    if (error) *error = "cannot open the display for XTest";
    return nullptr;
  }
  std::vector<std::string> answer;
  std::string why;
  // The agent greets once it is on the bus.
  if (!driver->ask("", answer, &why) || answer.empty() || answer.front() != "ready") {
    if (error) *error = "the accessibility agent did not start: " + why;
    return nullptr;
  }
  return driver;
}

AccessibilityDriver::AccessibilityDriver(const XSession& session, pid_t agent, int to_agent, int from_agent,
                                         pid_t program)
    : session_(session),
      agent_(agent),
      to_agent_(to_agent),
      from_agent_(from_agent),
      program_(program),
      input_(session.display()) {}

AccessibilityDriver::~AccessibilityDriver() {
  ::close(to_agent_);  // the agent ends at the end of its input
  ::close(from_agent_);
  int status = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(agent_, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void AccessibilityDriver::follow(pid_t program) {
  program_ = program;
  last_look_.clear();
}

bool AccessibilityDriver::ask(const std::string& command, std::vector<std::string>& answer, std::string* error) {
  answer.clear();
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (::write(to_agent_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      if (error) *error = "the agent is gone";
      return false;
    }
  }
  const auto until = Clock::now() + kAnswerBound;
  for (;;) {
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (line == "end") return true;
      answer.push_back(std::move(line));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd wait{from_agent_, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) {
      if (error) *error = "the agent did not answer '" + command + "'";
      return false;
    }
    char buffer[65536];
    const ssize_t got = ::read(from_agent_, buffer, sizeof buffer);
    if (got <= 0) {
      if (error) *error = "the agent ended (its log: " + (session_.root() / "accessibility-agent.log").string() + ")";
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::vector<Control> AccessibilityDriver::read(const std::string& command) {
  std::vector<std::string> answer;
  std::vector<Control> out;
  if (!ask(command, answer, &problem_)) {
    last_look_.clear();
    return out;
  }
  problem_.clear();
  for (const auto& line : answer) {
    auto f = fields(line);
    if (f.size() < 12 || f[0] != "node") continue;
    Control c;
    c.path = f[1];
    c.depth = static_cast<int>(std::count(c.path.begin(), c.path.end(), '.'));
    c.role = unescaped(f[2]);
    c.name = unescaped(f[3]);
    c.description = unescaped(f[4]);
    c.extents = {std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), std::atoi(f[8].c_str())};
    std::istringstream states(f[9]);
    for (std::string s; std::getline(states, s, ',');) c.states.push_back(s);
    c.text = unescaped(f[10]);
    c.value = unescaped(f[11]);
    out.push_back(std::move(c));
  }
  place_windows(out);
  last_look_ = out;
  return out;
}

std::vector<Control> AccessibilityDriver::controls(const std::string& window) {
  const std::string pid = std::to_string(program_);
  if (window.empty()) return read("tree " + pid);
  // The windows first, then the pages of those the look is for: every window's web process answers each
  // read, and one busy with its own page (an animating pet) need not be asked.
  std::string command = "tree " + pid;
  bool any = false;
  for (const auto& c : read("windows " + pid))
    if (c.depth == 1 && c.window == window) {
      command += " " + c.path;
      any = true;
    }
  return any ? read(command) : last_look_;
}

void AccessibilityDriver::place_windows(std::vector<Control>& controls) {
  // AT-SPI gives GTK's logical pixels: find the scale at which the program's top-level windows stand where
  // the X server has them, and name each by its X window's role.
  const auto windows = session_.windows(false);
  auto x_window_of = [&](const Control& frame, int scale) -> const XWindowInfo* {
    const Rect& e = frame.extents;
    // A window that is being mapped (a pin as it comes) may give INT_MIN for its place: no place yet, and
    // scaling or subtracting it would overflow.
    constexpr long long kFar = 1 << 20;
    if (std::abs(static_cast<long long>(e.x)) > kFar || std::abs(static_cast<long long>(e.y)) > kFar ||
        std::abs(static_cast<long long>(e.width)) > kFar || std::abs(static_cast<long long>(e.height)) > kFar)
      return nullptr;
    const Rect scaled{e.x * scale, e.y * scale, e.width * scale, e.height * scale};
    for (const auto& w : windows)
      if (w.viewable && std::abs(w.x - scaled.x) <= scale && std::abs(w.y - scaled.y) <= scale &&
          std::abs(w.width - scaled.width) <= scale && std::abs(w.height - scaled.height) <= scale)
        return &w;
    // A window the window manager decorates: AT-SPI gives its frame's box, with the title bar and borders
    // around the client window X knows, which carries the same title.
    constexpr int kDecoration = 64;
    for (const auto& w : windows)
      if (w.viewable && w.title == frame.name && w.x >= scaled.x && w.y >= scaled.y &&
          w.x + w.width <= scaled.x + scaled.width && w.y + w.height <= scaled.y + scaled.height &&
          scaled.width - w.width <= kDecoration && scaled.height - w.height <= kDecoration)
        return &w;
    // A window that has just moved (a drag of its header): GTK may still give its old place, but not its
    // size.
    for (const auto& w : windows)
      if (w.viewable && w.title == frame.name && std::abs(w.width - scaled.width) <= scale &&
          std::abs(w.height - scaled.height) <= scale)
        return &w;
    return nullptr;
  };
  // The scale at which most windows fit. GTK's helper windows of a drag (1x1 at -99,-99) are left out: at
  // scale 2 they stand within a pixel of the window manager's own 1x1 window at -100,-100, and would
  // "fit" at scale 1, and every window after them would be misplaced.
  int best = 0;
  for (int candidate : {1, 2, 3}) {
    const auto fits = std::count_if(controls.begin(), controls.end(), [&](const Control& c) {
      return c.depth == 1 && c.extents.width > 2 && c.extents.height > 2 && x_window_of(c, candidate);
    });
    if (fits > best) {
      best = static_cast<int>(fits);
      scale_ = candidate;
    }
  }
  std::map<std::string, std::string> window_names;
  for (const auto& c : controls) {
    if (c.depth != 1) continue;
    const XWindowInfo* w = empty(c.extents) ? nullptr : x_window_of(c, scale_);
    window_names[c.path] = w ? (w->role.empty() ? w->title : w->role) : c.name;
  }
  // The boxes that enclose the node being read, from its window down: what lies outside one is scrolled
  // away or clipped.
  std::vector<Rect> clips;
  for (auto& c : controls) {
    c.extents = {c.extents.x * scale_, c.extents.y * scale_, c.extents.width * scale_, c.extents.height * scale_};
    if (c.depth >= 1) c.window = window_names[window_prefix(c.path)];
    clips.resize(static_cast<std::size_t>(c.depth));
    Rect visible = c.extents;
    for (const auto& clip : clips)
      if (!empty(clip)) visible = intersect(visible, clip);
    c.visible = empty(c.extents) ? Rect{} : visible;
    clips.push_back(c.depth >= 1 ? c.extents : Rect{});
  }
}

std::optional<Control> AccessibilityDriver::find(const ControlQuery& query) {
  for (auto& c : controls(query.window))
    if (query.matches(c) && !empty(c.extents)) return c;
  return std::nullopt;
}

std::string AccessibilityDriver::describe(const std::vector<Control>& controls) {
  std::ostringstream out;
  std::size_t shown = 0;
  for (const auto& c : controls) {
    if (c.depth == 1) {
      const auto& e = c.extents;
      out << "  window " << c.window << " at " << e.x << "," << e.y << " " << e.width << "x" << e.height
          << (c.has("showing") ? "" : " (not showing)") << "\n";
      continue;
    }
    if (c.name.empty() || c.depth < 2) continue;
    if (++shown > 400) {
      out << "  ...\n";
      break;
    }
    out << "  " << c.window << " | " << c.role << " | " << c.name << "\n";
  }
  // The windows a look saw say why a control of one of them was not found (a window named otherwise).
  return shown ? out.str() : out.str() + "  (no named control in the windows read)\n";
}

std::vector<std::string> AccessibilityDriver::unnamed_controls(const std::vector<Control>& controls) {
  static const std::vector<std::string> operated{
      "push button", "toggle button", "check box",   "radio button",    "entry",           "password text",
      "combo box",   "link",          "slider",      "spin button",     "page tab",        "menu item",
      "check menu item", "radio menu item"};
  std::vector<std::string> out;
  std::vector<std::string> ancestors;  // "role 'name'" (or the role alone) of each enclosing node, by depth
  for (const auto& c : controls) {
    ancestors.resize(static_cast<std::size_t>(c.depth));
    const bool drawn = !empty(c.extents) || c.has("showing");
    if (drawn && c.name.empty() && std::find(operated.begin(), operated.end(), c.role) != operated.end()) {
      std::string path;
      // The application and its window add nothing the window's column does not say, nor GTK's fillers.
      for (std::size_t i = 2; i < ancestors.size(); ++i)
        if (ancestors[i] != "filler") path += ancestors[i] + " > ";
      out.push_back(c.window + " | " + c.role + " | " + path + c.role + " #" + c.path);
    }
    ancestors.push_back(c.name.empty() ? c.role : c.role + " '" + c.name + "'");
  }
  return out;
}

::testing::AssertionResult AccessibilityDriver::missing(const ControlQuery& query, const std::string& what) {
  if (!problem_.empty())
    return ::testing::AssertionFailure() << "no " << query.describe() << " " << what << ": " << problem_;
  return ::testing::AssertionFailure() << "no " << query.describe() << " " << what
                                       << "; the program showed:\n"
                                       << describe(last_look_);
}

::testing::AssertionResult AccessibilityDriver::wait_until(const ControlQuery& query, const std::string& state,
                                                           const std::function<bool(const Control&)>& reached,
                                                           Control* found, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  std::optional<Control> last;
  for (;;) {
    for (auto& c : controls(query.window)) {
      if (!query.matches(c) || empty(c.extents)) continue;
      last = c;
      if (reached(c)) {
        if (found) *found = c;
        return ::testing::AssertionSuccess();
      }
    }
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(kLookInterval);
  }
  if (!last) return missing(query, "within " + std::to_string(bound.count()) + " ms (waiting for " + state + ")");
  std::ostringstream states;
  for (const auto& s : last->states) states << s << ' ';
  return ::testing::AssertionFailure() << query.describe() << " did not become " << state << " within "
                                       << bound.count() << " ms; last seen with name '" << last->name
                                       << "', text '" << last->text << "', value '" << last->value
                                       << "', states " << states.str();
}

::testing::AssertionResult AccessibilityDriver::wait_for(const ControlQuery& query, Control* found,
                                                         std::chrono::milliseconds bound) {
  return wait_until(query, "shown", [](const Control&) { return true; }, found, bound);
}

::testing::AssertionResult AccessibilityDriver::wait_for_text(const ControlQuery& query, const std::string& words,
                                                              std::string* text, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  std::vector<std::string> seen;
  for (;;) {
    seen.clear();
    // Each text is read right after the look that named its node: a later look may renumber the tree.
    for (const auto& c : controls(query.window)) {
      if (!query.matches(c) || empty(c.extents)) continue;
      std::string read;
      if (!act("text", c, &read)) continue;
      if (read.find(words) != std::string::npos) {
        if (text) *text = read;
        return ::testing::AssertionSuccess();
      }
      seen.push_back(read);
    }
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(kLookInterval);
  }
  if (seen.empty()) return missing(query, "within " + std::to_string(bound.count()) + " ms (waiting for '" + words + "')");
  std::ostringstream texts;
  for (const auto& t : seen) texts << "\n  '" << t << "'";
  return ::testing::AssertionFailure() << "no " << query.describe() << " held '" << words << "' within "
                                       << bound.count() << " ms; their texts at the last look:" << texts.str();
}

::testing::AssertionResult AccessibilityDriver::wait_gone(const ControlQuery& query,
                                                          std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    const auto look = controls(query.window);
    const bool present = std::any_of(look.begin(), look.end(), [&](const Control& c) { return query.matches(c); });
    if (!present) return ::testing::AssertionSuccess();
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(kLookInterval);
  }
  return ::testing::AssertionFailure() << query.describe() << " is still there after " << bound.count() << " ms";
}

::testing::AssertionResult AccessibilityDriver::wait_until_still(const std::string& window,
                                                                 std::chrono::milliseconds quiet,
                                                                 std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  const auto stand = [&] {
    std::string out;
    for (const auto& c : controls(window))
      if (c.window == window)
        out += c.path + '\t' + c.role + '\t' + c.name + '\t' + std::to_string(c.extents.x) + ',' +
               std::to_string(c.extents.y) + ',' + std::to_string(c.extents.width) + ',' +
               std::to_string(c.extents.height) + '\n';
    return out;
  };
  std::string last = stand();
  for (auto since = Clock::now(); Clock::now() - since < quiet || last.empty();) {
    if (Clock::now() > until)
      return ::testing::AssertionFailure() << "the controls of " << window << " kept changing for " << bound.count()
                                           << " ms";
    std::this_thread::sleep_for(kLookInterval);
    auto now = stand();
    if (now != last) since = Clock::now();
    last = std::move(now);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AccessibilityDriver::act(const std::string& verb, const Control& control,
                                                    std::string* text) {
  std::vector<std::string> answer;
  std::string error;
  if (!ask(verb + " " + std::to_string(program_) + " " + control.path, answer, &error))
    return ::testing::AssertionFailure() << error;
  if (answer.empty() || answer.front().rfind("error", 0) == 0)
    return ::testing::AssertionFailure() << verb << " on " << control.role << " '" << control.name
                                         << "': " << (answer.empty() ? "no answer" : answer.front());
  if (text && answer.front().rfind("text\t", 0) == 0) *text = unescaped(answer.front().substr(5));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AccessibilityDriver::scroll_into_view(const ControlQuery& query, Control* shown,
                                                                 std::chrono::milliseconds bound) {
  // In view: as much of it is visible as its enclosing boxes can show (a row taller than its list shows
  // the list's height).
  auto in_view = [](const Control& c) {
    return !empty(c.visible) && (c.visible == c.extents || c.visible.height >= 24);
  };
  Control control;
  if (auto found = wait_for(query, &control, bound); !found) return found;
  if (in_view(control)) {
    if (shown) *shown = control;
    return ::testing::AssertionSuccess();
  }
  const auto until = Clock::now() + bound;
  bool asked = false;
  for (;;) {
    // The page's own scrolling first; where the node offers none, the wheel over its window, towards it.
    if (!asked) asked = static_cast<bool>(act("scroll", control));
    if (!asked) {
      const Rect& area = control.visible;
      const auto window = std::find_if(last_look_.begin(), last_look_.end(), [&](const Control& c) {
        return c.depth == 1 && c.window == control.window;
      });
      const Rect box = window != last_look_.end() ? window->extents : area;
      input_.move({box.x + box.width / 2, box.y + box.height / 2});
      const int button = control.extents.y > box.y + box.height / 2 ? 5 : 4;
      for (int i = 0; i < 3; ++i) {
        input_.button(button, true);
        input_.button(button, false);
      }
    }
    std::this_thread::sleep_for(kLookInterval);
    std::optional<Control> now;
    for (auto& c : controls(query.window))
      if (query.matches(c) && !empty(c.extents)) {
        now = c;
        break;
      }
    if (now) control = *now;
    if (now && in_view(*now)) {
      if (shown) *shown = *now;
      return ::testing::AssertionSuccess();
    }
    if (Clock::now() > until) break;
    // A scroll asked of a page that was still laying out may have landed short: ask again.
    asked = false;
  }
  return ::testing::AssertionFailure() << query.describe() << " did not come into view within " << bound.count()
                                       << " ms; it stands at " << control.extents.x << "," << control.extents.y
                                       << " " << control.extents.width << "x" << control.extents.height;
}

::testing::AssertionResult AccessibilityDriver::scroll_both_into_view(const ControlQuery& first,
                                                                      const ControlQuery& second, Control* first_shown,
                                                                      Control* second_shown,
                                                                      std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  ::testing::AssertionResult last = ::testing::AssertionFailure();
  do {
    // Bringing one into view may take the other out of it: each in turn, then both read from one look.
    if (!(last = scroll_into_view(first, nullptr, bound)) || !(last = scroll_into_view(second, nullptr, bound)))
      return last;
    std::optional<Control> a, b;
    for (auto& c : controls(first.window == second.window ? first.window : std::string())) {
      if (!a && first.matches(c) && !empty(c.extents)) a = c;
      if (!b && second.matches(c) && !empty(c.extents)) b = c;
    }
    if (a && b && a->visible == a->extents && b->visible == b->extents) {
      if (first_shown) *first_shown = *a;
      if (second_shown) *second_shown = *b;
      return ::testing::AssertionSuccess();
    }
    last = ::testing::AssertionFailure() << first.describe() << " and " << second.describe()
                                         << " do not fit in view together";
  } while (Clock::now() < until);
  return last;
}

::testing::AssertionResult AccessibilityDriver::click(const ControlQuery& query, std::chrono::milliseconds bound) {
  Control control;
  if (auto shown = scroll_into_view(query, &control, bound); !shown) return shown;
  // A page still laying out moves its controls between a look and the click (a panel that arrives above
  // pushes them down, and the click lands on what took their place): it goes where the control has stood
  // for a while.
  const auto until = Clock::now() + bound;
  for (auto since = Clock::now(); Clock::now() - since < kSteady;) {
    if (Clock::now() > until) return ::testing::AssertionFailure() << query.describe() << " kept moving";
    std::this_thread::sleep_for(kLookInterval);
    Control now;
    if (auto shown = scroll_into_view(query, &now, bound); !shown) return shown;
    if (now.extents != control.extents || now.visible != control.visible) since = Clock::now();
    control = now;
  }
  // A window manager still ending a move holds the pointer; a click before it lets go lands in its grab.
  if (!input_.wait_until_pointer_free(bound)) return ::testing::AssertionFailure() << "the pointer stays grabbed";
  input_.click(control.centre());
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AccessibilityDriver::type_into(const ControlQuery& query, std::string_view text,
                                                          std::chrono::milliseconds bound) {
  if (auto clicked = click(query, bound); !clicked) return clicked;
  // What the click put the caret into, before the keys: a key pressed before focus lands elsewhere.
  Control field;
  if (auto focused = wait_until(query, "focused", [](const Control& c) { return c.has("focused"); }, &field, bound);
      !focused)
    return focused;
  input_.chord({XK_Control_L, XK_a});
  input_.type(text);
  if (field.role == "password text" || !field.has("editable")) return ::testing::AssertionSuccess();
  const std::string wanted(text);
  return wait_until(query, "holding '" + wanted + "'", [&](const Control& c) { return c.text == wanted; }, nullptr,
                    bound);
}

::testing::AssertionResult AccessibilityDriver::press(const ControlQuery& query, std::chrono::milliseconds bound) {
  Control control;
  if (auto found = wait_for(query, &control, bound); !found) return found;
  return act("act", control);
}

::testing::AssertionResult AccessibilityDriver::read_text(const ControlQuery& query, std::string* text,
                                                          std::chrono::milliseconds bound) {
  Control control;
  if (auto found = wait_for(query, &control, bound); !found) return found;
  std::string read;
  auto done = act("text", control, &read);
  if (done && text) *text = read;
  return done;
}

::testing::AssertionResult AccessibilityDriver::read_text(const Control& control, std::string* text) {
  std::string read;
  auto done = act("text", control, &read);
  if (done && text) *text = read;
  return done;
}

std::map<std::string, std::string> AccessibilityDriver::attributes(const Control& control) {
  std::map<std::string, std::string> out;
  std::vector<std::string> answer;
  if (!ask("attributes " + std::to_string(program_) + " " + control.path, answer, &problem_) || answer.empty())
    return out;
  auto f = fields(answer.front());
  if (f.empty() || f[0] != "attributes") return out;
  for (std::size_t i = 1; i < f.size(); ++i)
    if (const auto equals = f[i].find('='); equals != std::string::npos)
      out[unescaped(f[i].substr(0, equals))] = unescaped(f[i].substr(equals + 1));
  return out;
}

::testing::AssertionResult AccessibilityDriver::drag(const ControlQuery& moved, const ControlQuery& onto,
                                                     const std::function<bool()>& dropped,
                                                     std::chrono::milliseconds bound) {
  Control from, to;
  if (auto both = scroll_both_into_view(moved, onto, &from, &to, bound); !both) return both;
  if (!input_.wait_until_pointer_free(bound)) return ::testing::AssertionFailure() << "the pointer stays grabbed";
  const Rect& r = from.visible;
  const Point grip{r.x + std::min(16 * scale_, r.width / 4), r.y + r.height / 2};
  const Point target = to.centre();
  auto where = [](Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); };
  if (!input_.begin_drag(grip, target, bound)) {
    input_.button(1, false);
    return ::testing::AssertionFailure() << "no drag began from " << moved.describe() << " pressed at "
                                         << where(grip);
  }
  input_.glide(target);
  // Released before the page has answered the pointer's place over the target, the drag would drop where
  // the page last saw it, or nowhere: the hand waits for the page's mark, trembling a pixel, as a person
  // waits for the row to show where it lands. The mark is the draggable row's (the node that says whether
  // it is grabbed), which is the target or holds it (a row's button).
  auto row_marked = [&] {
    Control row = to;
    for (;;) {
      auto attributes_now = attributes(row);
      if (attributes_now.contains("grabbed") || row.depth <= 2) return attributes_now["dropeffect"] == "move";
      row.path.erase(row.path.rfind('.'));
      --row.depth;
    }
  };
  const auto until = Clock::now() + bound;
  bool marked = false, odd = false;
  while (!(marked = row_marked()) && Clock::now() < until) {
    std::this_thread::sleep_for(kLookInterval);
    input_.move({target.x, target.y + ((odd = !odd) ? 1 : 0)});
  }
  input_.button(1, false);
  if (!marked)
    return ::testing::AssertionFailure() << onto.describe() << " at " << where(target)
                                         << " never showed itself as where the drop of " << moved.describe()
                                         << " lands";
  if (!poll_until(dropped, bound))
    return ::testing::AssertionFailure() << moved.describe() << " dropped on " << onto.describe() << " at "
                                         << where(target) << " changed nothing within " << bound.count() << " ms";
  return ::testing::AssertionSuccess();
}

}  // namespace tavolet::test_support::x

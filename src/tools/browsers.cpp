/*
 * Builds the list of web browsers and stores it in the detected_browser_apps table. Two sources
 * feed the list: desktop entries that claim both web schemes, and menu candidates whose program
 * has a known file name. Both pass through browser_candidate_from_path, which resolves, filters
 * and names a program, so a record has the same shape and id whichever source found it. The joined
 * list may hold one browser twice; save_detected_browsers drops repeats by id, and the record that
 * came first wins.
 */
#include "tools/browsers.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/digest.h"
#include "core/text.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/tool_state.h"
#include "platform/desktop_entries.h"

namespace tavolet::tools {
namespace {

using sv = std::string_view;

// Known browser programs by file name; the same browsers as on Windows, under their Linux program names.
constexpr std::array<std::pair<sv, sv>, 30> kKnownBrowsers{{
    {"zen", "Zen Browser"},
    {"zen-browser", "Zen Browser"},
    {"brave", "Brave"},
    {"brave-browser", "Brave"},
    {"brave-browser-stable", "Brave"},
    {"opera", "Opera"},
    {"google-chrome", "Google Chrome"},
    {"google-chrome-stable", "Google Chrome"},
    {"microsoft-edge", "Microsoft Edge"},
    {"microsoft-edge-stable", "Microsoft Edge"},
    {"floorp", "Floorp"},
    {"yandex-browser", "Yandex Browser"},
    {"yandex-browser-stable", "Yandex Browser"},
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox ESR"},
    {"vivaldi", "Vivaldi"},
    {"vivaldi-stable", "Vivaldi"},
    {"thorium-browser", "Thorium"},
    {"chromium", "Chromium"},
    {"chromium-browser", "Chromium"},
    {"waterfox", "Waterfox"},
    {"palemoon", "Pale Moon"},
    {"librewolf", "LibreWolf"},
    {"epiphany", "Web"},
    {"epiphany-browser", "Web"},
    {"falkon", "Falkon"},
    {"konqueror", "Konqueror"},
    {"midori", "Midori"},
    {"qqbrowser", "QQ浏览器"},
    {"360browser", "360安全浏览器"},
}};

// Openers and wrappers that name other programs, and the updater: never browsers themselves.
constexpr std::array<sv, 8> kNeverBrowsers{
    "xdg-open", "gio", "sensible-browser", "x-www-browser", "env", "flatpak", "snap", "update"};

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowered(sv text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}
// "/usr/bin/firefox" gives "firefox"; a text without a slash comes back whole, and one that ends
// in a slash gives an empty name. The result points into the argument.
sv file_name_of(sv path) {
  const auto slash = path.rfind('/');
  return slash == sv::npos ? path : path.substr(slash + 1);
}

// U+0000..U+001F, U+007F..U+009F.
bool has_control_character(sv text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // UTF-8 writes U+0080..U+009F as 0xC2 and a second byte 0x80..0x9F. Such a second byte also
    // occurs inside ordinary characters, so it counts only right after 0xC2: C2 85 is a control
    // character, C3 85 is a letter.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool has_both_schemes(const std::vector<std::string>& types) {
  const bool http = std::ranges::find(types, "x-scheme-handler/http") != types.end();
  const bool https = std::ranges::find(types, "x-scheme-handler/https") != types.end();
  return http && https;
}

}  // namespace

// The whole file name must match a table row: "/opt/Firefox" is found as "firefox", while
// "firefox-beta" gives nothing.
std::optional<sv> known_browser_name(sv executable_path) {
  const auto name = ascii_lowered(file_name_of(executable_path));
  for (const auto& [file, display] : kKnownBrowsers)
    if (name == file) return display;
  return std::nullopt;
}

bool is_excluded_browser_program(sv file_name) {
  const auto name = ascii_lowered(file_name);
  // These two are prefixes, so "setup-browser" is excluded as well. The names in the table below
  // must match in full: "env" is excluded, "envoy" is not.
  if (name.starts_with("unins") || name.starts_with("setup")) return true;
  return std::ranges::find(kNeverBrowsers, sv(name)) != kNeverBrowsers.end();
}

std::string browser_id_for_path(sv canonical_path) {
  // The display name plays no part, so a browser keeps its id when its desktop entry is renamed.
  return "browser:" + core::sha256_hex(core::to_lower(canonical_path));
}

std::optional<std::string> executable_from_command_line(sv command) {
  const auto trimmed = core::trim_white_space(command);
  // The limit counts bytes after trimming: 32768 still pass. An embedded line break or tab refuses
  // the whole command, arguments included.
  if (trimmed.empty() || trimmed.size() > 32768 || has_control_character(trimmed)) return std::nullopt;
  auto words = platform::split_exec_line(trimmed);
  if (!words || words->empty()) return std::nullopt;
  const std::string& program = words->front();
  // Looks at the program word alone, so a field code such as %u among the arguments does not
  // refuse the command.
  if (program.find('"') != std::string::npos || program.find('%') != std::string::npos) return std::nullopt;
  return program;
}

// Turns a name and a path into a record, or nothing when the program is unusable, excluded, or
// left without a name. The id and the stored path both come from the canonical path, so two links
// to one program give the same id.
std::optional<DetectedBrowser> browser_candidate_from_path(sv display_name, sv executable_path) {
  auto canonical = desktop_programs::validate_desktop_executable(executable_path);
  if (!canonical || !desktop_programs::is_windows_executable(*canonical)) return std::nullopt;
  const auto file = file_name_of(*canonical);
  if (!core::is_valid_utf8(file) || is_excluded_browser_program(file)) return std::nullopt;
  // A wrapper that an entry names stands for the browser it starts: its own name must not be excluded either.
  if (is_excluded_browser_program(file_name_of(executable_path))) return std::nullopt;
  std::string name(core::trim_white_space(display_name));
  // An unusable name is no reason to drop the browser at once: the table of known programs may
  // still supply one. The length is counted in characters, not bytes, so 80 Chinese characters
  // fit.
  if (name.empty() || name.starts_with('@') || has_control_character(name) ||
      core::scalar_count(name) > kMaxBrowserName) {
    // The canonical file may have a name the table lacks, for instance when "/usr/bin/firefox"
    // links to "start.sh"; the path as given then still yields "Firefox".
    auto known = known_browser_name(*canonical);
    if (!known) known = known_browser_name(executable_path);
    if (!known) return std::nullopt;
    name = std::string(*known);
  }
  return DetectedBrowser{browser_id_for_path(*canonical), std::move(name), *canonical};
}

core::Result<std::vector<DetectedBrowser>> enumerate_registered_browsers(
    std::optional<std::vector<std::filesystem::path>> roots, std::optional<sv> path_variable) {
  std::vector<platform::DesktopEntryRoot> folders;
  if (roots) {
    for (auto& folder : *roots) folders.push_back({folder, 5});
  } else {
    for (auto& root : platform::desktop_entry_roots())
      if (root.max_depth > 0) folders.push_back(root);  // the applications folders, not the desktop
  }
  // A given value replaces the environment's PATH entirely, even when it is empty; an unset PATH
  // becomes an empty search text.
  const std::string search =
      path_variable ? std::string(*path_variable) : platform::process_environment("PATH").value_or("");
  std::vector<DetectedBrowser> browsers;
  bool unlistable = false;
  std::size_t read = 0;
  // The counter rises before it is compared, so 1500 counted items go on and the 1501st ends the
  // walk. Reaching that bound is not an error: the browsers found so far are returned.
  platform::walk_desktop_entries(
      folders,
      {.counted = [&] { return ++read > 1500 ? platform::WalkStep::stop : platform::WalkStep::go_on; },
       .entry =
           [&](const platform::DesktopEntryFile& file) {
             auto entry = platform::read_desktop_entry(file.file, search);
             // An entry that cannot be used is skipped and the walk goes on, so one bad file does
             // not hide the browsers after it.
             if (!entry || !entry->application || entry->hidden || !has_both_schemes(entry->mime_types) ||
                 entry->program.empty())
               return platform::WalkStep::go_on;
             if (auto browser = browser_candidate_from_path(entry->name, entry->program))
               browsers.push_back(std::move(*browser));
             return platform::WalkStep::go_on;
           },
       .unlistable =
           [&](const std::filesystem::path&) {
             // Both callbacks can stop the walk; this flag is what tells a failed listing from the
             // reached bound.
             unlistable = true;
             return platform::WalkStep::stop;
           }});
  // A partial list is dropped here, because saving it would replace the stored browsers with
  // fewer.
  if (unlistable) return core::fail(std::string(kBrowserRegistryUnavailable));
  return browsers;
}

std::vector<DetectedBrowser> collect_browser_candidates(const std::vector<BrowserCandidateInput>& candidates,
                                                        const std::map<std::string, std::string>& targets) {
  std::vector<DetectedBrowser> browsers;
  for (const auto& candidate : candidates) {
    auto target = targets.find(candidate.id);
    // Menu candidates can be arbitrary programs and carry no scheme claim here, so the program's
    // file name must be in the table.
    if (target == targets.end() || !known_browser_name(target->second)) continue;
    if (auto browser = browser_candidate_from_path(candidate.name, target->second))
      browsers.push_back(std::move(*browser));
  }
  return browsers;
}

core::Result<std::vector<DetectedBrowser>> detect_browsers(
    const std::vector<BrowserCandidateInput>& candidates, const std::map<std::string, std::string>& targets,
    std::optional<std::vector<std::filesystem::path>> roots, std::optional<sv> path_variable) {
  auto browsers = TRY(enumerate_registered_browsers(std::move(roots), path_variable));
  auto from_menu = collect_browser_candidates(candidates, targets);
  // Appending keeps the registered browsers in front, which gives their names precedence when the
  // same id is saved.
  browsers.insert(browsers.end(), std::make_move_iterator(from_menu.begin()),
                  std::make_move_iterator(from_menu.end()));
  return browsers;
}

core::Status save_detected_browsers(SQLite::Database& db, const std::vector<DetectedBrowser>& browsers) {
  std::vector<const DetectedBrowser*> kept;
  // The ids and the pointers in `kept` refer into the caller's list, which must stay unchanged
  // until the rows are written.
  std::set<sv> ids;
  for (const auto& browser : browsers) {
    // The bound counts kept records, not those looked at: 130 records with 2 repeats still save
    // 128.
    if (kept.size() >= kMaxSavedBrowsers) break;
    if (ids.insert(browser.id).second) kept.push_back(&browser);
  }
  std::vector<std::pair<std::string, const DetectedBrowser*>> sorted;
  // Sorting comes after the cut, so an overlong list loses the records detected last, not those
  // last in the alphabet.
  for (const auto* browser : kept) sorted.emplace_back(core::to_lower(browser->name), browser);
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Ids are distinct by now, so this settles the order of browsers with equal names completely.
    return a.second->id < b.second->id;
  });
  try {
    // Deleting and inserting form one transaction: if a statement throws, the destructor rolls
    // back and the earlier rows remain. An empty list is valid and leaves the table empty.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::DEFERRED);
    db.exec("DELETE FROM detected_browser_apps");
    SQLite::Statement insert(db, "INSERT INTO detected_browser_apps(id,name,executable_path) VALUES(?,?,?)");
    for (const auto& [lowered, browser] : sorted) {
      insert.bind(1, browser->id);
      insert.bind(2, browser->name);
      insert.bind(3, browser->executable_path);
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
    }
    transaction.commit();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail(std::string(desktop_programs::kBrowserCacheFailed));
  }
}

}  // namespace tavolet::tools

/*
 * Finds desktop entry files and parses them into a name, a program and a few flags.
 * desktop_entry_roots builds the folder list from the environment, and walk_desktop_entries visits
 * those folders in order, handing each new entry id to the caller's callback. Reading a file is a
 * separate step, read_desktop_entry, which takes the main group, undoes the value escapes, splits
 * the Exec line and looks for the real program behind a leading env. The order of the roots
 * matters, because the first file with a given id hides later ones. Nothing is kept between calls;
 * the walk's state lives in one Walker.
 */
#include "platform/desktop_entries.h"

#include <unistd.h>

#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tavolet::platform {
namespace {

// Entries are a few kilobytes (a browser's with all its translations some tens); anything larger is no entry.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// An empty variable counts as unset, so callers fall back to their defaults. Without a reader
// function the process environment is used.
std::optional<std::string> read_variable(const EnvironmentReader& environment, const char* name) {
  auto value = environment ? environment(name) : process_environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::filesystem::path home_folder(const EnvironmentReader& environment) {
  if (auto home = read_variable(environment, "HOME")) return *home;
  return "/";
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::filesystem::path> user_dirs_desktop(const std::filesystem::path& config_home,
                                                       const std::filesystem::path& home) {
  // A missing file needs no check of its own: the first getline fails and the result is none.
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    // The first line that starts with the key decides; if its value is malformed, no later line is
    // tried.
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // "$HOME/" is six characters long, so "$HOME/Work" under /home/u gives /home/u/Work.
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value == "$HOME") return home;
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

// Undoes the escapes of entry values. An unknown escape keeps its backslash, as does one at the
// very end, so quoting meant for split_exec_line survives: \\$ in the file becomes \$ here, and a
// plain $ once the Exec line is split inside quotes.
std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

bool is_true(std::string_view value) {
  return value == "true";
}

// Matches whole words only: "%U" is a field code, "--file=%f" is not.
bool is_field_code(std::string_view word) {
  return word.size() == 2 && word[0] == '%' &&
         std::string_view("fFuUdDnNickvm").find(word[1]) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Carriage returns are dropped at the end, so files with CRLF line endings parse the same.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// State of one walk across all roots: ids holds the ids already taken, and stopped ends everything
// once a callback asks for it. It refers to the caller's walk and must not outlive it.
struct Walker {
  const DesktopEntryWalk& walk;
  std::set<std::string> ids;
  bool stopped = false;

  // Whether the folder could be read; names in byte order, "." and ".." left out.
  std::optional<std::vector<std::pair<std::string, unsigned char>>> list(
      const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      // A folder that does not exist is simply empty; other errors, such as a denied permission,
      // return none and reach the unlistable callback.
      if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::pair<std::string, unsigned char>>{};
      return std::nullopt;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    while (dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(std::string(name), item->d_type);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the walk, and which of two clashing ids wins,
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The prefix carries the subfolder names into the id: kde/foo.desktop below a root becomes
  // "kde-foo.desktop". A root is at depth 0, so a max_depth of 0 reads that folder alone.
  void visit(const std::filesystem::path& folder, const std::string& prefix, int depth, int max_depth) {
    auto names = list(folder);
    if (!names) {
      if (walk.unlistable && walk.unlistable(folder) == WalkStep::stop) stopped = true;
      return;
    }
    for (auto& [name, type] : *names) {
      // Tested on each turn because a nested visit may have set it; this is how a stop unwinds
      // through the recursion.
      if (stopped) return;
      // Called for each name before any filtering, so folders, links and unrelated files count
      // too. This lets the caller bound the work and not just the number of entries.
      if (walk.counted && walk.counted() == WalkStep::stop) {
        stopped = true;
        return;
      }
      const auto path = folder / name;
      unsigned char kind = type;
      // Some file systems do not report a type in readdir. lstat is used rather than stat so that
      // a link still shows as a link; a file that has vanished meanwhile is skipped.
      if (kind == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        kind = S_ISLNK(info.st_mode)   ? DT_LNK
               : S_ISDIR(info.st_mode) ? DT_DIR
               : S_ISREG(info.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
      }
      if (kind == DT_LNK) continue;  // links are left out: they may loop or lead anywhere
      if (kind == DT_DIR) {
        if (depth < max_depth) visit(path, prefix + name + "-", depth + 1, max_depth);
        continue;
      }
      if (kind != DT_REG || !name.ends_with(".desktop")) continue;
      // The id is claimed by name alone, before the file is read, so an entry that marks itself
      // hidden still masks a later root's entry. "a-b.desktop" and "a/b.desktop" in one root share
      // an id.
      std::string id = prefix + name;
      if (!ids.insert(id).second) continue;  // an earlier folder's file of this id wins
      if (walk.entry && walk.entry(DesktopEntryFile{std::move(id), path}) == WalkStep::stop) {
        stopped = true;
        return;
      }
    }
  }
};

// The word's file name: "env" for "/usr/bin/env".
std::string_view base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// NAME=value, as env takes it: a name of letters, digits and underscores, not starting with a digit.
bool is_assignment(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  if (word.front() >= '0' && word.front() <= '9') return false;
  // Only the part before the first equals sign is checked; the value may hold anything, even be
  // empty.
  for (char c : word.substr(0, equals))
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Where the program's word stands in an Exec line: past a leading env with its options and NAME=value
// words (snap and many packages wrap the start so). None when env is given something it would run
// otherwise (-S splits a string, -C changes folder), or names no program.
std::optional<std::size_t> program_word(const std::vector<std::string>& words) {
  // For "env -u LANG FOO=1 app" the index goes 1, 3 past -u and its name, 4 past the assignment,
  // and 4 is returned.
  std::size_t at = 0;
  if (words.empty()) return std::nullopt;
  if (base_name(words[0]) != "env") return 0;
  ++at;
  bool options = true;
  while (at < words.size()) {
    const std::string_view word = words[at];
    if (options && word == "--") {
      options = false;
      ++at;
    } else if (options && (word == "-i" || word == "--ignore-environment" || word == "-0" || word == "--null" ||
                           word == "-" || word.starts_with("--unset=") || word.starts_with("--default-signal") ||
                           word.starts_with("--ignore-signal") || word.starts_with("--block-signal") ||
                           word == "--debug" || word == "-v")) {
      ++at;
    } else if (options && (word == "-u" || word == "--unset")) {
      // The next word is the variable's name. If it is missing, the index passes the end and the
      // result is none.
      at += 2;
    } else if (options && word.size() > 2 && word.starts_with("-u")) {
      ++at;  // -uNAME
    } else if (options && word.starts_with("-")) {
      // Must stay below the known options: whatever option reaches this point might change what is
      // run.
      return std::nullopt;
    } else if (is_assignment(word)) {
      // The first assignment ends the options, so a later word with a dash is taken as the
      // program.
      options = false;
      ++at;
    } else {
      return at;
    }
  }
  return std::nullopt;
}

// Programs that start another program named by their arguments. A launch carries no arguments, so such an
// entry offers nothing that could be started as itself.
bool is_launcher(std::string_view program) {
  // env is listed although program_word skips it: for "env env app" that function returns the
  // inner env.
  const auto name = base_name(program);
  return name == "env" || name == "flatpak" || name == "snap" || name == "gtk-launch" || name == "xdg-open" ||
         name == "gio" || name == "exo-open" || name == "kioclient" || name == "kioclient5";
}

}  // namespace

// One Walker serves all roots, so ids are unique across them and earlier roots take precedence.
void walk_desktop_entries(const std::vector<DesktopEntryRoot>& roots, const DesktopEntryWalk& walk) {
  Walker walker{walk, {}, false};
  for (const auto& root : roots) {
    if (walker.stopped) return;
    walker.visit(root.folder, "", 0, root.max_depth);
  }
}

// Tells unset (none) from set but empty (an empty string); read_variable is what merges the two.
std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only, never set after start
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The user's data folder comes first so that its entries override system ones with the same id;
// the desktop folder comes last.
std::vector<DesktopEntryRoot> desktop_entry_roots(const EnvironmentReader& environment) {
  const auto home = home_folder(environment);
  std::vector<DesktopEntryRoot> roots;
  std::filesystem::path data_home = home / ".local/share";
  // A relative path is ignored and the default kept.
  if (auto value = read_variable(environment, "XDG_DATA_HOME"); value && value->starts_with('/'))
    data_home = *value;
  roots.push_back({data_home / "applications", 5});
  std::string dirs = read_variable(environment, "XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
  std::stringstream parts(dirs);
  std::string part;
  while (std::getline(parts, part, ':')) {
    // Empty and relative parts are skipped: "/usr/share::x" yields only /usr/share/applications.
    if (part.empty() || part.front() != '/') continue;
    roots.push_back({std::filesystem::path(part) / "applications", 5});
  }
  std::filesystem::path config_home = home / ".config";
  if (auto value = read_variable(environment, "XDG_CONFIG_HOME"); value && value->starts_with('/'))
    config_home = *value;
  // Depth 0: files on the desktop itself count, those in its subfolders do not.
  roots.push_back({user_dirs_desktop(config_home, home).value_or(home / "Desktop"), 0});
  return roots;
}

// Splits an Exec line into words, removing quotes but leaving single field codes such as %U in
// place. None means an unclosed quote; an empty line gives an empty list.
std::optional<std::vector<std::string>> split_exec_line(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a backslash is dropped only before a double quote, backtick, dollar sign
        // or backslash; before other characters it stays.
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // The moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    // Kept apart from word.empty() so that a quoted empty string still yields a word.
    in_word = true;
    if (c == '"') {
      // Quotes may open in mid-word: a"b c"d becomes the single word "ab cd".
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      word += '%';
      ++i;
    } else {
      word += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable) {
  // A name with a slash is a path already and is not searched for.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    const std::string_view folder = path_variable.substr(start, end - start);
    // Empty and relative folders are skipped, so the result never depends on the current folder.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat info {};
      // stat follows links, so a linked program is found. The regular file test is needed because
      // folders usually carry the execute bit as well.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// None means the file could not be read, is too large or has no [Desktop Entry] group. An entry
// whose program was not found is still returned, so callers must check the program field.
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& file,
                                               std::optional<std::string_view> path_variable) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Read as it comes, a few kilobytes at a time: an entry is small, and one past the bound is no entry.
  std::string content;
  char chunk[16384];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last read usually falls short and ends the loop, but gcount still gives the bytes it
    // delivered.
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxEntryBytes) return std::nullopt;
  }
  // Reaching the end sets eof and fail, not bad, so this catches real read errors alone.
  if (in.bad()) return std::nullopt;

  DesktopEntry entry;
  bool in_group = false;
  bool seen_group = false;
  std::optional<std::string> name, name_zh, name_zh_cn, exec;
  std::istringstream lines(content);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_group) break;  // only the first [Desktop Entry] group counts; actions and others follow it
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    // Split at the first equals sign, so "Exec=env A=1 app" keeps "env A=1 app" whole.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string value = unescape_value(trim(line.substr(equals + 1)));
    // When a key is repeated the last value wins, except that hidden stays set once true and MIME
    // types add up.
    if (key == "Type")
      entry.application = value == "Application";
    else if (key == "Name")
      name = value;
    else if (key == "Name[zh_CN]")
      name_zh_cn = value;
    else if (key == "Name[zh]")
      name_zh = value;
    else if (key == "Exec")
      exec = value;
    else if (key == "Hidden" || key == "NoDisplay")
      entry.hidden = entry.hidden || is_true(value);
    else if (key == "Terminal")
      entry.terminal = is_true(value);
    else if (key == "MimeType") {
      // The list usually ends with a semicolon; empty items are dropped.
      std::stringstream types(value);
      std::string type;
      while (std::getline(types, type, ';'))
        if (!type.empty()) entry.mime_types.push_back(type);
    }
  }
  if (!seen_group) return std::nullopt;
  // Prefers Name[zh_CN], then Name[zh], then Name. A key that is present but empty still wins over
  // the next.
  entry.name = name_zh_cn.value_or(name_zh.value_or(name.value_or("")));
  if (exec) {
    auto words = split_exec_line(*exec);
    const auto at = words ? program_word(*words) : std::nullopt;
    if (at && !is_launcher((*words)[*at])) {
      const std::string& first = (*words)[*at];
      // A word with a slash is kept as written, without checking that the file exists.
      if (first.find('/') != std::string::npos) {
        entry.program = first;
      } else {
        // A path_variable that is given replaces PATH even when empty; then nothing is found.
        const auto search =
            path_variable ? std::string(*path_variable) : process_environment("PATH").value_or("");
        entry.program = find_on_path(first, search).value_or("");
      }
      // True for "app" and "app %U", false for "app --new %U". Words up to the program do not
      // count, so "env A=1 app %U" is true as well.
      entry.exec_only_field_codes = true;
      for (std::size_t i = *at + 1; i < words->size(); ++i)
        if (!is_field_code((*words)[i])) entry.exec_only_field_codes = false;
    }
  }
  return entry;
}

}  // namespace tavolet::platform

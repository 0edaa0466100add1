/*
 * Finds which file on this machine, if any, is the program of a built-in desktop tool. An
 * environment is gathered from the home and data folders, PATH and the desktop entries; a tool's
 * spec laid over it gives an ordered list of candidate paths, and the first whose name and file
 * both pass wins. Paths saved in the database go through the same match before they are stored,
 * and again when the walks over many tools use them. No state is kept between calls. The PE header
 * checks work on bytes alone and stand apart from the path checks.
 */
#include "desktop_programs/desktop_detection.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <variant>

#include "core/log.h"
#include "core/text.h"
#include "platform/desktop_entries.h"
#include "platform/executable_files.h"
#include "desktop_programs/tool_state.h"

namespace tavolet::desktop_programs {
namespace {

constexpr std::string_view kToolsModule = "tools";
constexpr std::string_view kCodexModule = "tools::codex";
constexpr std::size_t kMaxCodexPackages = 32;
constexpr std::size_t kMaxCodexBuffer = 65536;
// Desktop entries read for the registered programs, as many as one discovery reads.
constexpr std::size_t kMaxRegisteredEntries = 1500;

// Little-endian: the bytes 80 00 00 00 give 128. The caller must have checked that four bytes
// exist from `at`. Each byte is widened before its shift, since a byte promoted to int could reach
// the sign bit when shifted by 24.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A spec carries no id, so the Codex tool is recognised by the contents of its three lists, in
// order. If the table has no desktop tool under that id, no spec counts as Codex.
bool is_codex_spec(const DesktopToolSpec& spec) {
  const auto* codex = builtin_tool_by_id("codex_app");
  const auto* theirs = codex ? codex->desktop_spec() : nullptr;
  if (theirs == nullptr) return false;
  return std::ranges::equal(spec.executable_names, theirs->executable_names) &&
         std::ranges::equal(spec.local_app_data_paths, theirs->local_app_data_paths) &&
         std::ranges::equal(spec.program_files_paths, theirs->program_files_paths);
}

// A path's key: rebuilt from its components, so that "." parts and repeated or trailing separators do not
// make a second candidate. Letter case stays: this file system tells cases apart.
std::string candidate_key(std::string_view path) {
  // Purely textual, so symbolic links are not resolved and two links to one program keep two keys.
  // "/opt//a/./b/" becomes "/opt/a/b/", and the loop then drops the last slash; the size test
  // keeps "/" itself from becoming empty.
  auto normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

std::optional<std::uint32_t> pe_header_offset(std::span<const std::uint8_t> dos_header) {
  // The size test also keeps the four-byte read at 60 in bounds.
  if (dos_header.size() < 64 || dos_header[0] != 'M' || dos_header[1] != 'Z') return std::nullopt;
  const std::uint32_t offset = read_u32(dos_header, 60);
  // The PE header cannot start inside the 64-byte DOS header: an offset of 60 is refused, one of
  // 248 accepted.
  if (offset < 64 || offset > 0x400000) return std::nullopt;
  return offset;
}

bool pe_signature_valid(std::span<const std::uint8_t> signature) {
  return signature.size() >= 4 && signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 &&
         signature[3] == 0;
}

bool pe_is_gui_program(std::span<const std::uint8_t> headers) {
  // 94 bytes reach just past the last field read below, the two bytes at 92.
  if (headers.size() < 94 || !pe_signature_valid(headers)) return false;
  // Offsets count from the signature: 4 bytes of signature and 20 of file header put the optional
  // header at 24. Its subsystem field lies 68 bytes in, at 92, so the optional header must declare
  // at least 70 bytes for that field to belong to it.
  const std::uint16_t optional_size = read_u16(headers, 20);
  const std::uint16_t characteristics = read_u16(headers, 22);
  const std::uint16_t magic = read_u16(headers, 24);
  const std::uint16_t subsystem = read_u16(headers, 92);
  return optional_size >= 70 && (characteristics & 0x0002) != 0 && (characteristics & 0x2000) == 0 &&
         (magic == 0x10B || magic == 0x20B) && subsystem == 2;
}

// Only a missing file gets its own error; every other problem is reported as an invalid
// executable. On success the result is the path the platform check returned, which may be spelled
// differently from the argument.
core::Result<std::string> validate_desktop_executable(std::string_view path) {
  auto checked = platform::program_file_check(path);
  if (auto* file = std::get_if<platform::ProgramFile>(&checked)) return std::move(file->path);
  return core::fail(
      std::string(std::get<platform::ProgramFileProblem>(checked) == platform::ProgramFileProblem::missing
                      ? kDesktopMissingExecutable
                      : kDesktopInvalidExecutable));
}

bool is_windows_executable(std::string_view path) {
  return validate_desktop_executable(path).has_value();
}

// The name is compared before the file is examined, so for most specs a path with a foreign name
// costs no file access. A path ending in "/" has an empty name and is refused.
bool tool_executable_matches(std::string_view path, const DesktopToolSpec& spec) {
  const auto name = file_name_of(path);
  if (name.empty() || !core::is_valid_utf8(name)) return false;
  if (is_codex_spec(spec)) {
    if (!is_windows_executable(path)) return false;
    for (auto expected : spec.executable_names)
      if (ascii_iequals(name, expected)) return true;
    // A packaged program is accepted by its whole path, not its name. The package query answers
    // nothing here, so this list is empty and the Codex spec is in effect matched by name like the
    // others.
    for (const auto& packaged : detect_codex_package_paths())
      if (ascii_iequals(path, packaged)) return true;
    return false;
  }
  for (auto expected : spec.executable_names)
    if (ascii_iequals(name, expected)) return is_windows_executable(path);
  return false;
}

// Walks the desktop entries on each call, so a caller that checks several tools should build one
// environment and pass it to all of them.
DetectionEnvironment current_detection_environment() {
  DetectionEnvironment environment;
  const auto home = platform::process_environment("HOME").value_or("/");
  const auto path_variable = platform::process_environment("PATH");
  std::size_t read = 0;
  platform::walk_desktop_entries(
      platform::desktop_entry_roots(),
      {.counted =
           [&] {
             // Returns stop on the 1500th call, which bounds the work however many entries are
             // installed.
             return ++read >= kMaxRegisteredEntries ? platform::WalkStep::stop : platform::WalkStep::go_on;
           },
       .entry =
           [&](const platform::DesktopEntryFile& file) {
             auto entry = platform::read_desktop_entry(file.file, path_variable.value_or(""));
             if (entry && entry->application && !entry->program.empty())
               environment.registered_programs.push_back(entry->program);
             return platform::WalkStep::go_on;
           },
       .unlistable = {}});
  environment.local_bases.push_back(std::filesystem::path(home) / ".local/bin");
  auto data_home = platform::process_environment("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored in favour of the folder under home.
  environment.local_bases.push_back(data_home && data_home->starts_with('/')
                                        ? std::filesystem::path(*data_home)
                                        : std::filesystem::path(home) / ".local/share");
  environment.program_bases = {"/opt", "/usr/share"};
  // Stays empty when PATH is unset, and detection_candidates then skips the PATH search.
  environment.path_variable = path_variable;
  return environment;
}

std::optional<CodexPackageAnswer> query_codex_packages() {
  return std::nullopt;  // no package manager of this kind here
}

std::vector<std::string> codex_package_paths(const std::optional<CodexPackageAnswer>& answer,
                                             const std::function<bool(std::string_view)>& is_program) {
  std::vector<std::string> paths;
  // No answer and no packages are ordinary results, so they return without a warning, unlike the
  // two refusals below.
  if (!answer || answer->count == 0) return paths;
  if (answer->count > kMaxCodexPackages || answer->buffer_length < 1 ||
      answer->buffer_length > kMaxCodexBuffer) {
    core::log::warn(kCodexModule)
        .kv("target", "codex_detection")
        .kv("action", "package_query")
        .kv("status", "rejected");
    return paths;
  }
  // The folders are dropped as a whole here, even if the answer carries some.
  if (answer->second_query_failed) {
    core::log::warn(kCodexModule)
        .kv("target", "codex_detection")
        .kv("action", "package_query")
        .kv("status", "changed_or_failed");
    return paths;
  }
  for (const auto& folder : answer->install_folders) {
    // A package whose folder query failed is skipped without losing the others.
    if (!folder) continue;
    for (std::string_view inner : {"app/ChatGPT.exe", "app/Codex.exe"}) {
      std::string path = *folder + "\\" + std::string(inner);
      if (is_program(path)) paths.push_back(std::move(path));
    }
  }
  core::log::debug(kCodexModule)
      .kv("target", "codex_detection")
      .kv("action", "package_query")
      .kv("status", "success")
      .kv("count", paths.size());
  return paths;
}

std::vector<std::string> detect_codex_package_paths() {
  return codex_package_paths(query_codex_packages(),
                             [](std::string_view path) { return is_windows_executable(path); });
}

// Builds the list without checking that most of the paths exist; detect_builtin_tool_path does
// that afterwards. Order is the priority, so moving a block changes which of several installations
// is chosen.
std::vector<std::string> detection_candidates(const DesktopToolSpec& spec,
                                              const DetectionEnvironment& environment) {
  std::vector<std::string> candidates;
  std::set<std::string> keys;
  auto add = [&](std::string path) {
    // The key serves only for comparison: the path is kept as first spelled, and a later spelling
    // of it is dropped.
    if (keys.insert(candidate_key(path)).second) candidates.push_back(std::move(path));
  };
  // The programs that desktop entries register stand where App Paths stands: first, by executable name.
  for (auto name : spec.executable_names)
    for (const auto& program : environment.registered_programs)
      if (ascii_iequals(file_name_of(program), name) && tool_executable_matches(program, spec)) {
        core::log::debug(kToolsModule)
            .kv("target", "launcher")
            .kv("action", "detect_app_path")
            .kv("status", "success")
            .kv("source", "registry")
            .kv("executable", name);
        // The outer loop runs over the names, so the spec's order beats the entries' order. With
        // names "a", "b" and programs /x/b, /x/a, the result is /x/a, /x/b.
        add(program);
      }
  for (const auto& base : environment.local_bases)
    for (auto relative : spec.local_app_data_paths) add((base / relative).string());
  for (const auto& base : environment.program_bases)
    for (auto relative : spec.program_files_paths) add((base / relative).string());
  // For PATH `"/opt/bin":bin:/usr/bin` the quotes are stripped from the first part, the relative
  // "bin" is skipped, and every executable name is tried under /opt/bin and then under /usr/bin.
  if (environment.path_variable) {
    std::string_view rest = *environment.path_variable;
    std::size_t parts = 0;
    while (parts < kMaxSearchPathParts) {
      const auto colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (part.size() >= 2 && part.front() == '"' && part.back() == '"')
        part = part.substr(1, part.size() - 2);
      // Skipped parts count too, so the limit bounds the loop itself and not just the folders
      // used.
      ++parts;
      if (!part.empty() && part.front() == '/' && !part.starts_with("//"))
        for (auto name : spec.executable_names) add((std::filesystem::path(part) / name).string());
      // Without a further colon, substr has already taken the whole rest as the last part; going
      // on would remove a prefix longer than the text.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Packaged programs go ahead of all other candidates and keep their own order.
  if (is_codex_spec(spec)) {
    auto packaged = detect_codex_package_paths();
    candidates.insert(candidates.begin(), packaged.begin(), packaged.end());
  }
  return candidates;
}

// Each candidate is matched again even if it came from a desktop entry, because the folder and
// PATH candidates have not been checked at all.
std::optional<std::string> detect_builtin_tool_path(const DesktopToolSpec& spec,
                                                    const DetectionEnvironment& environment) {
  for (auto& candidate : detection_candidates(spec, environment))
    if (tool_executable_matches(candidate, spec)) return candidate;
  return std::nullopt;
}

std::optional<std::string> detect_builtin_tool_path(const DesktopToolSpec& spec) {
  return detect_builtin_tool_path(spec, current_detection_environment());
}

// Three outcomes: no row gives success with an empty optional, a text value gives the path, and a
// non-text value or a database exception gives the storage error. The path is not checked against
// the file system.
core::Result<std::optional<std::string>> load_desktop_tool_path(SQLite::Database& db,
                                                                std::string_view tool_id) {
  try {
    SQLite::Statement query(db, "SELECT executable_path FROM desktop_tool_paths WHERE tool_id = ?1");
    query.bind(1, std::string(tool_id));
    if (!query.executeStep()) return std::optional<std::string>();
    auto column = query.getColumn(0);
    if (!column.isText()) return core::fail(std::string(kStorageError));
    return std::optional<std::string>(column.getString());
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageError));
  }
}

// All checks come before the write, so a refused path leaves the earlier link in place. The path
// is stored as given, not in canonical form.
core::Status save_desktop_tool_path(SQLite::Database& db, std::string_view tool_id, std::string_view path,
                                    std::int64_t updated_at_ms) {
  const auto* tool = builtin_tool_by_id(tool_id);
  if (tool == nullptr) return core::fail(std::string(kToolNotFound));
  const auto* spec = tool->desktop_spec();
  if (spec == nullptr) return core::fail(std::string(kToolNotRelinkable));
  if (!tool_executable_matches(path, *spec)) return core::fail(std::string(kAppPathMismatch));
  try {
    // One row per tool: linking it a second time replaces the path and the time instead of failing
    // on the primary key.
    SQLite::Statement insert(db,
                             "INSERT INTO desktop_tool_paths (tool_id, executable_path, updated_at)\n"
                             "             VALUES (?1, ?2, ?3)\n"
                             "             ON CONFLICT(tool_id) DO UPDATE SET\n"
                             "               executable_path = excluded.executable_path,\n"
                             "               updated_at = excluded.updated_at");
    insert.bind(1, std::string(tool_id));
    insert.bind(2, std::string(path));
    insert.bind(3, static_cast<std::int64_t>(updated_at_ms));
    insert.exec();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageError));
  }
}

core::Result<std::set<std::string>> collect_builtin_tool_executables(
    SQLite::Database& db, const DetectionEnvironment& environment) {
  std::set<std::string> executables;
  for (const auto& tool : builtin_tools()) {
    const auto* spec = tool.desktop_spec();
    if (spec == nullptr) continue;
    // A failed read ends the whole collection, whereas missing_builtin_desktop_tools passes over
    // the tool.
    auto saved = TRY_OR(load_desktop_tool_path(db, tool.id), std::string(kStorageError));
    std::optional<std::string> found;
    // A saved path that no longer matches, say because the program was removed, is not an error;
    // detection takes its place.
    if (saved && tool_executable_matches(*saved, *spec))
      found = std::move(saved);
    else
      found = detect_builtin_tool_path(*spec, environment);
    if (!found) continue;
    // If the file stops being valid after the match above, the whole call fails with the
    // validation error.
    auto canonical = TRY(validate_desktop_executable(*found));
    executables.insert(core::to_lower(canonical));
  }
  auto browsers = TRY(load_detected_browser_paths(db));
  // Browser paths are taken as stored, without a check that the files still exist.
  for (const auto& [id, path] : browsers) executables.insert(core::to_lower(path));
  return executables;
}

core::Result<std::set<std::string>> collect_builtin_tool_executables(SQLite::Database& db) {
  return collect_builtin_tool_executables(db, current_detection_environment());
}

// The result holds views and pointers into `tools`, so that table must outlive it.
std::vector<MissingDesktopTool> missing_builtin_desktop_tools(SQLite::Database& db,
                                                              std::span<const BuiltinTool> tools,
                                                              const DetectionEnvironment& environment) {
  std::vector<MissingDesktopTool> missing;
  for (const auto& tool : tools) {
    const auto* spec = tool.desktop_spec();
    if (spec == nullptr) continue;
    auto saved = load_desktop_tool_path(db, tool.id);
    // An unreadable row does not show that the program is absent, so the tool is not reported as
    // missing.
    if (!saved) continue;
    if (*saved && tool_executable_matches(**saved, *spec)) continue;
    if (detect_builtin_tool_path(*spec, environment)) continue;
    missing.push_back({tool.id, spec});
  }
  return missing;
}

DesktopAppStatus desktop_app_tool_status(std::string_view executable_path) {
  const bool installed = validate_desktop_executable(executable_path).has_value();
  return DesktopAppStatus{installed ? "installed" : "missing_path", installed, "linked", "app"};
}

// An id without an executable in the map is kept. Only the map's path is lower-cased here, so
// `listed` must already hold lower-cased paths, as collect_builtin_tool_executables returns them:
// "/opt/App/App" is looked up as "/opt/app/app".
bool keep_unlisted_target(std::string_view id, const std::map<std::string, std::string>& executables,
                          const std::set<std::string>& listed) {
  auto it = executables.find(std::string(id));
  if (it == executables.end()) return true;
  return !listed.contains(core::to_lower(it->second));
}

}  // namespace tavolet::desktop_programs

// Finding and judging the built-in desktop tools' programs: whether a file is a program the launcher may
// start, where a tool's program is installed, and the paths the user or a menu entry linked to a tool.
//
// On Linux a program is an ELF executable or a "#!" script (platform/executable_files.h); the Windows rules
// on PE headers stay here as pure functions over bytes. Where detection looks:
//   registry App Paths        -> the programs of the desktop entries
//   LOCALAPPDATA              -> ~/.local/bin, then $XDG_DATA_HOME (~/.local/share)
//   ProgramFiles(x86)         -> /opt, then /usr/share
//   PATH split at ";"         -> PATH split at ":"
// and the packaged Codex query finds nothing here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop_programs/builtin_tools.h"

namespace SQLite {
class Database;
}

namespace tavolet::desktop_programs {

inline constexpr std::string_view kDesktopInvalidExecutable = "desktop_invalid_executable";
inline constexpr std::string_view kDesktopMissingExecutable = "desktop_missing_executable";
inline constexpr std::string_view kToolNotFound = "tool_not_found";
inline constexpr std::string_view kToolNotRelinkable = "tool_not_relinkable";
inline constexpr std::string_view kAppPathMismatch = "app_path_mismatch";
inline constexpr std::string_view kStorageError = "storage_error";
inline constexpr std::size_t kMaxSearchPathParts = 256;

// The Windows image rules, over the bytes of a file.
// The DOS header (at least 64 bytes): "MZ" and e_lfanew within 64..0x400000; the offset of the PE header.
std::optional<std::uint32_t> pe_header_offset(std::span<const std::uint8_t> dos_header);
// The 4 bytes at that offset must be "PE\0\0".
bool pe_signature_valid(std::span<const std::uint8_t> signature);
// The 94 bytes at that offset: an executable image, not a DLL, PE32 or PE32+, Windows GUI subsystem.
bool pe_is_gui_program(std::span<const std::uint8_t> headers);

// The canonical path of a program the user may start, or "desktop_invalid_executable" /
// "desktop_missing_executable".
core::Result<std::string> validate_desktop_executable(std::string_view path);
// Whether the path is a program of the desktop: on Linux every program that passes validation (a program has
// no GUI mark here; entries that run in a terminal are left out where entries are read).
bool is_windows_executable(std::string_view path);
// The file name is one of the spec's names (ASCII case ignored) and the file passes is_windows_executable.
bool tool_executable_matches(std::string_view path, const DesktopToolSpec& spec);

// Where detection looks, read from the process's environment by current_detection_environment().
struct DetectionEnvironment {
  std::vector<std::string> registered_programs;      // App Paths: programs named by desktop entries
  std::vector<std::filesystem::path> local_bases;    // per-user installs
  std::vector<std::filesystem::path> program_bases;  // machine installs
  std::optional<std::string> path_variable;          // the search path
};
DetectionEnvironment current_detection_environment();

// The packaged Codex installation: install folders as the package query answered them.
struct CodexPackageAnswer {
  std::size_t count = 0;          // packages of the family
  std::size_t buffer_length = 0;  // characters of the names' buffer
  bool second_query_failed = false;
  std::vector<std::optional<std::string>> install_folders;  // none: the folder query failed for that package
};
// No package manager here: the query answers nothing.
std::optional<CodexPackageAnswer> query_codex_packages();
// The rule over an answer: at most 32 packages, a buffer of 1..65536 characters; "app/ChatGPT.exe" then
// "app/Codex.exe" under each folder, kept when `is_program` accepts them.
std::vector<std::string> codex_package_paths(const std::optional<CodexPackageAnswer>& answer,
                                             const std::function<bool(std::string_view)>& is_program);
std::vector<std::string> detect_codex_package_paths();

// The candidates in the order they are tried, each distinct path once.
std::vector<std::string> detection_candidates(const DesktopToolSpec& spec,
                                              const DetectionEnvironment& environment);
// The first candidate that matches the spec, as found (not canonicalised).
std::optional<std::string> detect_builtin_tool_path(const DesktopToolSpec& spec,
                                                    const DetectionEnvironment& environment);
std::optional<std::string> detect_builtin_tool_path(const DesktopToolSpec& spec);

// Saved paths of desktop_tool_paths; the caller holds the ToolState lock.
core::Result<std::optional<std::string>> load_desktop_tool_path(SQLite::Database& db,
                                                                std::string_view tool_id);
core::Status save_desktop_tool_path(SQLite::Database& db, std::string_view tool_id, std::string_view path,
                                    std::int64_t updated_at_ms);

// Lower-cased (full Unicode) canonical paths of the installed built-in desktop tools and the detected
// browsers.
core::Result<std::set<std::string>> collect_builtin_tool_executables(SQLite::Database& db,
                                                                     const DetectionEnvironment& environment);
core::Result<std::set<std::string>> collect_builtin_tool_executables(SQLite::Database& db);

struct MissingDesktopTool {
  std::string_view id;
  const DesktopToolSpec* spec = nullptr;
};
// The desktop tools among `tools`, in order, whose program is neither saved nor detected.
std::vector<MissingDesktopTool> missing_builtin_desktop_tools(SQLite::Database& db,
                                                              std::span<const BuiltinTool> tools,
                                                              const DetectionEnvironment& environment);

// A catalogue desktop application's status for the tool list.
struct DesktopAppStatus {
  std::string_view status;  // "installed" or "missing_path"
  bool available = false;
  std::string_view detection_source = "linked";
  std::string_view kind = "app";
};
DesktopAppStatus desktop_app_tool_status(std::string_view executable_path);

// False (drop) when the map names an executable for the id whose lower-cased path is in the set.
bool keep_unlisted_target(std::string_view id, const std::map<std::string, std::string>& executables,
                          const std::set<std::string>& listed);

}  // namespace tavolet::desktop_programs

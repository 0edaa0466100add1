// The application menu and the desktop as the launcher reads them: XDG desktop entries, the Linux form of the
// Start Menu and desktop shortcuts. The scan that walks them with its limits belongs to the catalogue; this
// layer names the folders and reads one entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::platform {

// A folder of entries and how deep below it entries are looked for (0: the folder itself only).
struct DesktopEntryRoot {
  std::filesystem::path folder;
  int max_depth = 0;
  bool operator==(const DesktopEntryRoot&) const = default;
};

// In reading order: $XDG_DATA_HOME/applications (default ~/.local/share), each $XDG_DATA_DIRS/applications
// (default /usr/local/share:/usr/share), all five levels deep, then the user's desktop folder of user-dirs
// (top level only). `environment` reads a variable (the process's environment when empty).
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::vector<DesktopEntryRoot> desktop_entry_roots(const EnvironmentReader& environment = {});
// The process's environment, as an EnvironmentReader.
std::optional<std::string> process_environment(const char* name);

// The [Desktop Entry] group of one file, as the launcher needs it.
struct DesktopEntry {
  std::string name;     // Name[zh_CN], else Name[zh], else Name; empty when none
  // The program of the Exec line, unquoted, an absolute path after a PATH search: its first word, or the
  // word after a leading env's options and NAME=value words. Empty when the program is itself a launcher of
  // others (env, flatpak, snap, gtk-launch, xdg-open, ...): started without arguments it would open nothing.
  std::string program;
  bool exec_only_field_codes = false;  // every word after the program's is a field code (%U, %f, ...)
  bool application = false;            // Type=Application
  bool hidden = false;                 // Hidden=true or NoDisplay=true
  bool terminal = false;               // Terminal=true
  std::vector<std::string> mime_types;
};

// One entry file met by a walk: its desktop-file id (the path below its applications folder, "/" as "-") and
// where it is.
struct DesktopEntryFile {
  std::string id;
  std::filesystem::path file;
};

enum class WalkStep { go_on, stop };

// What a walk reports. Each directory entry read first goes to `counted` (which may stop the walk); files
// ending in ".desktop" whose id was not met before go to `entry`; a folder that exists but cannot be listed
// goes to `unlistable` (a missing one is skipped quietly). Folders are read in name order, links are skipped,
// subfolders down to the root's depth.
struct DesktopEntryWalk {
  std::function<WalkStep()> counted;
  std::function<WalkStep(const DesktopEntryFile&)> entry;
  std::function<WalkStep(const std::filesystem::path& folder)> unlistable;
};
void walk_desktop_entries(const std::vector<DesktopEntryRoot>& roots, const DesktopEntryWalk& walk);

// Reads and parses one entry; none when it cannot be read or has no [Desktop Entry] group. `path_variable`
// is searched for a program named without a slash (none: the process's PATH).
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& file,
                                               std::optional<std::string_view> path_variable = std::nullopt);

// The Exec line's words by the Desktop Entry rules (quotes, backslash escapes, "%%"); none when malformed.
std::optional<std::vector<std::string>> split_exec_line(std::string_view exec);

// The first executable file named `name` in the ":"-separated folders (absolute folders only); none else.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable);

}  // namespace tavolet::platform

// Which windows may call which command. Checked for every invocation before the start-up gate; names and
// labels are compared exactly (case-sensitive). The grants are fixed at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "shell/command_table.h"

namespace tavolet::shell {

struct PermissionSet {
  std::string_view name;                       // ends "-commands"
  std::span<const std::string_view> patterns;  // window-label patterns it is granted to
  std::span<const std::string_view> commands;
};

std::span<const PermissionSet> permission_sets();

// A window-label pattern: "*" stands for any run of characters, everything else matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether some grant that contains the command has a pattern matching the label.
bool command_admitted(std::string_view command, std::string_view label);

// The shell facilities a page may use besides the application's commands.
enum class Facility {
  kAppInfo,         // name, versions, identifier, bundle type, multiple-window support
  kAppListeners,    // registering or removing application-level listeners
  kEvents,          // listen, unlisten, emit (to all windows or one)
  kPaths,           // resolve, known folders, normalise, join, folder name, extension, base name, is-absolute
  kImages,          // create, from bytes, from a path, pixels, size
  kMenus,           // menus and menu items
  kTray,            // tray icons
  kResources,       // closing a resource handle
  kWebviewQueries,  // list, position, size
  kDevtoolsToggle,
  kWindowQueries,  // read-only window and monitor queries, cursor position
  kTitleBarMaximizeToggle,
  kStartDragging,        // "launcher", "pet", "pin-*"
  kStartResizeDragging,  // "pin-*"
  kOpenUrl,              // the system opener; "launcher" only
};

bool facility_admitted(Facility facility, std::string_view label);
// The facility a page names ("start_dragging", "open_url", ...), or nullopt for a name the shell lacks.
std::optional<Facility> find_facility(std::string_view name);
// Whether the page of the window may use the facility it names; unknown names are refused.
bool facility_admitted(std::string_view name, std::string_view label);

// The window checks of the command table (command_table.h), each with the commands that make it.
struct LabelCheck {
  std::string_view code;
  std::span<const std::string_view> accepted;  // label patterns the check accepts
  bool requires_pinned_image;  // the pin window must also hold an image (checked by its owner)
  std::span<const std::string_view> commands;
};

std::span<const LabelCheck> label_checks();
// The command's window check, or null for the commands bound by the permission sets alone.
const WindowCheck* label_check_for(std::string_view command);
bool window_check_passes(const WindowCheck& check, std::string_view label);

// The label part of a command's window check: ok when the calling window fits, else the command's code.
// Commands without a check always pass. The registry makes it before every body; a body calls it only for a
// check its subsystem places later (WindowCheck::made_by_body).
core::Status check_caller_label(std::string_view command, std::string_view label);

}  // namespace tavolet::shell

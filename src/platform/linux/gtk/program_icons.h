// Program icons on the Linux desktop: the Icon= of the desktop entry whose Exec runs the executable (the
// entries of $XDG_DATA_HOME and $XDG_DATA_DIRS, in that order), else the icon of the file's content type.
// A name is looked up in the default GtkIconTheme on the UI thread (the lookup alone); the file is loaded
// with GdkPixbuf at the asked size on the calling thread, which is a blocking-pool thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_icons.h"
#include "platform/ui_thread.h"

namespace tavolet::platform::desktop {

std::shared_ptr<ProgramIcons> make_program_icons(std::shared_ptr<UiThread> ui,
                                                 std::map<std::string, std::string> environment);

// The folders whose "applications" subfolders hold desktop entries, most important first.
std::vector<std::filesystem::path> desktop_entry_roots(const std::map<std::string, std::string>& environment);

// The Icon= of the first Application entry under the roots whose Exec program is the executable (after
// PATH lookup and symbolic links); none when no entry runs it or the entry names no icon.
std::optional<std::string> desktop_entry_icon(const std::filesystem::path& executable,
                                              const std::vector<std::filesystem::path>& roots,
                                              const std::string& path_variable);

}  // namespace tavolet::platform::desktop

// A program's icon for the launcher: the desktop's icon of the executable, asked for at 48 px, checked,
// encoded as PNG and fitted into 48 x 48 like a site's icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {
class ProgramIcons;
}

namespace tavolet::tools {

inline constexpr int kShellIconSize = 48;

// A blocking job. "tool_icon_shell_item_failed" (no icon known), "tool_icon_shell_image_failed" (the icon
// does not load), "tool_icon_bitmap_failed" (a side outside 1..512 or pixels missing),
// "tool_icon_encode_failed", or a code of fit_icon_png.
core::Result<std::vector<std::uint8_t>> extract_shell_icon(platform::ProgramIcons& icons,
                                                           const std::filesystem::path& executable);

}  // namespace tavolet::tools

// A program's icon as the desktop shows it: on Linux the Icon= of the desktop entry that runs the
// executable, else the icon of the file's content type, looked up in the icon theme and loaded at 48 px.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

inline constexpr std::string_view kProgramIconMissing = "tool_icon_shell_item_failed";
inline constexpr std::string_view kProgramIconUnloadable = "tool_icon_shell_image_failed";

struct ProgramIconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, straight alpha
};

class ProgramIcons {
 public:
  virtual ~ProgramIcons() = default;
  // A blocking job for the blocking pool (disk reads and image decoding; a lookup in the icon theme is
  // handed to the UI thread). kProgramIconMissing when no icon is known for the program,
  // kProgramIconUnloadable when the icon's file does not load.
  virtual core::Result<ProgramIconImage> icon_of(const std::filesystem::path& executable, int size) = 0;
};

}  // namespace tavolet::platform

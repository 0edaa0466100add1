/*
 * Turns the desktop's icon of an executable into a small PNG: look up, check, encode, fit. A
 * failed lookup is narrowed to two codes, missing or unloadable. The size check comes before the
 * encoding, so the encoder gets a buffer that covers width times height.
 */
#include "tools/shell_icon.h"

#include "core/log.h"
#include "core/png.h"
#include "platform/program_icons.h"
#include "tools/tool_icons.h"

namespace tavolet::tools {

core::Result<std::vector<std::uint8_t>> extract_shell_icon(platform::ProgramIcons& icons,
                                                           const std::filesystem::path& executable) {
  auto image = icons.icon_of(executable, kShellIconSize);
  if (!image) {
    auto code = image.error().code();
    bool missing = code == platform::kProgramIconMissing;
    core::log::debug("tool_icons")
        .kv("target", "tool_icon")
        .kv("action", missing ? "shell_item" : "shell_image")
        .kv("status", "error");
    return core::fail(
        std::string(missing ? platform::kProgramIconMissing : platform::kProgramIconUnloadable));
  }
  if (image->width < 1 || image->width > 512 || image->height < 1 || image->height > 512 ||
      image->rgba.size() < std::size_t{image->width} * image->height * 4)
    return core::fail("tool_icon_bitmap_failed");
  core::RgbaImage rgba{image->width, image->height, std::move(image->rgba)};
  // Drops bytes beyond the last pixel; the check above rules out a short buffer, so nothing is
  // padded.
  rgba.pixels.resize(std::size_t{rgba.width} * rgba.height * 4);
  auto png = core::encode_rgba_png(rgba);
  if (!png) return core::fail("tool_icon_encode_failed");
  return fit_icon_png(*png);
}

}  // namespace tavolet::tools

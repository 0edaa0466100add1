// PNG in and out for RGBA images (8 bits a channel, rows top to bottom), over libpng.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace tavolet::core {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, R, G, B, A
};

// Any PNG colour type and depth, expanded to 8-bit RGBA. "invalid_png:<libpng's message>" when the bytes are
// not a PNG libpng can read.
Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes);

// An 8-bit RGBA PNG of the image; "invalid_png_image" when the pixel buffer does not match the size.
Result<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image);

// The same for images that must be encoded quickly (screen frames): 8-bit RGBA, not interlaced, the fastest
// compression level and the Sub row filter only, written through zlib directly; a large image is deflated in
// horizontal bands on several threads at once and the bands joined into one stream. "invalid_png_image" as
// above, "png_encode_failed" when zlib fails.
Result<std::vector<std::uint8_t>> encode_rgba_png_fast(const RgbaImage& image);

}  // namespace tavolet::core

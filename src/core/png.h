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

// The largest image a caller takes. The defaults are the largest the program takes anywhere.
struct PngBounds {
  std::uint32_t max_width = 32767;
  std::uint32_t max_height = 32767;
  std::uint64_t max_pixels = 100'000'000;
};

// Any PNG colour type and depth, expanded to 8-bit RGBA. "invalid_png:<libpng's message>" when the bytes are
// not a PNG libpng can read, and "invalid_png:larger than allowed" when the header claims more than the
// bounds, before anything is allocated for the pixels. The header is not trusted beyond that: a size its
// image data could not fill is refused at once, and the pixels grow as rows decode, so a short file that
// claims a large image costs what it holds, not what it claims.
Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, const PngBounds& bounds = {});

// An 8-bit RGBA PNG of the image at libpng's default compression, compressed once; "invalid_png_image" when
// the pixel buffer does not match the size.
Result<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image);

// The same for images that must be encoded quickly (screen frames): 8-bit RGBA, not interlaced, the fastest
// compression level and the Sub row filter only, written through zlib directly; a large image is deflated in
// horizontal bands on several threads at once and the bands joined into one stream. "invalid_png_image" as
// above, "png_encode_failed" when zlib fails.
Result<std::vector<std::uint8_t>> encode_rgba_png_fast(const RgbaImage& image);

// The same for an opaque image (a screen frame shown by a page): 8-bit RGB, the alpha left out. A quarter
// fewer bytes to deflate, and a reader fills its pixels without looking at an alpha channel.
Result<std::vector<std::uint8_t>> encode_opaque_png_fast(const RgbaImage& image);

// An image in the colour type a PNG file has: 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA) channels of
// 8 or 16 bits, each sample held as a number up to 255 or 65535, rows top to bottom. Palette images and
// grey below 8 bits read as 8 bits; a tRNS chunk becomes an alpha channel.
struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;
  int bit_depth = 8;
  std::vector<std::uint16_t> samples;  // width * height * channels
};

// Like decode_png_rgba (the same errors and bounds), keeping the file's channels and depth.
Result<PngImage> decode_png_native(std::span<const std::uint8_t> bytes, const PngBounds& bounds = {});

// A PNG of the image in its own colour type and depth; "invalid_png_image" when the channels, depth or
// sample count do not make an image, "png_encode_failed" when libpng fails.
Result<std::vector<std::uint8_t>> encode_png(const PngImage& image);

}  // namespace tavolet::core

/*
 * Turns encoded image bytes into a PngImage of interleaved 8- or 16-bit samples, and scales such
 * images. decode_image picks a decoder from the leading bytes; each decoder holds the header's
 * size against the caller's ImageLimits through within_limits before it sizes its pixel buffer.
 * The decoders built on giflib, libtiff and libjpeg feed their library from the caller's memory
 * and release its handle on failure paths as well. Radiance and OpenEXR files are only measured,
 * then refused with a code of their own. Scaling is separate: fit_into_box chooses a size and
 * resample_area produces the pixels.
 */
#include "core/image_decode.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::core {

namespace {

// The shared refusal for malformed, unsupported and oversized input alike; a caller sees
// "image_invalid" for all three.
std::unexpected<Error> invalid() { return fail("image_invalid"); }

// The header's size against the caller's box and memory limit, before any pixel is allocated.
bool within_limits(const ImageLimits& l, std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                   std::uint64_t sample_bytes) {
  // The sides are checked first, so the product below is formed only from sides the caller's box
  // admits. Zero sides are refused here, which lets decoders divide by the width or subtract one
  // from a side.
  if (w < 1 || h < 1 || w > l.max_width || h > l.max_height) return false;
  // The cost is counted in decoded bytes: 1000 x 1000 pixels with 4 channels of 1 byte need
  // 4,000,000.
  return w * h * channels * sample_bytes <= l.max_decoded_bytes;
}

Result<PngImage> decode_png(std::span<const std::uint8_t> d, const ImageLimits& l) {
  // IHDR: width and height (big-endian) at 16 and 20, bit depth at 24, colour type at 25.
  if (d.size() < 26) return invalid();
  // The top byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  const std::uint64_t w = (std::uint64_t{d[16]} << 24) | (d[17] << 16) | (d[18] << 8) | d[19];
  const std::uint64_t h = (std::uint64_t{d[20]} << 24) | (d[21] << 16) | (d[22] << 8) | d[23];
  const int depth = d[24];
  const int type = d[25];
  // A palette or a tRNS chunk may add alpha: the largest layout counts.
  const std::uint64_t channels = type == 0 ? 2 : type == 4 ? 2 : 4;
  // Depths below 8 count as one byte a sample, since a sample is never charged less than that;
  // depth 16 counts as two.
  if (!within_limits(l, w, h, channels, depth == 16 ? 2 : 1)) return invalid();
  const PngBounds bounds{l.max_width, l.max_height, w * h};
  auto image = decode_png_native(d, bounds);
  // The code stays "image_invalid" whatever the native decoder reports; its own text is passed
  // along as the second argument.
  if (!image) return fail("image_invalid", image.error().text());
  return image;
}

// Reads without a bounds check, as do le16u and be32u: the caller must have made sure that the
// last byte read lies inside d. Bytes 28 00 00 00 give 40.
std::uint32_t le32u(std::span<const std::uint8_t> d, std::size_t i) {
  return d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t{d[i + 3]} << 24);
}
std::uint16_t le16u(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
}
std::uint32_t be32u(std::span<const std::uint8_t> d, std::size_t i) {
  return (std::uint32_t{d[i]} << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
}


// A device-independent bitmap: the info header (BITMAPINFOHEADER or later) at d[0], uncompressed pixels
// of 1, 4, 8, 24 or 32 bits at `pixels`. In an icon the header's height counts the colour rows and the
// transparency mask's rows together, and the mask (1 bit a pixel, 1 = transparent) follows the colours.
Result<PngImage> decode_dib(std::span<const std::uint8_t> d, std::size_t pixels, bool icon, const ImageLimits& l) {
  // Every fixed field read below lies within the first 40 bytes, so this one check covers them.
  // `pixels` is an offset from d[0], not from the start of a file.
  if (d.size() < 40) return invalid();
  const std::uint32_t header = le32u(d, 0);
  const auto width = static_cast<std::int32_t>(le32u(d, 4));
  // The sign carries the row order: negative means the top row is stored first, positive means the
  // bottom row is.
  auto height = static_cast<std::int32_t>(le32u(d, 8));
  const std::uint16_t bpp = le16u(d, 14);
  const std::uint32_t compression = le32u(d, 16);
  std::uint32_t colours = le32u(d, 32);
  // Compression 0 is plain uncompressed pixels. The header's own length must fit in d because the
  // palette, and in icons the pixels, are located by it.
  if (header < 40 || header > d.size() || compression != 0 || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min())
    return invalid();
  const bool top_down = height < 0;
  std::uint64_t h = static_cast<std::uint64_t>(top_down ? -std::int64_t{height} : height);
  // A 32 x 32 icon stores height 64, so 64 / 2 = 32 colour rows remain. A stored height of 1
  // becomes 0 and is refused by within_limits.
  if (icon) h /= 2;
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  if (!within_limits(l, w, h, 4, 1)) return invalid();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return invalid();
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // A count of 0 means the full palette; a count too large for the depth is cut to it. At 4 bits
    // both give 16 entries.
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    const std::size_t at = header;
    // Palette entries take four bytes each, in the order blue, green, red, unused; they are stored
    // here as red, green, blue.
    if (at + std::size_t{colours} * 4 > d.size()) return invalid();
    for (std::uint32_t i = 0; i < colours; ++i)
      palette.push_back({d[at + i * 4 + 2], d[at + i * 4 + 1], d[at + i * 4]});
    // An icon entry has no file header to say where its pixels start, so the argument is replaced:
    // they follow the palette directly, or the header when there is no palette.
    if (icon) pixels = at + std::size_t{colours} * 4;
  } else if (icon) {
    pixels = header;
  }
  // Rows are padded to a multiple of four bytes. Five pixels of 24 bits are 120 bits, (120 + 31) /
  // 32 = 4 words, so 16 bytes a row instead of 15.
  const std::size_t stride = ((w * bpp + 31) / 32) * 4;
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  // Testing `pixels` first keeps the subtraction from wrapping below zero. Only the colour rows
  // are required; a missing mask is handled next.
  if (pixels > d.size() || stride * h > d.size() - pixels) return invalid();
  // An icon whose data ends before a complete mask still decodes, simply without one.
  const bool has_mask = icon && pixels + stride * h + mask_stride * h <= d.size();
  // The fourth byte counts as alpha only in 32-bit icons. In a 32-bit BMP it is ignored and the
  // pixel is opaque.
  const bool alpha = bpp == 32 && icon;
  PngImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.channels = 4;
  out.bit_depth = 8;
  out.samples.resize(w * h * 4);
  for (std::uint64_t row = 0; row < h; ++row) {
    // Output rows run from the top down. In a bottom-up image of 4 rows, output row 0 reads stored
    // row 3.
    const std::uint64_t src_row = top_down ? row : h - 1 - row;
    const auto* line = d.data() + pixels + src_row * stride;
    // The mask rows follow the same order as the colour rows, so the same src_row serves both. The
    // pointer is read only when has_mask is true.
    const auto* mask = d.data() + pixels + stride * h + src_row * mask_stride;
    for (std::uint64_t x = 0; x < w; ++x) {
      std::array<std::uint8_t, 4> px{0, 0, 0, 255};
      if (bpp <= 8) {
        const std::uint64_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits of a byte. With 4 bits and x = 1, bit is 4
        // and the shift 8 - 4 - 4 = 0, the low half of byte 0; with 1 bit and x = 10, it is byte 1
        // shifted by 5.
        const unsigned index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the depth allows: with 3 declared colours at 4 bits,
        // indices 3 to 15 name nothing and the image is refused.
        if (index >= palette.size()) return invalid();
        px = {palette[index][0], palette[index][1], palette[index][2], 255};
      } else {
        const auto* p = line + x * (bpp / 8);
        px = {p[2], p[1], p[0], static_cast<std::uint8_t>(alpha ? p[3] : 255)};
      }
      // A set mask bit makes the pixel transparent but keeps its colour. Where the pixels bring
      // their own alpha the mask is not consulted.
      if (has_mask && !alpha && ((mask[x / 8] >> (7 - x % 8)) & 1)) px[3] = 0;
      std::copy(px.begin(), px.end(), out.samples.begin() + static_cast<std::ptrdiff_t>((row * w + x) * 4));
    }
  }
  return out;
}

Result<PngImage> decode_bmp(std::span<const std::uint8_t> d, const ImageLimits& l) {
  if (d.size() < 14 + 40) return invalid();
  const std::uint32_t offset = le32u(d, 10);
  // The file counts the pixel offset from its own start while decode_dib counts from the info
  // header, 14 bytes later. An offset of 54 becomes 40, directly after a 40-byte header.
  if (offset < 14 || offset > d.size()) return invalid();
  return decode_dib(d.subspan(14), offset - 14, false, l);
}

// farbfeld: "farbfeld", width and height (32 bits, big-endian), then 16-bit big-endian RGBA.
Result<PngImage> decode_farbfeld(std::span<const std::uint8_t> d, const ImageLimits& l) {
  if (d.size() < 16) return invalid();
  const std::uint64_t w = be32u(d, 8), h = be32u(d, 12);
  // The limit check runs first, so w * h * 8 (four samples of two bytes) is formed only for an
  // admitted size. Bytes after the last pixel are ignored.
  if (!within_limits(l, w, h, 4, 2) || d.size() - 16 < w * h * 8) return invalid();
  PngImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, 16, {}};
  out.samples.resize(w * h * 4);
  // Each sample is two bytes with the high one first, starting after the 16-byte header: sample 0
  // comes from bytes 16 and 17.
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<std::uint16_t>((d[16 + 2 * i] << 8) | d[17 + 2 * i]);
  return out;
}

// PNM: P1 to P6 (bitmap, grey, colour; text or binary). Samples are scaled to the full 8 or 16 bits.
Result<PngImage> decode_pnm(std::span<const std::uint8_t> d, const ImageLimits& l) {
  // Reading d[1] unchecked relies on sniff_image_format, which reports pnm only for at least two
  // bytes with a second one from '1' to '7'.
  const char kind = static_cast<char>(d[1]);
  // P7 has a different header layout; it is recognised as PNM but not decoded.
  if (kind == '7') return invalid();
  std::size_t at = 2;
  // Moves `at` past blanks and comments, in any mixture; a comment runs from '#' to the end of its
  // line.
  auto skip = [&] {
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (d[at] == ' ' || d[at] == '\t' || d[at] == '\n' || d[at] == '\r') {
        ++at;
      } else {
        break;
      }
    }
  };
  // Reads the next decimal number and leaves `at` on the byte after it. It takes nine digits at
  // most, so the value cannot pass 999,999,999; no digit at all gives nullopt.
  auto number = [&]() -> std::optional<std::uint64_t> {
    skip();
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (at < d.size() && d[at] >= '0' && d[at] <= '9' && digits < 9) v = v * 10 + (d[at++] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    return v;
  };
  const bool bitmap = kind == '1' || kind == '4';
  // Kinds 1 to 3 write samples as text and 4 to 6 as binary; the plain comparison works because 7
  // has already been refused.
  const bool text = kind <= '3';
  const int channels = (kind == '3' || kind == '6') ? 3 : 1;
  // The two calls run in order and share `at`, so the width must be read before the height, and
  // both before the maximum.
  auto w = number(), h = number();
  // A bitmap's header has no maximum value, so none may be read there: the number would be taken
  // from the raster.
  std::optional<std::uint64_t> maxval = bitmap ? std::optional<std::uint64_t>(1) : number();
  // The presence tests come first because the later conditions dereference the values.
  if (!w || !h || !maxval || *maxval < 1 || *maxval > 65535 ||
      !within_limits(l, *w, *h, channels, *maxval > 255 ? 2 : 1))
    return invalid();
  if (!text) {
    if (at >= d.size()) return invalid();
    ++at;  // the one whitespace byte before the binary raster
  }
  const int depth = *maxval > 255 ? 16 : 8;
  const std::uint64_t full = depth == 16 ? 65535 : 255;
  PngImage out{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), channels, depth, {}};
  const std::uint64_t count = *w * *h * channels;
  out.samples.resize(count);
  // Packed bitmap rows start on a byte boundary: a width of 10 takes 2 bytes, the last 6 bits
  // being padding.
  const std::size_t row_bytes = (*w + 7) / 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t v = 0;
    // Since rows are padded, the bit's place is worked out from its row and column instead of from
    // the running index i.
    if (kind == '4') {
      const std::uint64_t y = i / *w, x = i % *w;
      const std::size_t byte = at + y * row_bytes + x / 8;
      // The raster's length is checked sample by sample, in each branch, so a truncated file is
      // refused and not filled in.
      if (byte >= d.size()) return invalid();
      v = (d[byte] >> (7 - x % 8)) & 1;
    } else if (text) {
      // Text bitmap digits may stand without blanks between them: "0110" is four pixels. number()
      // would read it as one value, so a single character is taken.
      if (kind == '1') {
        skip();
        if (at >= d.size() || (d[at] != '0' && d[at] != '1')) return invalid();
        v = d[at++] - '0';
      } else {
        auto n = number();
        if (!n || *n > *maxval) return invalid();
        v = *n;
      }
    } else if (*maxval > 255) {
      // Once the maximum passes 255 each binary sample takes two bytes, high byte first.
      if (at + 2 * i + 1 >= d.size()) return invalid();
      v = (std::uint64_t{d[at + 2 * i]} << 8) | d[at + 2 * i + 1];
    } else {
      if (at + i >= d.size()) return invalid();
      v = d[at + i];
    }
    // A sample above the maximum would scale past full range. Scaling rounds to nearest by adding
    // half the maximum: 50 of 100 gives (50 * 255 + 50) / 100 = 128.
    if (v > *maxval) return invalid();
    // In a bitmap 1 is black.
    out.samples[i] = static_cast<std::uint16_t>(bitmap ? (v ? 0 : full) : (v * full + *maxval / 2) / *maxval);
  }
  return out;
}

// An ICO is a directory of images; the largest entry within the limits is taken. Entries may be PNG files
// or bare DIBs (bitmaps without their file header).
Result<PngImage> decode_ico(std::span<const std::uint8_t> d, const ImageLimits& l) {
  if (d.size() < 6) return invalid();
  std::size_t count = le16u(d, 4);
  // The directory is a 6-byte header followed by 16 bytes for each entry, and must be there in
  // full before any entry is read.
  if (count == 0 || d.size() < 6 + count * 16) return invalid();
  std::optional<std::span<const std::uint8_t>> best;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    std::uint64_t w = d[e] ? d[e] : 256;
    std::uint64_t h = d[e + 1] ? d[e + 1] : 256;
    const std::uint32_t size = le32u(d, e + 8);
    const std::uint32_t offset = le32u(d, e + 12);
    // The sum is made in 64 bits so that a large offset plus size cannot wrap. A bad entry is
    // skipped, not fatal, because another one may still be usable.
    if (size == 0 || std::uint64_t{offset} + size > d.size()) continue;
    auto data = d.subspan(offset, size);
    // The entry's own header is the truth about its size.
    if (sniff_image_format(data) == ImageFormat::png && data.size() >= 24) {
      // In a PNG entry these are the IHDR width and height, which is why at least 24 bytes are
      // required.
      w = be32u(data, 16);
      h = be32u(data, 20);
    } else if (data.size() >= 40) {
      // Widening to 64 bits before abs keeps the lowest 32-bit value well defined. The height is
      // halved because it counts the mask's rows too.
      w = static_cast<std::uint64_t>(std::abs(std::int64_t{static_cast<std::int32_t>(le32u(data, 4))}));
      h = static_cast<std::uint64_t>(std::abs(std::int64_t{static_cast<std::int32_t>(le32u(data, 8))})) / 2;
    } else {
      continue;
    }
    // An entry over the limits is passed over, so a smaller one in the same icon can still be
    // chosen.
    if (!within_limits(l, w, h, 4, 1)) continue;
    // The comparison is strict, so the first of several equally large entries wins: of 16 x 16, 32
    // x 32 and 32 x 32, the second is kept.
    if (!best || w * h > best_area) {
      best = data;
      best_area = w * h;
    }
  }
  if (!best) return invalid();
  // Only the chosen entry is decoded. If that fails, the whole icon fails; no smaller entry is
  // tried in its place.
  if (sniff_image_format(*best) == ImageFormat::png) return decode_png(*best, l);
  return decode_dib(*best, 0, true, l);
}

// Area averaging: each output pixel is the rounded mean of the source pixels whose columns and rows lie in
// its footprint [ceil(start), ceil(end)); where a footprint holds no whole column or row (enlargement), the
// two neighbouring source pixels in that direction are blended by the mean of the edges' fractional parts.
// Every channel, alpha too, is averaged alike, in the image's own channels and depth.
PngImage resample(const PngImage& src, std::uint32_t nw, std::uint32_t nh) {
  // The source needs at least one column and one row: width - 1 and height - 1 below would wrap to
  // a huge value for zero.
  const int ch = src.channels;
  PngImage out;
  out.width = nw;
  out.height = nh;
  out.channels = ch;
  out.bit_depth = src.bit_depth;
  out.samples.resize(std::size_t{nw} * nh * ch);
  const long max = src.bit_depth == 16 ? 65535 : 255;
  // A footprint's edges are multiples of width / nw, kept as exact fractions: an edge on a source column's
  // boundary then has no fractional part (in floating point 23 * (16 / 48) + 16 / 48 is 7.999..., whose
  // fraction would weigh the next column almost whole).
  auto edge = [](std::uint64_t numerator, std::uint32_t denominator) {
    struct Edge {
      std::uint32_t ceiling;
      double fraction;
    };
    // Going from 5 columns to 3, the edges are 0, 5/3, 10/3 and 5, with ceilings 0, 2, 4 and 5.
    // The outputs therefore average columns 0-1, 2-3 and 4, and no column is used twice.
    return Edge{static_cast<std::uint32_t>((numerator + denominator - 1) / denominator),
                static_cast<double>(numerator % denominator) / denominator};
  };
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<double>(src.samples[(std::size_t{y} * src.width + x) * ch + c]);
  };
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    const auto bf = edge(std::uint64_t{oy} * src.height, nh),
               tf = edge(std::uint64_t{oy + 1} * src.height, nh);
    // Holding the start to the last row leaves that row for a footprint beginning beyond it.
    // `bottom` is the lower row index, so it is the upper edge in the picture.
    auto bottom = std::min<std::uint32_t>(bf.ceiling, src.height - 1);
    auto top = std::clamp<std::uint32_t>(tf.ceiling, bottom, src.height);
    double fy = (bf.fraction + tf.fraction) / 2;
    for (std::uint32_t ox = 0; ox < nw; ++ox) {
      const auto lf = edge(std::uint64_t{ox} * src.width, nw),
                 rf = edge(std::uint64_t{ox + 1} * src.width, nw);
      auto left = std::min<std::uint32_t>(lf.ceiling, src.width - 1);
      auto right = std::clamp<std::uint32_t>(rf.ceiling, left, src.width);
      // Going from 2 columns to 4, output 1 spans 0.5 to 1: both ceilings are 1, so no whole
      // column lies inside. fx is (0.5 + 0) / 2 = 0.25, and the result is 0.75 of column 0 plus
      // 0.25 of column 1.
      double fx = (lf.fraction + rf.fraction) / 2;
      for (int c = 0; c < ch; ++c) {
        double value = 0;
        if (bottom != top && left != right) {
          double sum = 0;
          for (auto y = bottom; y < top; ++y)
            for (auto x = left; x < right; ++x) sum += px(x, y, c);
          value = sum / (double(top - bottom) * double(right - left));
        } else if (bottom != top) {
          // A footprint inside one column (left == right > 0): columns right-1 and right are blended.
          double sum = 0;
          for (auto y = bottom; y < top; ++y) sum += px(right - 1, y, c) * (1 - fx) + px(right, y, c) * fx;
          value = sum / double(top - bottom);
        } else if (left != right) {
          // The counterpart for a footprint inside one row: rows bottom - 1 and bottom are blended
          // for each column, then averaged across the columns.
          double sum = 0;
          for (auto x = left; x < right; ++x) sum += px(x, bottom - 1, c) * (1 - fy) + px(x, bottom, c) * fy;
          value = sum / double(right - left);
        } else {
          // With neither a whole column nor a whole row, the four surrounding pixels are blended,
          // first across by fx and then down by fy.
          double upper = px(right - 1, bottom - 1, c) * (1 - fx) + px(right, bottom - 1, c) * fx;
          double lower = px(right - 1, bottom, c) * (1 - fx) + px(right, bottom, c) * fx;
          value = upper * (1 - fy) + lower * fy;
        }
        out.samples[(std::size_t{oy} * nw + ox) * ch + c] =
            static_cast<std::uint16_t>(std::clamp<long>(std::lround(value), 0, max));
      }
    }
  }
  return out;
}

// Radiance HDR: header lines up to an empty one, then the resolution line ("-Y 32 +X 64").
std::optional<std::pair<long, long>> hdr_size(std::span<const std::uint8_t> d) {
  // Only the first 4096 bytes are searched; a header whose empty line comes later yields no size.
  std::string_view text(reinterpret_cast<const char*>(d.data()), std::min<std::size_t>(d.size(), 4096));
  auto blank = text.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  auto line = text.substr(blank + 2);
  line = line.substr(0, line.find('\n'));
  long h = 0, w = 0;
  char sy = 0, sx = 0, ay = 0, ax = 0;
  // sscanf needs a terminating zero, which a string_view into the file's bytes does not provide.
  std::string copy(line);
  // Each axis is a sign, a letter and a count. All six fields must be read, or the line gives no
  // size.
  if (std::sscanf(copy.c_str(), "%c%c %ld %c%c %ld", &sy, &ay, &h, &sx, &ax, &w) != 6) return std::nullopt;
  // The axes may come in either order. "-Y 32 +X 64" already gives h = 32 and w = 64; with X first
  // the two numbers landed the wrong way round.
  if (ay == 'X') std::swap(h, w);
  return std::pair{w, h};
}

// OpenEXR: the magic and version, then attributes (name, type, size, value) up to an empty name; the size
// is the dataWindow box.
std::optional<std::pair<long, long>> exr_size(std::span<const std::uint8_t> d) {
  // Skips four bytes of magic and four of version.
  std::size_t at = 8;
  // Reads a zero-terminated string at `at` and moves past its zero. Without a terminator before
  // the end of the data it returns false and leaves `at` alone.
  auto cstr = [&](std::string& out) {
    auto end = std::find(d.begin() + static_cast<std::ptrdiff_t>(std::min(at, d.size())), d.end(), 0);
    if (end == d.end()) return false;
    out.assign(reinterpret_cast<const char*>(d.data()) + at, static_cast<std::size_t>(end - d.begin()) - at);
    at = static_cast<std::size_t>(end - d.begin()) + 1;
    return true;
  };
  auto le32 = [&](std::size_t i) {
    return static_cast<std::int32_t>(d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t{d[i + 3]} << 24));
  };
  while (at < d.size()) {
    std::string name, type;
    if (!cstr(name)) return std::nullopt;
    // An empty name closes the header, so no usable dataWindow was found before it.
    if (name.empty()) return std::nullopt;
    if (!cstr(type) || at + 4 > d.size()) return std::nullopt;
    auto size = le32(at);
    at += 4;
    // A negative size would turn into a huge one when cast, so it is refused before the range
    // check.
    if (size < 0 || at + static_cast<std::size_t>(size) > d.size()) return std::nullopt;
    if (name == "dataWindow" && type == "box2i" && size == 16) {
      // The box holds xMin, yMin, xMax and yMax, and both corners belong to the image: 0 to 1919
      // is 1919 - 0 + 1 = 1920 columns.
      long w = long{le32(at + 8)} - le32(at) + 1;
      long h = long{le32(at + 12)} - le32(at + 4) + 1;
      return std::pair{w, h};
    }
    // Steps over the value of any other attribute, to the next name.
    at += static_cast<std::size_t>(size);
  }
  return std::nullopt;
}


// ---- JPEG (libjpeg-turbo) -----------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg hands back only a pointer to the manager, and jpeg_fail
  // casts that pointer to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. This one
// jumps back to the setjmp in run_jpeg instead.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
// Drops warnings and trace messages, those about damaged data included; decoding then goes on, and
// only error_exit stops it.
void jpeg_quiet(j_common_ptr, int) {}

// Sizes a buffer for run_jpeg without letting an exception out: memory the machine cannot give must still
// reach jpeg_destroy_decompress, or libjpeg's pools are lost with it.
template <class T>
bool sized(std::vector<T>& buffer, std::size_t size) noexcept {
  try {
    buffer.assign(size, T{});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Only plain data lives across the setjmp: the pixels and the row being read go into buffers owned outside
// the jump's reach (a longjmp out of jpeg_read_scanlines skips every destructor of this frame).
bool run_jpeg(std::span<const std::uint8_t> d, const ImageLimits& l, PngImage& out, std::vector<JSAMPLE>& row,
              bool& over_limits) {
  // Zeroed first, so that jpeg_destroy_decompress finds no memory manager to release if creation
  // itself fails and jumps.
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  // setjmp returns 0 when armed and 1 after jpeg_fail's jump. It must come before the first
  // libjpeg call that can fail, since the jump needs a live target.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The source reads straight from d without a copy, so d must stay valid until the decompressor
  // is destroyed.
  jpeg_mem_src(&info, d.data(), static_cast<unsigned long>(d.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  if (!grey && info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB) {
    jpeg_destroy_decompress(&info);  // CMYK and YCCK have no RGB conversion here
    return false;
  }
  info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  const int channels = grey ? 1 : 3;
  if (!within_limits(l, info.image_width, info.image_height, channels, 1)) {
    over_limits = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  // libjpeg's own working memory stays within the same limit.
  info.mem->max_memory_to_use = static_cast<long>(l.max_decoded_bytes);
  // The output size is read only after this call, which settles output_width and output_height for
  // the chosen settings.
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.channels = channels;
  out.bit_depth = 8;
  if (!sized(out.samples, std::size_t{out.width} * out.height * channels) ||
      !sized(row, std::size_t{out.width} * channels)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    // Taken before the read because jpeg_read_scanlines advances output_scanline; used afterwards,
    // it would place every row one too low.
    const auto y = info.output_scanline;
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    std::copy(row.begin(), row.end(), out.samples.begin() + static_cast<std::ptrdiff_t>(y * row.size()));
  }
  // Ending before all rows are read is an error to libjpeg, so leaving the loop early goes through
  // jpeg_fail and returns false.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Result<PngImage> decode_jpeg(std::span<const std::uint8_t> d, const ImageLimits& l) {
  // The buffers belong to this frame, below the one holding the setjmp, so their destructors run
  // normally even after a jump.
  PngImage out;
  std::vector<JSAMPLE> row;
  bool over = false;
  if (!run_jpeg(d, l, out, row, over)) return invalid();
  return out;
}

// ---- GIF (giflib): the first frame on a transparent canvas of the logical screen --------------------

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// giflib's read callback. At the end of the data it copies fewer bytes than wanted, down to 0, and
// giflib takes the short count as a read failure.
int gif_read(GifFileType* gif, GifByteType* to, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)),
                                       source->bytes.size() - source->at);
  std::memcpy(to, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

Result<PngImage> decode_gif(std::span<const std::uint8_t> d, const ImageLimits& l) {
  GifSource source{d};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read, &error);
  if (!gif) return invalid();
  // Closes the handle on every return from here on, the early failures included.
  struct Closer {
    GifFileType* gif;
    ~Closer() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } closer{gif};
  if (!within_limits(l, gif->SWidth, gif->SHeight, 4, 1)) return invalid();
  const std::uint32_t w = static_cast<std::uint32_t>(gif->SWidth), h = static_cast<std::uint32_t>(gif->SHeight);
  // -1 equals no pixel index, so without a graphics control block nothing is treated as
  // transparent.
  int transparent = -1;
  // Walks the records up to the first image and returns from inside the loop. Reaching the
  // terminator first means the file holds no image.
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return invalid();
    if (record == TERMINATE_RECORD_TYPE) return invalid();
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return invalid();
      // block[0] is the block's length; bit 0 of block[1] says that a transparent index is given,
      // and block[4] is that index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      // All sub-blocks of an extension have to be consumed before the next record type can be
      // read.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return invalid();
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return invalid();
    const auto& desc = gif->Image;
    // The frame's own colour table takes precedence over the one for the whole screen.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    // The frame must lie wholly inside the logical screen, since its pixels are written to the
    // canvas below without a further check.
    if (!map || desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        std::uint64_t(desc.Left) + desc.Width > w || std::uint64_t(desc.Top) + desc.Height > h)
      return invalid();
    std::vector<GifPixelType> indices(static_cast<std::size_t>(desc.Width) * desc.Height);
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9; each line is read straight into its final place.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass])
          if (DGifGetLine(gif, indices.data() + static_cast<std::size_t>(y) * desc.Width, desc.Width) ==
              GIF_ERROR)
            return invalid();
    } else {
      for (int y = 0; y < desc.Height; ++y)
        if (DGifGetLine(gif, indices.data() + static_cast<std::size_t>(y) * desc.Width, desc.Width) ==
            GIF_ERROR)
          return invalid();
    }
    PngImage out{w, h, 4, 8, {}};
    // Starts fully transparent, so canvas outside the frame and pixels skipped below need no
    // writing.
    out.samples.assign(std::size_t{w} * h * 4, 0);
    for (int y = 0; y < desc.Height; ++y)
      for (int x = 0; x < desc.Width; ++x) {
        const int index = indices[static_cast<std::size_t>(y) * desc.Width + x];
        // An index beyond the colour table is left transparent, like the transparent index itself,
        // and does not fail the image.
        if (index == transparent || index >= map->ColorCount) continue;
        const auto& c = map->Colors[index];
        auto* p = &out.samples[((std::size_t(desc.Top) + y) * w + desc.Left + x) * 4];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    return out;
  }
}

// ---- WebP (libwebp): still images; an animation does not decode ---------------------------------------

Result<PngImage> decode_webp(std::span<const std::uint8_t> d, const ImageLimits& l) {
  WebPBitstreamFeatures features{};
  // This reads only the header's features, so the size is known and checked before any pixel is
  // decoded.
  if (WebPGetFeatures(d.data(), d.size(), &features) != VP8_STATUS_OK || features.has_animation)
    return invalid();
  const int channels = features.has_alpha ? 4 : 3;
  if (!within_limits(l, static_cast<std::uint64_t>(std::max(features.width, 0)),
                     static_cast<std::uint64_t>(std::max(features.height, 0)), channels, 1))
    return invalid();
  const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
  // libwebp writes 8-bit samples, while PngImage's samples also have to hold 16-bit values; the
  // bytes go here first and are widened afterwards.
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * channels);
  const int stride = static_cast<int>(w) * channels;
  const auto* done = channels == 4 ? WebPDecodeRGBAInto(d.data(), d.size(), pixels.data(), pixels.size(), stride)
                                   : WebPDecodeRGBInto(d.data(), d.size(), pixels.data(), pixels.size(), stride);
  if (!done) return invalid();
  PngImage out{w, h, channels, 8, {}};
  out.samples.assign(pixels.begin(), pixels.end());
  return out;
}

// ---- TIFF (libtiff): any layout libtiff's RGBA reader takes, as 8-bit RGBA ---------------------------

struct TiffSource {
  // An in-memory file for libtiff: the callbacks below receive it as their handle, and `at` is the
  // file position.
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* to, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  // A seek may have left the position past the end. Testing that first keeps the subtraction below
  // from wrapping, and such a read returns nothing.
  if (n < 0 || s->at > s->bytes.size()) return 0;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->at);
  std::memcpy(to, s->bytes.data() + s->at, count);
  s->at += count;
  return static_cast<tmsize_t>(count);
}
// The source is read-only, so a write reports that no bytes were taken.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : s->bytes.size();
  // The offset is unsigned, so a step backwards arrives as a wrapped value and the addition wraps
  // back to the right place. The result is not held to the data's length; tiff_read deals with
  // that.
  s->at = base + offset;
  return s->at;
}
// There is nothing to release: the bytes belong to the caller of decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// Returning 0 says the data cannot be mapped, which leaves libtiff to fetch it through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// A nonzero return marks the message as handled, so libtiff does not pass it on to its global
// handlers.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<PngImage> decode_tiff(std::span<const std::uint8_t> d, const ImageLimits& l) {
  TiffSource source{d};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return invalid();
  // libtiff's own buffers (directories, strips) stay near the pixels' own limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(l.max_decoded_bytes + 1'048'576));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  // The "m" in the mode turns off memory mapping. `source` is passed by address and must outlive
  // the handle.
  TIFF* tiff = TIFFClientOpenExt("image", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
  // libtiff needs the options only during the open, so they are freed before its result is
  // examined.
  TIFFOpenOptionsFree(options);
  if (!tiff) return invalid();
  struct Closer {
    TIFF* tiff;
    ~Closer() { TIFFClose(tiff); }
  } closer{tiff};
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h)) return invalid();
  if (!within_limits(l, w, h, 4, 1)) return invalid();
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  // The orientation puts the top row first in the raster, matching PngImage. The final 0 tells
  // libtiff not to stop at the first read error.
  if (!TIFFReadRGBAImageOriented(tiff, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return invalid();
  PngImage out{w, h, 4, 8, {}};
  out.samples.resize(raster.size() * 4);
  // Each raster element packs four 8-bit channels into one 32-bit word; libtiff's macros take them
  // apart whatever the machine's byte order.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    out.samples[i * 4] = static_cast<std::uint16_t>(TIFFGetR(raster[i]));
    out.samples[i * 4 + 1] = static_cast<std::uint16_t>(TIFFGetG(raster[i]));
    out.samples[i * 4 + 2] = static_cast<std::uint16_t>(TIFFGetB(raster[i]));
    out.samples[i * 4 + 3] = static_cast<std::uint16_t>(TIFFGetA(raster[i]));
  }
  return out;
}

// ---- DDS: uncompressed RGB(A) by bit masks, and the block formats DXT1, DXT3 and DXT5 ----------------

std::array<std::array<std::uint8_t, 4>, 4> dxt_colours(const std::uint8_t* b, bool dxt1) {
  // Widens a 5-6-5 colour to 8 bits a channel, rounding down: a red of 16 gives 16 * 255 / 31 =
  // 131, and 31 gives 255.
  auto expand = [](std::uint16_t c) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(((c >> 11) & 31) * 255 / 31),
                                       static_cast<std::uint8_t>(((c >> 5) & 63) * 255 / 63),
                                       static_cast<std::uint8_t>((c & 31) * 255 / 31), 255};
  };
  const std::uint16_t c0 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  const std::uint16_t c1 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  std::array<std::array<std::uint8_t, 4>, 4> c{expand(c0), expand(c1), {}, {}};
  for (int i = 0; i < 3; ++i) {
    // The order of the two stored colours selects the mode. With c0 larger, or outside DXT1, there
    // are two steps between them: channels 255 and 0 give 170 and 85. Otherwise there is one
    // midpoint, 127, and the fourth entry is black.
    if (c0 > c1 || !dxt1) {
      c[2][i] = static_cast<std::uint8_t>((2 * c[0][i] + c[1][i]) / 3);
      c[3][i] = static_cast<std::uint8_t>((c[0][i] + 2 * c[1][i]) / 3);
    } else {
      c[2][i] = static_cast<std::uint8_t>((c[0][i] + c[1][i]) / 2);
      c[3][i] = 0;
    }
  }
  c[2][3] = 255;
  // Only in DXT1's other mode is the fourth entry transparent.
  c[3][3] = (c0 > c1 || !dxt1) ? 255 : 0;
  return c;
}

Result<PngImage> decode_dds(std::span<const std::uint8_t> d, const ImageLimits& l) {
  auto le32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t{d[i + 3]} << 24));
  };
  // The magic word takes 4 bytes and the header 124, so every field read below is inside the 128
  // bytes tested here.
  if (d.size() < 128 || le32(4) != 124) return invalid();
  const std::uint32_t h = le32(12), w = le32(16);
  const std::uint32_t flags = le32(80), fourcc = le32(84), bits = le32(88);
  if (!within_limits(l, w, h, 4, 1)) return invalid();
  PngImage out{w, h, 4, 8, {}};
  out.samples.assign(std::size_t{w} * h * 4, 0);
  std::span<const std::uint8_t> data = d.subspan(128);
  if (flags & 0x4) {  // a four-character code: the block formats
    // These are the letters DXT1, DXT3 and DXT5 read as little-endian numbers; any other code is
    // refused.
    const int kind = fourcc == 0x31545844 ? 1 : fourcc == 0x33545844 ? 3 : fourcc == 0x35545844 ? 5 : 0;
    if (kind == 0) return invalid();
    const std::size_t block = kind == 1 ? 8 : 16;
    // Blocks cover 4 x 4 pixels and partial ones are stored whole: a width of 10 takes (10 + 3) /
    // 4 = 3 blocks.
    const std::size_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    if (data.size() < bw * bh * block) return invalid();
    for (std::size_t by = 0; by < bh; ++by)
      for (std::size_t bx = 0; bx < bw; ++bx) {
        const std::uint8_t* b = data.data() + (by * bw + bx) * block;
        std::array<std::uint8_t, 16> alpha;
        alpha.fill(255);
        if (kind == 3) {
          // DXT3 stores 4 bits of alpha a pixel, the low half of each byte first. Multiplying by
          // 17 spans the full range: 15 becomes 255 and 8 becomes 136.
          for (int i = 0; i < 16; ++i) alpha[i] = static_cast<std::uint8_t>(((b[i / 2] >> (4 * (i % 2))) & 15) * 17);
        } else if (kind == 5) {
          // DXT5 stores two alpha ends. If the first is larger, six steps lie between them: for
          // 255 and 0, a[2] is 6 * 255 / 7 = 218. Otherwise there are four steps, and the last two
          // entries are 0 and 255.
          std::array<int, 8> a{b[0], b[1]};
          for (int i = 2; i < 8; ++i)
            a[i] = a[0] > a[1] ? ((8 - i) * a[0] + (i - 1) * a[1]) / 7
                   : i < 6     ? ((6 - i) * a[0] + (i - 1) * a[1]) / 5
                               : (i == 6 ? 0 : 255);
          // The six bytes form one 48-bit number, holding a 3-bit table index for each of the 16
          // pixels, lowest bits first.
          std::uint64_t codes = 0;
          for (int i = 0; i < 6; ++i) codes |= std::uint64_t{b[2 + i]} << (8 * i);
          for (int i = 0; i < 16; ++i) alpha[i] = static_cast<std::uint8_t>(a[(codes >> (3 * i)) & 7]);
        }
        // In DXT3 and DXT5 the first 8 bytes of a block are alpha and the colours follow; a DXT1
        // block is colours only.
        const std::uint8_t* colour = kind == 1 ? b : b + 8;
        const auto c = dxt_colours(colour, kind == 1);
        // le32 takes an offset into d, so the pointer is turned back into one.
        const std::uint32_t indices = le32(static_cast<std::size_t>(colour + 4 - d.data()));
        for (int i = 0; i < 16; ++i) {
          const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Edge blocks reach past the image: at width 10 the third block covers columns 8 to 11,
          // and 10 and 11 are dropped.
          if (x >= w || y >= h) continue;
          auto px = c[(indices >> (2 * i)) & 3];
          // DXT1 keeps the alpha from its colour table, which may be 0; the other two use the
          // separately decoded values.
          if (kind != 1) px[3] = alpha[i];
          std::copy(px.begin(), px.end(), out.samples.begin() + static_cast<std::ptrdiff_t>((y * w + x) * 4));
        }
      }
    return out;
  }
  if (!(flags & 0x40) || (bits != 24 && bits != 32)) return invalid();  // masked RGB(A) only
  // The alpha mask counts only when the flags announce alpha. A mask of 0 leaves its channel at
  // 255, so such pixels are opaque.
  const std::uint32_t masks[4] = {le32(92), le32(96), le32(100), (flags & 0x1) ? le32(104) : 0};
  // Rows are taken as tightly packed, with the length derived from the width and not read from the
  // header.
  const std::size_t bytes = bits / 8, pitch = w * bytes;
  if (data.size() < pitch * h) return invalid();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = data.data() + y * pitch + x * bytes;
      std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (bytes == 4 ? std::uint32_t{p[3]} << 24 : 0);
      for (int c = 0; c < 4; ++c) {
        std::uint32_t m = masks[c];
        std::uint16_t sample = 255;
        // Finds the mask's lowest set bit, then scales the field to 8 bits. For mask 0x3FF the
        // shift is 0 and full is 1023, so 512 becomes 512 * 255 / 1023 = 127. The test for zero
        // also keeps the search loop finite.
        if (m) {
          int shift = 0;
          while (!((m >> shift) & 1)) ++shift;
          const std::uint32_t full = m >> shift;
          sample = static_cast<std::uint16_t>(((v & m) >> shift) * 255 / full);
        }
        out.samples[(y * w + x) * 4 + c] = sample;
      }
    }
  return out;
}

}  // namespace

ImageFormat sniff_image_format(std::span<const std::uint8_t> d) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    // The length test comes first, so input shorter than a signature, empty input included, just
    // does not match.
    return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin());
  };
  auto starts_text = [&](std::string_view sig) {
    return d.size() >= sig.size() && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::png;
  if (starts({0x00, 0x00, 0x01, 0x00})) return ImageFormat::ico;
  if (starts_text("BM")) return ImageFormat::bmp;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::jpeg;
  if (starts_text("GIF87a") || starts_text("GIF89a")) return ImageFormat::gif;
  // RIFF is a container shared with other kinds of file, so the form name at byte 8 has to match
  // as well.
  if (d.size() >= 12 && starts_text("RIFF") && std::memcmp(d.data() + 8, "WEBP", 4) == 0) return ImageFormat::webp;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return ImageFormat::tiff;
  if (starts_text("DDS ")) return ImageFormat::dds;
  // decode_pnm depends on this exact range: it reads d[1] without a check and sorts the kinds by
  // comparing characters.
  if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return ImageFormat::pnm;
  if (starts_text("farbfeld")) return ImageFormat::farbfeld;
  if (starts_text("#?RADIANCE") || starts_text("#?RGBE")) return ImageFormat::hdr;
  if (starts({0x76, 0x2F, 0x31, 0x01})) return ImageFormat::exr;
  return ImageFormat::unknown;
}

Result<PngImage> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  // Starts as a failure, so a format value outside the cases below would also come out as invalid.
  Result<PngImage> image = invalid();
  switch (sniff_image_format(bytes)) {
    case ImageFormat::png: image = decode_png(bytes, limits); break;
    case ImageFormat::ico: image = decode_ico(bytes, limits); break;
    case ImageFormat::bmp: image = decode_bmp(bytes, limits); break;
    case ImageFormat::jpeg: image = decode_jpeg(bytes, limits); break;
    case ImageFormat::gif: image = decode_gif(bytes, limits); break;
    case ImageFormat::webp: image = decode_webp(bytes, limits); break;
    case ImageFormat::tiff: image = decode_tiff(bytes, limits); break;
    case ImageFormat::dds: image = decode_dds(bytes, limits); break;
    case ImageFormat::farbfeld: image = decode_farbfeld(bytes, limits); break;
    case ImageFormat::pnm: image = decode_pnm(bytes, limits); break;
    case ImageFormat::hdr:
    case ImageFormat::exr: {
      // Floating-point images: within the limits they decode, but PNG cannot hold their samples.
      const bool hdr = sniff_image_format(bytes) == ImageFormat::hdr;
      auto size = hdr ? hdr_size(bytes) : exr_size(bytes);
      // The sides are signed and come from the file, so they are tested for 1 or more before the
      // casts to unsigned. Samples are charged at four bytes each.
      if (!size || size->first < 1 || size->second < 1 ||
          !within_limits(limits, static_cast<std::uint64_t>(size->first), static_cast<std::uint64_t>(size->second),
                         hdr ? 3 : 4, 4))
        return invalid();
      // A separate code lets the caller tell a well-measured floating-point image from a broken or
      // oversized one, which gets "image_invalid".
      return fail("image_floating_point");
    }
    case ImageFormat::unknown: return invalid();
  }
  if (!image) return image;
  // A last check on the size actually decoded, whichever decoder made it and whatever its header
  // check saw.
  if (image->width == 0 || image->height == 0 || image->width > limits.max_width ||
      image->height > limits.max_height)
    return invalid();
  return image;
}

std::pair<std::uint32_t, std::uint32_t> fit_into_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  // Guards the divisions below; an empty image has no shape to keep.
  if (width == 0 || height == 0) return {0, 0};
  // The smaller ratio makes both sides fit. It is not capped at 1, so small images grow: for a box
  // of 200, 100 x 50 becomes 200 x 100.
  double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [&](std::uint32_t v) {
    // A very thin image keeps at least one pixel: 10000 x 10 in a box of 100 has ratio 0.01, and
    // its height of 0.1 rounds to 0 and is raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v * ratio)));
  };
  return {side(width), side(height)};
}

PngImage resample_area(const PngImage& source, std::uint32_t width, std::uint32_t height) {
  // The sizes are used exactly as given, without keeping the proportions; fit_into_box can supply
  // a pair that does.
  return resample(source, width, height);
}

}  // namespace tavolet::core

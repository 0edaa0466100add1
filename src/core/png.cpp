#include "core/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace tavolet::core {

namespace {

// Deflate's largest ratio: a 258-byte match coded in two bits.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

std::uint32_t read_be32(const std::uint8_t* at) {
  return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
}

// The bytes of every IDAT chunk, for as far as the chunks are whole.
std::uint64_t image_data_bytes(std::span<const std::uint8_t> bytes) {
  std::uint64_t total = 0;
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = read_be32(bytes.data() + at);
    if (length > bytes.size() - at - 12) break;
    if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0) total += length;
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) break;
    at += 12 + std::size_t(length);
  }
  return total;
}

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  char message[200] = {};
};

void read_source(png_structp png, png_bytep out, std::size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->at) png_error(png, "unexpected end of file");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

void on_png_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

enum class Outcome { decoded, failed, too_large, too_short };

// Reads the header and refuses a claim over the bounds, or one the compressed data could not fill even at
// deflate's best (every pixel of the file's own format is in that data once), before any pixel is allocated.
// Runs under the caller's setjmp: a libpng error longjmps past this frame, which holds nothing to destroy.
std::optional<Outcome> refuse_claim(png_structp png, png_infop info, std::span<const std::uint8_t> bytes,
                                    const PngBounds& bounds) {
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width > bounds.max_width || height > bounds.max_height ||
      std::uint64_t(width) * height > bounds.max_pixels)
    return Outcome::too_large;
  const std::uint64_t raw_bytes = std::uint64_t(height) * (std::uint64_t(width) * png_get_channels(png, info) *
                                                           std::uint64_t(png_get_bit_depth(png, info)) / 8);
  if (raw_bytes / kDeflateMaxRatio > image_data_bytes(bytes) + 64) return Outcome::too_short;
  return std::nullopt;
}

// Reads every row, stride bytes each, under the caller's setjmp as refuse_claim does.
void read_rows(png_structp png, int passes, png_uint_32 height, std::size_t stride,
               std::vector<std::uint8_t>* pixels) {
  if (passes > 1) {
    // The passes of an interlaced image each visit every row: the whole image is needed from the start.
    pixels->resize(stride * height);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 row = 0; row < height; ++row) png_read_row(png, pixels->data() + row * stride, nullptr);
  } else {
    // Grown row by row (the vector doubles its room as it goes): reserving the claimed size would spend it
    // on the header's word alone.
    for (png_uint_32 row = 0; row < height; ++row) {
      pixels->resize(stride * (row + 1));
      png_read_row(png, pixels->data() + row * stride, nullptr);
    }
  }
  png_read_end(png, nullptr);
}

// libpng reports errors by longjmp: nothing in this frame has a destructor, the pixels live in the caller's
// image and every call that allocates them returns before libpng runs again.
Outcome read_rgba(png_structp png, png_infop info, std::span<const std::uint8_t> bytes,
                  const PngBounds& bounds, RgbaImage* image) {
  if (setjmp(png_jmpbuf(png))) return Outcome::failed;
  if (const auto refused = refuse_claim(png, info, bytes, bounds)) return *refused;
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool has_transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !has_transparency) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t(width) * 4;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "not expanded to 8-bit RGBA");

  image->width = width;
  image->height = height;
  read_rows(png, passes, height, stride, &image->pixels);
  return Outcome::decoded;
}

// The same limits as read_rgba, keeping the file's channels and depth (see PngImage).
Outcome read_native(png_structp png, png_infop info, std::span<const std::uint8_t> bytes,
                    const PngBounds& bounds, PngImage* image, std::vector<std::uint8_t>* raw) {
  if (setjmp(png_jmpbuf(png))) return Outcome::failed;
  if (const auto refused = refuse_claim(png, info, bytes, bounds)) return *refused;
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int out_depth = png_get_bit_depth(png, info);
  const std::size_t stride = std::size_t(width) * channels * (out_depth / 8);
  if ((out_depth != 8 && out_depth != 16) || channels < 1 || channels > 4 || png_get_rowbytes(png, info) != stride)
    png_error(png, "unexpected row layout");
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->bit_depth = out_depth;
  read_rows(png, passes, height, stride, raw);
  return Outcome::decoded;
}

void write_sink(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;  // no exception may cross libpng's C frames
  }
  if (!grown) png_error(png, "out of memory");
}

void flush_sink(png_structp) {}

// rows: big-endian samples as PNG stores them. Nothing here has a destructor (libpng's longjmp).
bool write_native(png_structp png, png_infop info, const PngImage& image, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  static constexpr int kColour[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, kColour[image.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  return true;
}

// Runs one of the readers above over bytes on a reader of its own, and says why it refused the file if it did.
template <class Read>
Status run_reader(std::span<const std::uint8_t> bytes, Read read) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return fail("invalid_png", "not a PNG file");
  Source source{bytes, 8};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_png_error, on_png_warning);
  if (!png) return fail("invalid_png", "out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("invalid_png", "out of memory");
  }
  png_set_read_fn(png, &source, read_source);
  png_set_sig_bytes(png, 8);
  Outcome outcome = Outcome::failed;
  try {
    outcome = read(png, info);
  } catch (const std::bad_alloc&) {
    std::snprintf(source.message, sizeof source.message, "out of memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  switch (outcome) {
    case Outcome::decoded:
      return {};
    case Outcome::too_large:
      return fail("invalid_png", "larger than allowed");
    case Outcome::too_short:
      return fail("invalid_png", "image data too short for its size");
    case Outcome::failed:
      break;
  }
  return fail("invalid_png", source.message);
}

}  // namespace

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, const PngBounds& bounds) {
  RgbaImage image;
  auto read = run_reader(bytes, [&](png_structp png, png_infop info) {
    return read_rgba(png, info, bytes, bounds, &image);
  });
  if (!read) return std::unexpected(read.error());
  return image;
}

Result<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return fail("invalid_png_image");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // Room for the worst case, left uninitialised so that only the pages written are touched: a buffer that
  // is large enough lets libpng compress once (asking it for the size first compresses the whole image for
  // nothing).
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  if (!png_image_write_to_memory(&png, buffer.get(), &size, 0, image.pixels.data(), 0, nullptr))
    return fail("invalid_png_image", png.message);
  return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

namespace {

void put_be32(std::uint8_t* at, std::uint32_t value) {
  at[0] = std::uint8_t(value >> 24);
  at[1] = std::uint8_t(value >> 16);
  at[2] = std::uint8_t(value >> 8);
  at[3] = std::uint8_t(value);
}

// One horizontal band of rows, Sub-filtered and deflated on its own: a raw deflate stream that ends on a byte
// boundary without a final block (or with one, for the last band), so that the bands' streams joined in
// order are one deflate stream, and the Adler-32 of its filtered bytes for combining.
struct Band {
  // Sized for the worst case but left uninitialised: only the pages deflate writes are ever touched (a
  // zero-filled worst case would map a megabyte of fresh pages a band for a few kilobytes of output).
  std::unique_ptr<std::uint8_t[]> deflated;
  std::size_t deflated_size = 0;
  uLong adler = 0;
  std::size_t filtered_size = 0;
  bool ok = false;
};

void encode_band(const RgbaImage& image, std::size_t channels, std::uint32_t first_row, std::uint32_t end_row,
                 bool last, Band& band) {
  const std::size_t stride = std::size_t(image.width) * 4;
  const std::size_t out_stride = std::size_t(image.width) * channels;
  band.filtered_size = (out_stride + 1) * (end_row - first_row);
  band.adler = adler32(0, nullptr, 0);
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  const std::size_t capacity = deflateBound(&z, uLong(band.filtered_size)) + 16;
  band.deflated.reset(new std::uint8_t[capacity]);
  z.next_out = band.deflated.get();
  z.avail_out = uInt(capacity);
  // Row by row through a buffer that stays in the cache.
  std::vector<std::uint8_t> filtered(out_stride + 1);
  bool ok = true;
  for (std::uint32_t row = first_row; row < end_row && ok; ++row) {
    const std::uint8_t* in = image.pixels.data() + row * stride;
    std::uint8_t* out = filtered.data();
    *out++ = 1;  // Sub: each byte less the same byte of the pixel to its left
    if (channels == 4) {
      for (std::size_t i = 0; i < 4; ++i) out[i] = in[i];
      for (std::size_t i = 4; i < stride; ++i) out[i] = std::uint8_t(in[i] - in[i - 4]);
    } else {
      // Alpha left out: each pixel's three colours less those of the pixel to its left.
      for (std::size_t i = 0; i < 3; ++i) out[i] = in[i];
      for (std::size_t x = 1; x < image.width; ++x)
        for (std::size_t i = 0; i < 3; ++i)
          out[x * 3 + i] = std::uint8_t(in[x * 4 + i] - in[x * 4 - 4 + i]);
    }
    band.adler = adler32_z(band.adler, filtered.data(), filtered.size());
    z.next_in = filtered.data();
    z.avail_in = uInt(filtered.size());
    ok = deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
  }
  const int result = ok ? deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
  band.ok = last ? result == Z_STREAM_END : result == Z_OK;
  band.deflated_size = capacity - z.avail_out;
  deflateEnd(&z);
}

Result<std::vector<std::uint8_t>> encode_png_fast(const RgbaImage& image, std::size_t channels) {
  const std::uint64_t stride = std::uint64_t(image.width) * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != stride * image.height)
    return fail("invalid_png_image");
  if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu || (stride + 1) * image.height > 0xFFFFFFFFull)
    return fail("invalid_png_image");
  // A screen's worth of pixels is split into bands encoded at the same time; small images stay in one.
  constexpr std::uint64_t kPixelsPerBand = 1u << 19;
  const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto bands_wanted = std::min<std::uint64_t>(
      {(pixels + kPixelsPerBand - 1) / kPixelsPerBand, std::uint64_t(cores), 8, image.height});
  const auto count = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, bands_wanted));
  std::vector<Band> bands(count);
  {
    std::vector<std::jthread> helpers;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t first = std::uint32_t(std::uint64_t(image.height) * i / count);
      const std::uint32_t end = std::uint32_t(std::uint64_t(image.height) * (i + 1) / count);
      const bool last = i + 1 == count;
      if (last)
        encode_band(image, channels, first, end, true, bands[i]);
      else
        helpers.emplace_back([&image, channels, first, end, &band = bands[i]] {
          encode_band(image, channels, first, end, false, band);
        });
    }
  }
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t deflated = 0;
  for (const auto& band : bands) {
    if (!band.ok) return fail("png_encode_failed");
    adler = adler32_combine(adler, band.adler, z_off_t(band.filtered_size));
    deflated += band.deflated_size;
  }
  const std::uint64_t stream = 2 + deflated + 4;
  if (stream > 0x7FFFFFFFull) return fail("png_encode_failed");
  static constexpr std::uint8_t kSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};
  static constexpr std::uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  std::vector<std::uint8_t> out(8 + 25 + 12 + stream + sizeof kEnd);
  std::uint8_t* at = out.data();
  std::memcpy(at, kSignature, 8);
  at += 8;
  put_be32(at, 13);
  std::memcpy(at + 4, "IHDR", 4);
  put_be32(at + 8, image.width);
  put_be32(at + 12, image.height);
  at[16] = 8;                      // bits a channel
  at[17] = channels == 4 ? 6 : 2;  // RGBA or RGB
  at[18] = at[19] = at[20] = 0;    // deflate, adaptive filtering, not interlaced
  put_be32(at + 21, std::uint32_t(crc32(0, at + 4, 17)));
  at += 25;
  put_be32(at, std::uint32_t(stream));
  std::memcpy(at + 4, "IDAT", 4);
  std::uint8_t* const chunk = at + 4;
  at += 8;
  at[0] = 0x78;  // deflate with a 32 KiB window
  at[1] = 0x01;  // fastest level, no dictionary (0x7801 is a multiple of 31)
  at += 2;
  for (const auto& band : bands) {
    std::memcpy(at, band.deflated.get(), band.deflated_size);
    at += band.deflated_size;
  }
  put_be32(at, std::uint32_t(adler));
  at += 4;
  put_be32(at, std::uint32_t(crc32_z(0, chunk, std::size_t(at - chunk))));
  at += 4;
  std::memcpy(at, kEnd, sizeof kEnd);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png_fast(const RgbaImage& image) {
  return encode_png_fast(image, 4);
}

Result<std::vector<std::uint8_t>> encode_opaque_png_fast(const RgbaImage& image) {
  return encode_png_fast(image, 3);
}

Result<PngImage> decode_png_native(std::span<const std::uint8_t> bytes, const PngBounds& bounds) {
  PngImage image;
  std::vector<std::uint8_t> raw;
  auto read = run_reader(bytes, [&](png_structp png, png_infop info) {
    return read_native(png, info, bytes, bounds, &image, &raw);
  });
  if (!read) return std::unexpected(read.error());
  const std::size_t count = std::size_t(image.width) * image.height * image.channels;
  image.samples.resize(count);
  if (image.bit_depth == 16) {
    for (std::size_t i = 0; i < count; ++i)
      image.samples[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
  } else {
    for (std::size_t i = 0; i < count; ++i) image.samples[i] = raw[i];
  }
  return image;
}

Result<std::vector<std::uint8_t>> encode_png(const PngImage& image) {
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      (image.bit_depth != 8 && image.bit_depth != 16) ||
      image.samples.size() != std::size_t(image.width) * image.height * image.channels)
    return fail("invalid_png_image");
  const std::size_t bytes_per_sample = image.bit_depth / 8;
  const std::size_t stride = std::size_t(image.width) * image.channels * bytes_per_sample;
  std::vector<std::uint8_t> raw(stride * image.height);
  const std::uint16_t max = image.bit_depth == 16 ? 0xFFFF : 0xFF;
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    std::uint16_t v = std::min(image.samples[i], max);
    if (bytes_per_sample == 2) {
      raw[2 * i] = static_cast<std::uint8_t>(v >> 8);
      raw[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    } else {
      raw[i] = static_cast<std::uint8_t>(v);
    }
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = raw.data() + y * stride;
  Source errors{{}, 0};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error, on_png_warning);
  if (!png) return fail("png_encode_failed", "out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png_encode_failed", "out of memory");
  }
  std::vector<std::uint8_t> out;
  png_set_write_fn(png, &out, write_sink, flush_sink);
  bool written = false;
  try {
    written = write_native(png, info, image, &rows);
  } catch (const std::bad_alloc&) {
    std::snprintf(errors.message, sizeof errors.message, "out of memory");
  }
  png_destroy_write_struct(&png, &info);
  if (!written) return fail("png_encode_failed", errors.message);
  return out;
}

}  // namespace tavolet::core

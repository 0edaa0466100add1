#include "core/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tavolet::core {

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail("invalid_png", image.message);
  image.format = PNG_FORMAT_RGBA;
  RgbaImage result;
  result.width = image.width;
  result.height = image.height;
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("invalid_png", message);
  }
  return result;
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
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr))
    return fail("invalid_png_image", png.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return fail("invalid_png_image", png.message);
  out.resize(size);
  return out;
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

void encode_band(const RgbaImage& image, std::uint32_t first_row, std::uint32_t end_row, bool last,
                 Band& band) {
  const std::size_t stride = std::size_t(image.width) * 4;
  band.filtered_size = (stride + 1) * (end_row - first_row);
  band.adler = adler32(0, nullptr, 0);
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  const std::size_t capacity = deflateBound(&z, uLong(band.filtered_size)) + 16;
  band.deflated.reset(new std::uint8_t[capacity]);
  z.next_out = band.deflated.get();
  z.avail_out = uInt(capacity);
  // Row by row through a buffer that stays in the cache.
  std::vector<std::uint8_t> filtered(stride + 1);
  bool ok = true;
  for (std::uint32_t row = first_row; row < end_row && ok; ++row) {
    const std::uint8_t* in = image.pixels.data() + row * stride;
    std::uint8_t* out = filtered.data();
    *out++ = 1;  // Sub: each byte less the same byte of the pixel to its left
    for (std::size_t i = 0; i < 4; ++i) out[i] = in[i];
    for (std::size_t i = 4; i < stride; ++i) out[i] = std::uint8_t(in[i] - in[i - 4]);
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

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png_fast(const RgbaImage& image) {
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
        encode_band(image, first, end, true, bands[i]);
      else
        helpers.emplace_back(
            [&image, first, end, &band = bands[i]] { encode_band(image, first, end, false, band); });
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
  at[16] = 8;                    // bits a channel
  at[17] = 6;                    // RGBA
  at[18] = at[19] = at[20] = 0;  // deflate, adaptive filtering, not interlaced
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

}  // namespace tavolet::core

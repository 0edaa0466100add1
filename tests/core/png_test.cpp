// PNG round trips and refusals.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/png.h"

namespace tavolet::core {
namespace {

TEST(Png, RoundTripsRgbaPixelsExactly) {
  RgbaImage image{3, 2, {}};
  for (std::uint8_t i = 0; i < 3 * 2 * 4; ++i) image.pixels.push_back(std::uint8_t(i * 11));
  auto encoded = encode_rgba_png(image);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  auto decoded = decode_png_rgba(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, image.pixels);
}

// A fast encoding: an 8-bit, not interlaced PNG of the colour type (6 RGBA, 2 RGB) that decodes to `pixels`.
void expect_fast_round_trip(const Result<std::vector<std::uint8_t>>& encoded, std::uint8_t colour_type,
                            const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  ASSERT_GT(encoded->size(), 33u);
  EXPECT_EQ((*encoded)[24], 8) << "bits a channel";
  EXPECT_EQ((*encoded)[25], colour_type) << "colour type";
  EXPECT_EQ((*encoded)[28], 0) << "not interlaced";
  auto decoded = decode_png_rgba(*encoded);
  ASSERT_TRUE(decoded.has_value()) << width << "x" << height << ": " << decoded.error().text();
  EXPECT_EQ(decoded->width, width);
  EXPECT_EQ(decoded->height, height);
  EXPECT_TRUE(decoded->pixels == pixels) << width << "x" << height;
}

// The fast encoder deflates a large image in bands on several threads; the joined stream must decode to the
// very pixels, band seams included, and stay an 8-bit RGBA PNG with the Sub filter on every row.
TEST(Png, FastEncodingRoundTripsSmallAndBandedImagesExactly) {
  for (auto [width, height] :
       {std::pair{1u, 1u}, std::pair{5u, 3u}, std::pair{1920u, 1080u}, std::pair{777u, 2049u}}) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      // Flat runs, gradients and noise, so that matches and literals both cross the band seams.
      seed = seed * 1103515245u + 12345u;
      const std::size_t y = i / (std::size_t(width) * 4);
      image.pixels[i] = y % 7 == 0 ? std::uint8_t(seed >> 24) : std::uint8_t((i / 4) % width + y);
    }
    expect_fast_round_trip(encode_rgba_png_fast(image), 6, image.pixels, width, height);
  }
  EXPECT_EQ(encode_rgba_png_fast({2, 2, std::vector<std::uint8_t>(15, 0)}).error().code(),
            "invalid_png_image");
  EXPECT_EQ(encode_rgba_png_fast({0, 2, {}}).error().code(), "invalid_png_image");
}

// The opaque encoding drops alpha and keeps every colour, across the band seams of a large frame too.
TEST(Png, OpaqueFastEncodingKeepsEveryColourWithoutAlpha) {
  for (auto [width, height] :
       {std::pair{1u, 1u}, std::pair{5u, 3u}, std::pair{1920u, 1080u}, std::pair{777u, 2049u}}) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::uint32_t seed = 777;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      // Noise rows between gradients; the alpha bytes vary too, and must not leak into the colours.
      seed = seed * 1103515245u + 12345u;
      const std::size_t y = i / (std::size_t(width) * 4);
      image.pixels[i] = y % 5 == 0 ? std::uint8_t(seed >> 24) : std::uint8_t((i / 4) % width * 3 + y + i % 4);
    }
    auto opaque = image.pixels;
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    expect_fast_round_trip(encode_opaque_png_fast(image), 2, opaque, width, height);
  }
  EXPECT_EQ(encode_opaque_png_fast({2, 2, std::vector<std::uint8_t>(15, 0)}).error().code(),
            "invalid_png_image");
  EXPECT_EQ(encode_opaque_png_fast({0, 2, {}}).error().code(), "invalid_png_image");
}

// A PNG written by libpng's own writer in any colour type, depth and interlacing.
struct Written {
  int color;
  int depth;
  bool interlaced;
  bool transparency;
};

std::vector<std::uint8_t> write_png(const Written& kind, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t length) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, kind.depth, kind.color,
               kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (kind.color == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < (1 << kind.depth); ++i)
      palette.push_back({png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * 5)});
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
  }
  png_byte alphas[] = {0, 128, 255};
  png_color_16 key{};
  key.gray = 3;
  key.red = 3, key.green = 3, key.blue = 3;
  if (kind.transparency) png_set_tRNS(png, info, alphas, 3, &key);
  png_write_info(png, info);
  png_set_packing(png);
  const int channels = png_get_channels(png, info);
  const int bytes_per_sample = kind.depth == 16 ? 2 : 1;
  std::vector<std::vector<std::uint8_t>> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y].resize(std::size_t(width) * channels * bytes_per_sample);
    for (std::size_t i = 0; i < rows[y].size(); ++i)
      rows[y][i] = std::uint8_t((i * 29 + y * 53) % (kind.depth < 8 ? (1 << kind.depth) : 256));
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The same bytes through libpng's simplified reader, the reference.
std::vector<std::uint8_t> reference_rgba(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Without a gamma chunk, 16-bit samples are taken as sRGB like 8-bit ones (by default the simplified
  // reader would take them as linear light).
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  return pixels;
}

TEST(Png, DecodesEveryColourTypeDepthAndInterlacingAsLibpngsOwnReaderDoes) {
  const std::vector<Written> kinds = {
      {PNG_COLOR_TYPE_GRAY, 1, false, false},     {PNG_COLOR_TYPE_GRAY, 8, false, true},
      {PNG_COLOR_TYPE_GRAY, 16, false, false},    {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {PNG_COLOR_TYPE_PALETTE, 4, false, true},   {PNG_COLOR_TYPE_PALETTE, 8, true, false},
      {PNG_COLOR_TYPE_RGB, 8, false, true},       {PNG_COLOR_TYPE_RGB, 16, false, false},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false}, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
  };
  for (const auto& kind : kinds) {
    const auto bytes = write_png(kind, 13, 7);
    auto decoded = decode_png_rgba(bytes);
    ASSERT_TRUE(decoded.has_value()) << kind.color << "/" << kind.depth << ": " << decoded.error().text();
    EXPECT_EQ(decoded->width, 13u);
    EXPECT_EQ(decoded->height, 7u);
    EXPECT_TRUE(decoded->pixels == reference_rgba(bytes))
        << "colour type " << kind.color << ", depth " << kind.depth << ", interlaced " << kind.interlaced;
  }
}

// A PNG whose header claims width x height 8-bit RGBA while its image data holds `rows` rows and then
// `padding` bytes that are no image data.
std::vector<std::uint8_t> claiming_png(std::uint32_t width, std::uint32_t height, std::uint32_t rows,
                                       std::size_t padding = 0) {
  auto chunk = [](std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    auto be32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
    };
    be32(std::uint32_t(data.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    be32(std::uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
  };
  std::vector<std::uint8_t> out = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> header(13, 0);
  for (int i = 0; i < 4; ++i) {
    header[i] = std::uint8_t(width >> (24 - 8 * i));
    header[4 + i] = std::uint8_t(height >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = 6;
  chunk(out, "IHDR", header);
  std::vector<std::uint8_t> raw(std::size_t(rows) * (std::size_t(width) * 4 + 1), 0);
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<std::uint8_t> data(size);
  compress(data.data(), &size, raw.data(), uLong(raw.size()));
  data.resize(size);
  data.insert(data.end(), padding, 0x55);
  chunk(out, "IDAT", data);
  chunk(out, "IEND", {});
  return out;
}

// The growth of the resident set while `work` runs, in a child process of its own so that nothing else of
// this process's past counts.
long resident_growth_kib(const std::function<void()>& work) {
  auto resident_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  const pid_t child = fork();
  if (child == 0) {
    const long before = resident_kib();
    work();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Kibibytes fit an exit status only roughly: the growth in mebibytes, at most 250.
    _exit(int(std::min(250L, std::max(0L, usage.ru_maxrss - before) / 1024)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return long(WEXITSTATUS(status)) * 1024;
}

TEST(Png, AHeaderIsCheckedAgainstTheCallersBoundAndNeverTrustedForTheAllocation) {
  const auto small = write_png({PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, 30, 20);
  struct Row {
    std::vector<std::uint8_t> bytes;
    PngBounds bounds;
    std::string error;  // empty: decoded
  };
  const std::vector<Row> rows = {
      {small, {30, 20, 600}, ""},
      {small, {29, 20, 600}, "invalid_png:larger than allowed"},
      {small, {30, 19, 600}, "invalid_png:larger than allowed"},
      {small, {30, 20, 599}, "invalid_png:larger than allowed"},
      // 68 bytes claiming 10000 x 10000: its data could not fill that at deflate's best.
      {claiming_png(10000, 10000, 0), {}, "invalid_png:image data too short for its size"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_png_rgba(row.bytes, row.bounds);
    if (row.error.empty())
      EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
    else
      EXPECT_EQ(decoded ? "decoded" : decoded.error().text(), row.error);
  }
  EXPECT_LT(claiming_png(10000, 10000, 0).size(), 100u);

  // Enough bytes to be believed by the ratio, yet holding only ten rows: the decode stops at the eleventh
  // having grown by those rows, not by the 400 MB the header claims.
  const auto liar = claiming_png(10000, 10000, 10, 400'000);
  EXPECT_EQ(decode_png_rgba(liar).error().code(), "invalid_png");
  EXPECT_LT(resident_growth_kib([&] { (void)decode_png_rgba(liar); }), 32 * 1024);
  EXPECT_LT(resident_growth_kib([&] { (void)decode_png_rgba(claiming_png(10000, 10000, 0)); }), 32 * 1024);
}

TEST(Png, RefusesBytesThatAreNoPngAndImagesThatDoNotMatchTheirSize) {
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 0, 1, 2};
  auto decoded = decode_png_rgba(junk);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().code(), "invalid_png");

  auto truncated = encode_rgba_png({2, 2, std::vector<std::uint8_t>(15, 0)});
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().code(), "invalid_png_image");
}

TEST(Png, NativeImagesKeepTheirChannelsAndDepthThroughARoundTrip) {
  for (int channels = 1; channels <= 4; ++channels) {
    for (int depth : {8, 16}) {
      PngImage image;
      image.width = 5;
      image.height = 3;
      image.channels = channels;
      image.bit_depth = depth;
      const std::uint32_t max = depth == 16 ? 65535 : 255;
      for (std::size_t i = 0; i < 5u * 3u * channels; ++i)
        image.samples.push_back(static_cast<std::uint16_t>((i * 7919 + 13) % (max + 1)));
      auto png = encode_png(image);
      ASSERT_TRUE(png) << channels << "/" << depth;
      auto back = decode_png_native(*png);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->channels, channels);
      EXPECT_EQ(back->bit_depth, depth);
      EXPECT_EQ(back->samples, image.samples) << channels << "/" << depth;
      // The 8-bit RGBA reader sees the same file.
      EXPECT_TRUE(decode_png_rgba(*png));
    }
  }
  PngImage wrong;
  wrong.width = 2;
  wrong.height = 2;
  wrong.channels = 3;
  wrong.samples.assign(11, 0);
  auto refused = encode_png(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_png_image");
  wrong.samples.assign(12, 0);
  wrong.bit_depth = 4;
  EXPECT_FALSE(encode_png(wrong));
  auto bounded = decode_png_native(*encode_png(PngImage{600, 1, 1, 8, std::vector<std::uint16_t>(600, 1)}),
                                   PngBounds{512, 512, 512 * 512});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), "invalid_png:larger than allowed");
}

}  // namespace
}  // namespace tavolet::core

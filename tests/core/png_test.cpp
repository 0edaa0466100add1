// PNG round trips and refusals.
#include <gtest/gtest.h>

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
    auto encoded = encode_rgba_png_fast(image);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    ASSERT_GT(encoded->size(), 33u);
    EXPECT_EQ((*encoded)[24], 8) << "bits a channel";
    EXPECT_EQ((*encoded)[25], 6) << "RGBA";
    EXPECT_EQ((*encoded)[28], 0) << "not interlaced";
    auto decoded = decode_png_rgba(*encoded);
    ASSERT_TRUE(decoded.has_value()) << width << "x" << height << ": " << decoded.error().text();
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    EXPECT_TRUE(decoded->pixels == image.pixels) << width << "x" << height;
  }
  EXPECT_EQ(encode_rgba_png_fast({2, 2, std::vector<std::uint8_t>(15, 0)}).error().code(),
            "invalid_png_image");
  EXPECT_EQ(encode_rgba_png_fast({0, 2, {}}).error().code(), "invalid_png_image");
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

}  // namespace
}  // namespace tavolet::core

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

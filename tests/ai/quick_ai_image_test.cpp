/*
 * Checks a staged picture on its way from raw PNG bytes to a preview kept in the quick AI state.
 * Validation and scaling are tested as plain functions on small crafted PNGs, where each bad input
 * breaks one thing. The fixture tests then go through the shared state: staging fills the picture
 * slot, the preview is computed on demand and cached beside it, and a generation counter advances
 * with each successful staging or clearing. Both slots have their own lock, and a change must get
 * both or alter nothing.
 */
#include <gtest/gtest.h>

#include "ai/quick_ai_fixture.h"
#include "ai/quick_ai_image.h"
#include "core/png.h"

namespace tavolet::ai {
namespace {

PngBytes png_of(std::uint32_t width, std::uint32_t height,
                std::array<std::uint8_t, 4> colour = {10, 20, 30, 255}) {
  core::RgbaImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i)
    image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  return *core::encode_rgba_png(image);
}

// A PNG whose IHDR claims the size; the rest is a small real image, so the full decode fails.
PngBytes claiming(std::uint32_t width, std::uint32_t height) {
  // After the 8-byte signature, the 4-byte chunk length and the 4-byte type, width sits at offset
  // 16 and height at 20, both big-endian. 4001 is 0x0FA1, so it is written as 00 00 0F A1.
  auto png = png_of(2, 2);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return png;
}

// Folds the result into one string for the tables. The PNG is taken by value because validation
// consumes it, while the table entry is const.
std::string validation_code(PngBytes png, std::uint32_t max_width = 10000, std::uint32_t max_height = 10000) {
  auto checked = validate_quick_ai_image(std::move(png), max_width, max_height);
  return checked ? "ok" : checked.error().text();
}

TEST(StagedImageValidation, ChecksSizeHeaderPixelsAndDecodeInThatOrder) {
  auto exact = png_of(2, 2);  // bytes after the end chunk are not read
  exact.resize(kMaxStagedImageBytes, 0);
  auto over = exact;
  over.push_back(0);
  auto no_ihdr = png_of(2, 2);
  // Offset 12 is the first letter of the first chunk's type.
  no_ihdr[12] = 'X';
  auto truncated = png_of(64, 64);
  // Signature and IHDR chunk take 8 + 25 = 33 bytes, so at 40 the header is whole and the next
  // chunk is cut off.
  truncated.resize(40);
  struct Case {
    const char* name;
    PngBytes png;
    std::uint32_t max_width;
    std::string code;
  };
  // Two faults in one input show the order. 4000 x 4000 is 16,000,000 pixels and gets as far as
  // the failing decode; 4001 x 4000 is 16,004,000 and stops earlier. With a width limit of 3999
  // the dimension error wins over the decode error.
  const Case cases[] = {
      {"exactly 16 MiB passes the size check", exact, 10000, "ok"},
      {"one byte more is too large before any other check", over, 10000, "quick_ai_image_too_large"},
      {"23 bytes", PngBytes(23, 0x89), 10000, "invalid_export_png"},
      {"first chunk not IHDR", no_ihdr, 10000, "invalid_export_png"},
      {"4000 x 4000 passes the pixel check", claiming(4000, 4000), 10000, "invalid_export_png"},
      {"4001 x 4000 has too many pixels", claiming(4001, 4000), 10000, "quick_ai_image_too_many_pixels"},
      {"wider than the caller allows", claiming(4000, 4000), 3999, "invalid_export_dimensions"},
      {"truncated after a valid header", truncated, 10000, "invalid_export_png"},
      {"a complete image", png_of(3, 2), 10000, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_code(c.png, c.max_width), c.code) << c.name;
}

TEST(StagedImagePreview, FitsIntoThreeHundredTwentyByOneHundredEighty) {
  struct Case {
    std::uint32_t width, height, preview_width, preview_height;
  };
  // The smaller of 320/width and 180/height is the scale, and it may enlarge: 100 x 50 takes 3.2
  // rather than 3.6 and gives 320 x 160. For 1 x 1000 the scale is 0.18, and the width is held at
  // 1 instead of falling to 0.
  const Case cases[] = {
      {100, 50, 320, 160}, {1920, 1080, 320, 180}, {1, 1000, 1, 180},
      {4000, 100, 320, 8}, {640, 360, 320, 180},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview_size(c.width, c.height), std::make_pair(c.preview_width, c.preview_height))
        << c.width << "x" << c.height;
}

TEST(StagedImagePreview, AveragesTheAreaEachPreviewPixelCovers) {
  // Stripes of black and white one pixel wide average to grey when halved.
  core::RgbaImage stripes{640, 2, {}};
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) {
      const std::uint8_t v = x % 2 ? 255 : 0;
      stripes.pixels.insert(stripes.pixels.end(), {v, v, v, 255});
    }
  auto preview = make_attachment_preview(*core::encode_rgba_png(stripes));
  ASSERT_TRUE(preview);
  auto decoded = core::decode_png_rgba(*preview);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320u);
  EXPECT_EQ(decoded->height, 1u);
  // Each preview pixel covers 2 x 2 source pixels, two of 0 and two of 255; their mean 127.5
  // rounds up to 128. Picking a single source pixel would give 0 or 255.
  EXPECT_EQ(decoded->pixels[0], 128);
  EXPECT_EQ(decoded->pixels[3], 255);
  EXPECT_EQ(make_attachment_preview(PngBytes{1, 2, 3}).error().text(), "invalid_export_png");
}

class StagedImageTest : public testing::QuickAiFixture {};

TEST_F(StagedImageTest, StagingClearingAndTheSendFlagMoveTheGeneration) {
  clear_quick_ai_attachment(*state);
  EXPECT_EQ(state->attachment_generation.load(), 1u) << "clearing an empty slot still advances";
  EXPECT_EQ(request_capture_send(*state).error().text(), "quick_ai_image_missing");
  EXPECT_FALSE(state->capture_send_requested.load());

  ASSERT_TRUE(store_staged_image(*state, png_of(4, 4)));
  ASSERT_TRUE(request_capture_send(*state));
  EXPECT_TRUE(state->capture_send_requested.load());
  ASSERT_TRUE(store_staged_image(*state, png_of(8, 8)));
  EXPECT_FALSE(state->capture_send_requested.load()) << "restaging clears the flag";
  // One clearing and two stagings make 3; asking for a send, refused or granted, does not count.
  EXPECT_EQ(state->attachment_generation.load(), 3u);
}

TEST_F(StagedImageTest, PreviewIsMadeOnceAndDroppedWithItsImage) {
  EXPECT_EQ(quick_ai_attachment_preview(*state).error().text(), "quick_ai_image_missing");
  ASSERT_TRUE(store_staged_image(*state, png_of(100, 50)));
  auto first = quick_ai_attachment_preview(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(core::decode_png_rgba(*first)->width, 320u);
  // Replace the cached preview: a second call must answer the cache, not decode again.
  { **state->staged_preview.lock() = PngBytes{7}; }
  EXPECT_EQ(*quick_ai_attachment_preview(*state), PngBytes{7});

  ASSERT_TRUE(store_staged_image(*state, png_of(50, 100)));
  auto replaced = quick_ai_attachment_preview(*state);
  ASSERT_TRUE(replaced);
  // 50 x 100 is scaled by 180/100 = 1.8, which gives 90 x 180.
  EXPECT_EQ(core::decode_png_rgba(*replaced)->width, 90u) << "the new image's preview, not the old cache";
}

TEST_F(StagedImageTest, BrokenLocksChangeNothing) {
  ASSERT_TRUE(store_staged_image(*state, png_of(2, 2)));
  // Only the preview's lock is broken, so the picture's own lock could still be taken. A staging
  // that wrote the picture before trying the second lock would leave a new picture beside an old
  // preview.
  state->staged_preview.poison_for_test();
  const auto generation = state->attachment_generation.load();
  EXPECT_EQ(store_staged_image(*state, png_of(3, 3)).error().text(), "quick_ai_state_lock_failed");
  clear_quick_ai_attachment(*state);
  EXPECT_EQ(state->attachment_generation.load(), generation);
  EXPECT_TRUE(state->staged_png.lock()->get().has_value());
}

}  // namespace
}  // namespace tavolet::ai

/*
 * Feeds the decoder pictures made by ImageMagick and checks format detection, pixel values, limits
 * and behaviour on damaged data. picture() writes a small two-colour image into a temporary folder
 * and returns its bytes, which the tests decode whole, cut short or altered. The last test needs
 * no fixture and checks the arithmetic that fits a size into a box.
 */
#include "core/image_decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace tavolet::core {
namespace {

// A 6 x 4 picture: the left half red, the right half blue, written by ImageMagick as `format`.
std::vector<std::uint8_t> picture(const std::filesystem::path& folder, const std::string& format,
                                  const std::string& options = "") {
  const auto out = folder / ("picture." + format);
  // The output path is quoted for the shell that std::system starts. The options are not, so that
  // they split into separate arguments.
  const std::string command = std::string(TAVOLET_TEST_CONVERT) + " -size 3x4 xc:red -size 3x4 xc:blue +append " +
                              options + " '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixtures are ImageMagick's: without it a test skips, and under CI=true fails.
#define REQUIRE_CONVERT()                                                  \
  do {                                                                     \
    if (std::string(TAVOLET_TEST_CONVERT).empty()) {                       \
      if (std::getenv("CI")) FAIL() << "ImageMagick's convert is missing"; \
      GTEST_SKIP() << "ImageMagick's convert is missing";                  \
    }                                                                      \
  } while (false)

// The last limit is 64 * 64 * 8 = 32768 bytes, room for four 16-bit channels per pixel and ample
// for a 6 x 4 picture.
const ImageLimits kRoomy{64, 64, 64 * 64 * 8};

TEST(ImageDecode, EveryFormatWithADecoderReadsTheSamePicture) {
  // The macro returns from the function it stands in, so it belongs in the test body itself, ahead
  // of the first picture() call.
  REQUIRE_CONVERT();
  test_support::TempDir dir;
  struct Case {
    const char* format;
    const char* options;
    ImageFormat sniffed;
    int tolerance;  // lossy formats
  };
  for (const auto& c : {Case{"png", "", ImageFormat::png, 0}, Case{"jpg", "-quality 95", ImageFormat::jpeg, 40},
                        Case{"gif", "", ImageFormat::gif, 0}, Case{"webp", "-define webp:lossless=true", ImageFormat::webp, 0},
                        Case{"tiff", "", ImageFormat::tiff, 0}, Case{"bmp", "", ImageFormat::bmp, 0},
                        Case{"ppm", "", ImageFormat::pnm, 0},
                        Case{"dds", "-define dds:compression=none", ImageFormat::dds, 0},
                        Case{"dds", "-define dds:compression=dxt1", ImageFormat::dds, 8},
                        Case{"dds", "-define dds:compression=dxt5 -alpha on", ImageFormat::dds, 8}}) {
    const auto bytes = picture(dir.path(), c.format, c.options);
    const std::string name = std::string(c.format) + " " + c.options;
    EXPECT_EQ(sniff_image_format(bytes), c.sniffed) << name;
    auto image = decode_image(bytes, kRoomy);
    ASSERT_TRUE(image) << name << ": " << image.error().text();
    ASSERT_EQ(image->width, 6u) << name;
    ASSERT_EQ(image->height, 4u) << name;
    const int max = image->bit_depth == 16 ? 65535 : 255;
    auto sample = [&](std::uint32_t x, std::uint32_t y, int ch) {
      // Samples are interleaved, row by row. With three channels, blue at (5, 3) is index (3 * 6 +
      // 5) * 3 + 2 = 71, the last of 72. Scaling by max brings 16-bit samples down to 0 to 255.
      return image->samples[(std::size_t{y} * 6 + x) * image->channels + ch] * 255 / max;
    };
    ASSERT_GE(image->channels, 3) << name;
    EXPECT_NEAR(sample(0, 0, 0), 255, c.tolerance) << name;
    EXPECT_NEAR(sample(0, 3, 2), 0, c.tolerance) << name;
    EXPECT_NEAR(sample(5, 0, 0), 0, c.tolerance) << name;
    EXPECT_NEAR(sample(5, 3, 2), 255, c.tolerance) << name;
  }
}

TEST(ImageDecode, SizeAndMemoryLimitsComeFromTheHeader) {
  REQUIRE_CONVERT();
  test_support::TempDir dir;
  for (const char* format : {"png", "jpg", "gif", "webp", "tiff", "bmp", "dds"}) {
    const auto bytes = picture(dir.path(), format);
    // Each of the three calls breaks one limit for a 6 x 4 picture: width 5, height 3, then 48
    // bytes where three 8-bit channels need 72.
    EXPECT_EQ(decode_image(bytes, ImageLimits{5, 64, 1 << 20}).error().code(), "image_invalid") << format;
    EXPECT_EQ(decode_image(bytes, ImageLimits{64, 3, 1 << 20}).error().code(), "image_invalid") << format;
    EXPECT_EQ(decode_image(bytes, ImageLimits{64, 64, 6 * 4 * 2}).error().code(), "image_invalid") << format;
    auto truncated = bytes;
    truncated.resize(bytes.size() / 2);
    EXPECT_FALSE(decode_image(truncated, kRoomy)) << format;
  }
}

// Damaged JPEGs (cut anywhere, bytes changed in the scan) fail or decode, never leak or jump over what the
// decoder allocated: the sanitizer build checks both.
TEST(ImageDecode, DamagedJpegsFailWithoutLeaking) {
  REQUIRE_CONVERT();
  test_support::TempDir dir;
  for (const char* options : {"-quality 90", "-quality 90 -interlace JPEG", "-quality 90 -define jpeg:restart-interval=1"}) {
    const auto bytes = picture(dir.path(), "jpg", options);
    // Starting at 2 keeps the two-byte start marker, so the data still begins like a JPEG.
    for (std::size_t cut = 2; cut < bytes.size(); cut += 3) {
      const std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      (void)decode_image(truncated, kRoomy);
    }
    for (std::size_t at = bytes.size() / 2; at + 2 < bytes.size(); ++at) {
      // Two neighbouring bytes change together: 0xFF, the prefix of JPEG markers, is followed by
      // 0xFF ^ 0x5A = 0xA5. That can plant a false marker in the data.
      for (std::uint8_t value : {0x00, 0xFF, 0xC4, 0xDA}) {
        auto changed = bytes;
        changed[at] = value;
        changed[at + 1] = static_cast<std::uint8_t>(value ^ 0x5A);
        (void)decode_image(changed, kRoomy);
      }
    }
  }
}

// Small sizes are scaled up as well: 100 x 50 grows by 10.24 to 1024 x 512. For 3 x 2 in a box of
// 1 the short side is 0.67 and rounds to 1.
TEST(ImageDecode, FittingRoundsHalvesAwayAndKeepsASide) {
  EXPECT_EQ(fit_into_box(100, 50, 1024), (std::pair{1024u, 512u}));
  EXPECT_EQ(fit_into_box(2048, 1024, 1024), (std::pair{1024u, 512u}));
  EXPECT_EQ(fit_into_box(3, 2, 1), (std::pair{1u, 1u}));
  EXPECT_EQ(fit_into_box(2000, 3, 1024), (std::pair{1024u, 2u}));  // 1.536 rounds to 2
}

}  // namespace
}  // namespace tavolet::core

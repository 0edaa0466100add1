// Recognition's fixed geometry and decoding: corner assignment, degenerate regions, the rectified crop with
// its upright rotation, the scaled width, the tensor, and greedy CTC decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "ocr/paddle/rec.h"

namespace tavolet::ocr {
namespace {

// Corners run top-left, top-right, bottom-right, bottom-left with y growing downwards, the order
// that assign_line_corners returns.
Quad rect(float x, float y, float w, float h) {
  return {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
}

TEST(LineCorners, AssignsCornersGivenInAnyOrder) {
  const Quad upright = rect(10, 20, 200, 40);
  // For the upright box, x + y is 30 at the top left and 270 at the bottom right, while x - y is
  // 190 at the top right and -50 at the bottom left, so no corner is in doubt.
  const Quad shuffled = {upright[2], upright[3], upright[0], upright[1]};  // BR, BL, TL, TR
  EXPECT_EQ(assign_line_corners(shuffled), upright);
  // A square on its corner ties every sum and difference: the first smallest sum is top-left, the last
  // largest sum bottom-right, and of the two equal differences the second is top-right.
  const Quad diamond = {{{0, 50}, {100, 50}, {50, 0}, {50, 100}}};
  // The sums are 50, 150, 50, 150 in input order, giving (0, 50) as top-left and (50, 100) as
  // bottom-right. Both others have x - y = 50, so input order decides between them.
  const Quad expected = {{{0, 50}, {50, 0}, {50, 100}, {100, 50}}};
  EXPECT_EQ(assign_line_corners(diamond), expected);
}

TEST(LineCorners, RefusesDegenerateQuadrilaterals) {
  struct Case {
    const char* name;
    Quad quad;
    bool degenerate;
  };
  // The first three cases place the area limit between 9 and 12 and show that thinness alone is no
  // ground. The last quad has an area of 1990 and is refused only because one corner lies 0.2 off
  // the line between its neighbours.
  const Case cases[] = {
      {"3 x 3 has area 9", rect(0, 0, 3, 3), true},
      {"4 x 3 has area 12", rect(0, 0, 4, 3), false},
      {"20 x 1 has area 20", rect(0, 0, 20, 1), false},
      {"not finite", {{{0, 0}, {NAN, 0}, {10, 10}, {0, 10}}}, true},
      {"a corner almost on its neighbours' line", {{{0, 0}, {50, 0.2f}, {100, 0}, {50, 40}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_degenerate_quad(c.quad), c.degenerate);
  }
}

TEST(LineCrop, RotatesTallCropsClockwiseAndScalesToTheModelHeight) {
  struct Case {
    float w, h;
    std::uint32_t crop_w, crop_h;
    bool rotated;
    std::uint32_t scaled;
  };
  // Turning starts at a height of 1.5 times the width: 60/40 turns, 59/40 does not. The scaled
  // width is width * 48 / height of the turned crop, so 90 x 30 gives 144, and 40 x 59 gives
  // 32.54, which becomes 33.
  const Case cases[] = {
      {200, 40, 200, 40, false, 240}, {30, 90, 90, 30, true, 144}, {40, 60, 60, 40, true, 72},
      {40, 59, 40, 59, false, 33},    {20, 1, 20, 1, false, 960},  {1, 100, 100, 1, true, 4800},
  };
  Image3 image(400, 400);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto crop = rectify_line(image, rect(5, 5, c.w, c.h));
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(crop->image.width, c.crop_w);
    EXPECT_EQ(crop->image.height, c.crop_h);
    EXPECT_EQ(crop->rotated, c.rotated);
    // Without a fixed model width there is neither squeezing nor padding, so even 4800 passes
    // through and both widths agree.
    const RecWidths widths = rec_widths(crop->image.width, crop->image.height, 48, std::nullopt);
    EXPECT_EQ(widths.scaled, c.scaled);
    EXPECT_EQ(widths.tensor, c.scaled);
  }
}

TEST(LineCrop, CopiesAnUprightBoxExactlyAndTurnsATallOneClockwise) {
  Image3 image(20, 20);
  // The largest value is 19 * 10 + 19 = 209, so nothing wraps in a byte.
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) image.at(x, y)[0] = std::uint8_t(x * 10 + y);
  auto wide = rectify_line(image, rect(2, 3, 8, 4));
  ASSERT_TRUE(wide.has_value());
  // Whole-number corners on an upright box need no interpolation, so exact equality can be
  // demanded.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(wide->image.at(x, y)[0], image.at(x + 2, y + 3)[0]);

  auto tall = rectify_line(image, rect(2, 3, 4, 8));
  ASSERT_TRUE(tall.has_value() && tall->rotated);
  // Source (x, y) of the 4 x 8 crop lands at (8 - 1 - y, x): the top-left pixel ends at the top right.
  EXPECT_EQ(tall->image.at(7, 0)[0], image.at(2, 3)[0]);
  // Target (0, 0) comes from crop pixel (0, 7), which is source (2, 10); target (0, 3) comes from
  // crop pixel (3, 7), source (5, 10).
  EXPECT_EQ(tall->image.at(0, 0)[0], image.at(2, 10)[0]);
  EXPECT_EQ(tall->image.at(0, 3)[0], image.at(5, 10)[0]);
}

TEST(LineCrop, FailsWhenTheCornersDetermineNoProjection) {
  Image3 image(50, 50);
  // Four points on one line leave the projection's equations without a unique solution.
  const Quad collinear = {{{0, 0}, {10, 0}, {20, 0}, {30, 0}}};
  auto crop = rectify_line(image, collinear);
  ASSERT_FALSE(crop.has_value());
  EXPECT_EQ(crop.error().message, "Failed to create projection");
}

TEST(RecognitionTensor, SqueezesOrPadsToAFixedModelWidth) {
  const RecWidths squeezed = rec_widths(500, 48, 48, 320);
  EXPECT_EQ(squeezed.scaled, 320u);
  EXPECT_EQ(squeezed.tensor, 320u);
  const RecWidths padded = rec_widths(100, 48, 48, 320);
  EXPECT_EQ(padded.scaled, 100u);
  EXPECT_EQ(padded.tensor, 320u);

  Image3 crop(100, 48);
  std::fill(crop.pixels.begin(), crop.pixels.end(), 255);
  const auto tensor = build_rec_tensor(crop, 48, padded);
  ASSERT_EQ(tensor.size(), std::size_t(3) * 48 * 320);
  // The tensor is stored channel by channel, then row by row. Index 99 is the last crop column of
  // the first row; the final index checked below, 46079, is the last of all 46080 values.
  EXPECT_FLOAT_EQ(tensor[99], 1.0f);
  EXPECT_FLOAT_EQ(tensor[100], 0.0f);  // padding columns stay 0.0
  EXPECT_FLOAT_EQ(tensor[2 * 48 * 320 + 47 * 320 + 319], 0.0f);
}

// The other classes share the remaining probability evenly: 0.9 over 9 classes leaves 0.0125 for
// each of the eight others.
std::vector<float> step(std::size_t winner, float p, std::size_t classes = 9) {
  std::vector<float> row(classes, (1.0f - p) / float(classes - 1));
  row[winner] = p;
  return row;
}

TEST(CtcDecoding, CollapsesRepeatsAndRestartsAfterBlanks) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "g", " "};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::string text;
    float score;
  };
  // Class 0 is the blank and class n stands for keys[n - 1], so 5 is "e" and 8 the space. A run
  // scores with its first step: 0.9, 0.7 and 0.6 count, while 0.5 and 0.95 do not. Dropped classes
  // stay out of the average, and no characters give 0 instead of a division by zero.
  const std::vector<Case> cases = {
      {"5,5,0,5,7,7 gives three characters",
       {step(5, 0.9f), step(5, 0.5f), step(0, 0.8f), step(5, 0.7f), step(7, 0.6f), step(7, 0.95f)},
       "eeg",
       (0.9f + 0.7f + 0.6f) / 3},
      {"the space key is an ordinary class", {step(1, 1.0f), step(8, 1.0f), step(2, 1.0f)}, "a b", 1.0f},
      {"an index beyond the keys is dropped", {step(1, 0.5f), step(9, 0.9f, 10)}, "a", 0.5f},
      {"no steps", {}, "", 0.0f},
      {"a row of one value is a blank", {{1.0f}}, "", 0.0f},
      {"ties go to the last class", {{0.2f, 0.4f, 0.4f}}, "b", 0.4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognizedText decoded = ctc_greedy_decode(c.rows, keys);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_FLOAT_EQ(decoded.score, c.score);
  }
}

}  // namespace
}  // namespace tavolet::ocr

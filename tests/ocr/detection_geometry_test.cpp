// Detection's fixed geometry: the model input size, the post-processing of probability maps into boxes,
// border following, minimum-area rectangles and corner order.
#include <gtest/gtest.h>

#include <cmath>

#include "ocr/paddle/det.h"

namespace tavolet::ocr {
namespace {

struct Map {
  std::uint32_t width, height;
  std::vector<float> values;
  Map(std::uint32_t w, std::uint32_t h, float fill = 0.0f)
      : width(w), height(h), values(std::size_t(w) * h, fill) {}
  // Covers x to x + w - 1 and y to y + h - 1. Nothing is clipped: the block must fit, or it runs
  // into the next row or past the end of values.
  void block(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, float v = 1.0f) {
    for (std::uint32_t j = y; j < y + h; ++j)
      for (std::uint32_t i = x; i < x + w; ++i) values[std::size_t(j) * width + i] = v;
  }
};

TEST(DetectionInput, ShrinksOnlyLargeImagesAndPadsToMultiplesOf32) {
  struct Case {
    std::uint32_t w, h, resized_w, resized_h, tensor_w, tensor_h;
  };
  // 1920 x 1080 is halved so its long side is 960, then 540 is padded to 544, which is 17 x 32.
  // For 961 x 10 the scaled height is 9.99 and becomes 9, so sizes are cut down, not rounded.
  const Case cases[] = {
      {100, 50, 100, 50, 128, 64},      {1920, 1080, 960, 540, 960, 544}, {961, 10, 960, 9, 960, 32},
      {1000, 1000, 960, 960, 960, 960}, {960, 960, 960, 960, 960, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Image3 image(c.w, c.h);
    std::fill(image.pixels.begin(), image.pixels.end(), 255);
    const DetInput input = prepare_detection_input(image);
    EXPECT_EQ(input.resized_width, c.resized_w);
    EXPECT_EQ(input.resized_height, c.resized_h);
    EXPECT_EQ(input.tensor_width, c.tensor_w);
    EXPECT_EQ(input.tensor_height, c.tensor_h);
    ASSERT_EQ(input.tensor.size(), std::size_t(3) * c.tensor_w * c.tensor_h);
    // White image pixels, black (normalised) padding in every plane.
    const std::size_t plane = std::size_t(c.tensor_w) * c.tensor_h;
    // Pixels are scaled to 0..1, then the plane's mean is subtracted and the result divided by its
    // deviation: white gives about 2.249 here.
    EXPECT_NEAR(input.tensor[0], (1.0f - 0.485f) / 0.229f, 1e-5);
    // Holds only for the 100 x 50 case, where columns 100 to 127 are padding; the index is the
    // last column of the first row.
    if (c.tensor_w > c.resized_w) {
      EXPECT_NEAR(input.tensor[c.tensor_w - 1], -0.485f / 0.229f, 1e-5);
      EXPECT_NEAR(input.tensor[2 * plane + c.tensor_w - 1], -0.406f / 0.225f, 1e-5);
    }
  }
}

TEST(DetectionInput, KeepsTheStoredChannelOrderInThePlanes) {
  Image3 image(2, 2);
  // With one channel lit, a swapped order would put the bright value in another plane and fail the
  // first check.
  for (std::size_t i = 0; i < 4; ++i) image.pixels[i * 3] = 255;  // channel 0 only
  const DetInput input = prepare_detection_input(image);
  const std::size_t plane = std::size_t(input.tensor_width) * input.tensor_height;
  EXPECT_NEAR(input.tensor[0], (1.0f - 0.485f) / 0.229f, 1e-5);
  EXPECT_NEAR(input.tensor[plane], -0.456f / 0.224f, 1e-5);
}

// Corners run clockwise from the top left, the order the extracted boxes are expected in.
Quad quad(float x0, float y0, float x1, float y1) {
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

TEST(TextBoxExtraction, GrowsABlockByItsUnclipDistanceAndMapsItBack) {
  struct Case {
    const char* name;
    std::uint32_t image_w, image_h;
    float scale;
    std::uint32_t block_side;
    std::vector<Quad> boxes;
  };
  // The 5x5 block covers pixels 20 to 24 across and grows by 2 on each side to 18 to 26; at scale
  // 0.5 these are divided by the scale, giving 36 to 52. The 4x4 block's span of 3 grows to 6,
  // against 4 to 8 here, so the growth depends on the block's size.
  const std::vector<Case> cases = {
      {"5x5 block at scale 1", 40, 40, 1.0f, 5, {quad(18, 28, 26, 36)}},
      {"5x5 block at scale 0.5", 1920, 1920, 0.5f, 5, {quad(36, 56, 52, 72)}},
      {"3x3 block is too thin", 40, 40, 1.0f, 3, {}},
      {"4x4 block passes the candidate test", 40, 40, 1.0f, 4, {quad(19, 29, 25, 35)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map map(40, 40);
    map.block(20, 30, c.block_side, c.block_side);
    const auto boxes = extract_text_boxes(map.values, map.width, map.height, c.image_w, c.image_h, c.scale);
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].points, c.boxes[i]);
      // The score stays 1 although the grown box also covers zeros, so the mean is taken over the
      // area before growth.
      EXPECT_FLOAT_EQ(boxes[i].score, 1.0f);
    }
  }
}

TEST(TextBoxExtraction, AppliesTheThresholdScoreAndSizeFilters) {
  struct Case {
    const char* name;
    float background, block;
    std::uint32_t image_h;
    std::size_t boxes;
  };
  // The pixel threshold is strict, so 0.3 itself is background, while the mean score limit
  // includes 0.6. Corners are clamped to the last pixel: an image 4 high leaves y 0 to 3, too
  // thin, and one 5 high leaves 0 to 4, which passes.
  const Case cases[] = {
      {"exactly 0.3 everywhere is background", 0.3f, 0.3f, 40, 0},
      {"mean score 0.59 is dropped", 0.0f, 0.59f, 40, 0},
      {"mean score 0.6 survives", 0.0f, 0.6f, 40, 1},
      {"clamped to 3 px high is dropped", 0.0f, 1.0f, 4, 0},
      {"clamped to 4 px high survives", 0.0f, 1.0f, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map map(40, 40, c.background);
    map.block(20, 0, 6, 6, c.block);
    const auto boxes = extract_text_boxes(map.values, map.width, map.height, 40, c.image_h, 1.0f);
    EXPECT_EQ(boxes.size(), c.boxes);
  }
}

TEST(TextBoxExtraction, ClampsBoxesToTheImage) {
  Map map(40, 40);
  map.block(0, 0, 6, 6);
  const auto boxes = extract_text_boxes(map.values, 40, 40, 40, 40, 1.0f);
  ASSERT_EQ(boxes.size(), 1u);
  // The block's pixels run from 0 to 5. Growth would take the near corner below zero, so it stops
  // at 0, while the far one moves freely to 8.
  EXPECT_EQ(boxes[0].points, quad(0, 0, 8, 8));
}

TEST(TextBoxExtraction, ExaminesOnlyTheFirstThousandContoursInScanOrder) {
  // 40 blocks a row, 26 rows: the 1001st contour and later ones (the last row) give nothing.
  Map map(40 * 8, 26 * 8);
  // Blocks of 5 on a pitch of 8 leave gaps of 3 pixels, so each has its own contour. There are
  // 1040, and the first 1000 fill rows 0 to 24; row 24 starts at y 193 and its boxes at 191, below
  // the 195 used as the dividing line.
  for (std::uint32_t row = 0; row < 26; ++row)
    for (std::uint32_t col = 0; col < 40; ++col) map.block(col * 8 + 1, row * 8 + 1, 5, 5);
  const auto boxes = extract_text_boxes(map.values, map.width, map.height, map.width, map.height, 1.0f);
  ASSERT_EQ(boxes.size(), 1000u);
  for (const auto& box : boxes) EXPECT_LT(box.points[0].y, 195.0f);  // the last row's boxes start at 199
  EXPECT_EQ(boxes.front().points[0], (Point2f{0, 0}));
}

TEST(BorderFollowing, ListsOuterAndHoleBordersInScanOrder) {
  // A 5x5 ring (hole in the middle) and a single pixel to its right, one row lower.
  const int w = 10, h = 7;
  std::vector<std::uint8_t> image(w * h, 0);
  for (int y = 1; y <= 5; ++y)
    for (int x = 1; x <= 5; ++x) image[y * w + x] = (x == 3 && y == 3) ? 0 : 1;
  image[2 * w + 8] = 1;
  // A border is listed where the row scan first meets it, so the pixel in row 2 comes before the
  // hole in row 3. The ring's outer border has 4 x (5 - 1) = 16 pixels; the hole's is the four
  // pixels beside its centre, joined by diagonal steps.
  const auto contours = find_contours(image, w, h);
  ASSERT_EQ(contours.size(), 3u);
  EXPECT_EQ(contours[0].front(), (std::array<int, 2>{1, 1}));  // outer border of the ring
  EXPECT_EQ(contours[0].size(), 16u);                          // every border pixel, no compression
  EXPECT_EQ(contours[1], (Contour{{8, 2}}));                   // met in row 2 before the hole
  EXPECT_EQ(contours[2].size(), 4u);                           // the hole's border, 8-connected
}

TEST(MinimumAreaBox, FindsTheTightRectangleOfRotatedAndDegeneratePoints) {
  // A diamond: its minimum rectangle is the diamond itself, side sqrt(8).
  const std::vector<Point2f> diamond = {{2, 0}, {4, 2}, {2, 4}, {0, 2}, {2, 2}};
  // An upright box would be 4 x 4 with area 16; the rotated one has area 8. The inner point (2, 2)
  // must not affect it.
  const MinAreaBox box = minimum_area_box(diamond);
  EXPECT_NEAR(box.short_side, std::sqrt(8.0f), 1e-5);
  // Corners are matched against any vertex, so their order is left open here. The search stops
  // after four points because the fifth is the centre.
  for (const auto& corner : box.corners) {
    const bool is_vertex = std::any_of(diamond.begin(), diamond.begin() + 4, [&](const Point2f& p) {
      return std::fabs(p.x - corner.x) < 1e-5 && std::fabs(p.y - corner.y) < 1e-5;
    });
    EXPECT_TRUE(is_vertex) << corner.x << "," << corner.y;
  }
  const std::vector<Point2f> same = {{3, 3}, {3, 3}, {3, 3}};
  // Points that all coincide span no area, and the answer is a zero quad, not a box placed at (3,
  // 3).
  const MinAreaBox none = minimum_area_box(same);
  EXPECT_EQ(none.short_side, 0.0f);
  EXPECT_EQ(none.corners, (Quad{}));
}

TEST(BoxCornerOrder, OrdersByXThenYWithTiesToTheLaterPoint) {
  struct Case {
    const char* name;
    Quad in, out;
  };
  // Points are split by x into a left and a right pair, and y then picks top and bottom in each.
  // In the third case the left pair (0,1) and (1,1) ties on y, so the later point becomes top left
  // and (0,1) goes last, as bottom left.
  const Case cases[] = {
      {"shuffled rectangle", {{{10, 5}, {0, 0}, {0, 5}, {10, 0}}}, quad(0, 0, 10, 5)},
      {"already ordered", quad(1, 2, 3, 4), quad(1, 2, 3, 4)},
      {"equal y on the left: the second becomes top-left",
       {{{0, 1}, {1, 1}, {5, 0}, {6, 2}}},
       {{{1, 1}, {5, 0}, {6, 2}, {0, 1}}}},
      {"equal y on the right: the fourth becomes top-right",
       {{{0, 0}, {1, 3}, {5, 2}, {6, 2}}},
       {{{0, 0}, {6, 2}, {5, 2}, {1, 3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Quad ordered = order_box_corners(c.in);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ordered[i].x, c.out[i].x) << i;
      EXPECT_EQ(ordered[i].y, c.out[i].y) << i;
    }
  }
}

}  // namespace
}  // namespace tavolet::ocr

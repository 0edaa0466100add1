// The tile plan, seams, duplicates, text normalisation and reading order of tiled recognition.
#include <gtest/gtest.h>

#include <cmath>

#include "ocr/local_ocr/tiling.h"

namespace tavolet::ocr {
namespace {

// Checks the arithmetic for reading a large image in overlapping tiles, on hand-made numbers and
// without any model. A plan places the tiles, a box found in a tile is moved into image
// coordinates, and a box at an inner tile edge is left to the neighbour, with a check that the
// neighbour really read it. Intersection over union measures how far two lines coincide. The text
// steps drop spaces between ideographs and sort lines into rows, each read from left to right.
TEST(TilePlan, CoversTheImageWithOverlappingTilesWithinTheLimits) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::uint32_t> columns;  // empty: refused
    std::size_t tiles;
    const char* code;
  };
  // Tiles are 960 pixels wide and start every 832, except that the last is pulled back to end at
  // the image edge: 1800 - 960 gives 840. At 6784 the eighth tile starts at 5824 and ends exactly
  // at the edge, making 8 x 8 = 64 tiles; one pixel more needs a ninth column and is refused.
  const std::vector<Case> cases = {
      {960, 960, {0}, 1, ""},
      {961, 100, {0, 1}, 2, ""},
      {1800, 100, {0, 832, 840}, 3, ""},
      {2000, 100, {0, 832, 1040}, 3, ""},
      {6784, 6784, {0, 832, 1664, 2496, 3328, 4160, 4992, 5824}, 64, ""},
      {6785, 6784, {}, 0, "local_ocr_tile_limit"},
      {10001, 10000, {}, 0, "local_ocr_image_limit"},
      {0, 10, {}, 0, "local_ocr_image_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto plan = plan_ocr_tiles(c.w, c.h);
    if (*c.code) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().code(), c.code);
      continue;
    }
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->size(), c.tiles);
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      EXPECT_EQ((*plan)[i].x, c.columns[i]);
      EXPECT_EQ((*plan)[i].width, std::min<std::uint32_t>(960, c.w));
    }
    EXPECT_EQ(plan->back().x + plan->back().width, c.w);
    EXPECT_EQ(plan->back().y + plan->back().height, c.h);
  }
}

OcrTextLine bounds(float x0, float x1, float y0 = 100, float y1 = 130) {
  return {"", x0, y0, x1 - x0, y1 - y0};
}

TEST(SeamBoxes, LeaveBoxesAtInnerEdgesToTheNeighbouringTile) {
  // Two columns of a 1792-wide image, at x = 0 and 832.
  const Tile left{0, 0, 960, 960}, right{832, 0, 960, 960};
  const std::uint32_t W = 1792, H = 960;
  EXPECT_TRUE(is_seam_box(left, bounds(860, 950), W, H));    // reaches the zone from x = 944
  EXPECT_FALSE(is_seam_box(right, bounds(860, 950), W, H));  // more than 16 px inside its left edge
  EXPECT_TRUE(is_seam_box(left, bounds(700, 1000), W, H));
  EXPECT_TRUE(is_seam_box(right, bounds(700, 1000), W, H));
  EXPECT_FALSE(is_seam_box(left, bounds(0, 100, 0, 30), W, H));  // outer image edges are no seams

  // A seam box names the tile that gave it up, and a line has to come from another tile to cover
  // it. The line from tile 1 spans 858 to 952 and encloses the box at 860 to 950, while the 40
  // pixel wide one further down reaches under half of it.
  const std::vector<SeamBox> seam{{0, 860, 100, 90, 30}};
  std::vector<TiledLine> lines{{1, {"word", 858, 99, 94, 32}}};
  EXPECT_FALSE(find_uncovered_seam_box(seam, lines));
  EXPECT_TRUE(find_uncovered_seam_box(seam, {{0, {"word", 858, 99, 94, 32}}}));  // same tile does not cover
  EXPECT_TRUE(find_uncovered_seam_box(seam, {{1, {"w", 860, 100, 40, 30}}}));    // too small to cover
  EXPECT_TRUE(find_uncovered_seam_box(seam, {}));
  EXPECT_FALSE(find_uncovered_seam_box({}, {}));
}

TEST(LineBounds, TranslatesClampsAndRefusesEmptyOrNonFiniteBoxes) {
  const Quad box = {{{10, 5}, {50, 5}, {50, 25}, {10, 25}}};
  auto line = ocr_line_from_box("text", box, 832, 100, 2000, 1000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, (OcrTextLine{"text", 842, 105, 40, 20}));

  // The box would run from 1980 to 2020; cutting it at the image width of 2000 leaves 20 pixels.
  auto clamped = ocr_line_from_box("t", box, 1970, 0, 2000, 1000);
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(*clamped, (OcrTextLine{"t", 1980, 5, 20, 20}));

  const Quad flat = {{{10, 5}, {50, 5}, {50, 5}, {10, 5}}};
  const Quad broken = {{{10, 5}, {INFINITY, 5}, {50, 25}, {10, 25}}};
  // A box without height has no area to read, and an infinite corner is refused, not clamped to
  // the image edge.
  for (const Quad& bad : {flat, broken}) {
    auto refused = ocr_line_from_box("x", bad, 0, 0, 100, 100);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "local_ocr_region_invalid");
  }
}

TEST(LineOverlap, MeasuresIntersectionOverUnion) {
  EXPECT_FLOAT_EQ(line_overlap(bounds(0, 100), bounds(0, 100)), 1.0f);
  // Half of each 100 by 30 box is shared: 1500 / (3000 + 3000 - 1500) is a third.
  EXPECT_FLOAT_EQ(line_overlap(bounds(0, 100), bounds(50, 150)), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(line_overlap(bounds(0, 100), bounds(500, 600)), 0.0f);
}

TEST(OcrTextNormaliser, DropsSpacesOnlyBetweenIdeographs) {
  // Both neighbours must be ideographs: the ends U+3400, U+9FFF, U+F900 and U+FAFF count, U+33FF
  // does not. Tabs, no-break and ideographic spaces go as well, but a line break stays, and so do
  // spaces at either end.
  const std::pair<const char*, const char*> cases[] = {
      {"中 文", "中文"},
      {"中\t \u00a0\u3000文", "中文"},
      {"A B", "A B"},
      {"中 A", "中 A"},
      {" 中 文 ", " 中文 "},
      {"\u3400 \u9fff", "\u3400\u9fff"},
      {"\uf900 \ufaff", "\uf900\ufaff"},
      {"\u33ff \u3400", "\u33ff \u3400"},
      {"中\n文", "中\n文"},
      {"   ", "   "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_ocr_text(in), out) << in;
}

TEST(ReadingOrder, SortsByTopThenLeftAndKeepsTies) {
  std::vector<OcrTextLine> lines = {{"c", 50, 20, 1, 1},
                                    {"b", 90, 10, 1, 1},
                                    {"a", 10, 10, 1, 1},
                                    {"d", 10, 20, 1, 1},
                                    {"d2", 10, 20, 2, 2}};
  // d and d2 share a top-left corner and must keep their input order, so the sort has to be
  // stable.
  sort_ocr_lines(lines);
  std::string order;
  for (const auto& l : lines) order += l.text + ",";
  EXPECT_EQ(order, "a,b,d,d2,c,");
}

TEST(ReadingOrder, GathersLinesWhoseExtentsOverlapByHalfIntoOneRow) {
  // The cells of one row, a pixel apart in top; the second row well below; a tall box that overlaps a short
  // one by less than half of the short one's height stays in a row of its own.
  std::vector<OcrTextLine> lines = {
      {"金额", 480, 11, 60, 30}, {"日期", 40, 10, 60, 30}, {"项目", 260, 12, 60, 30}, {"b", 260, 60, 60, 30},
      {"a", 40, 61, 60, 30},     {"c", 10, 110, 60, 30},   {"d", 300, 134, 60, 30}};
  // The first row's tops are 11, 10 and 12, so by top alone the cell at x = 480 would come before
  // the one at 260.
  sort_ocr_lines(lines);
  std::string order;
  for (const auto& l : lines) order += l.text + ",";
  EXPECT_EQ(order, "日期,项目,金额,a,b,c,d,");
}

std::string reading_order(std::vector<OcrTextLine> lines) {
  sort_ocr_lines(lines);
  std::string order;
  for (const auto& l : lines) order += l.text + ",";
  return order;
}

TEST(ReadingOrder, KeepsRowsApartBesideATallBoxAndReadsATableRowByRow) {
  struct Case {
    const char* what;
    std::vector<OcrTextLine> lines;
    const char* order;
  };
  // The icon spans 8 to 118 and so overlaps all three rows beside it. If it pulled them into its
  // own row, the cells would be read by column. The block likewise stands alone and comes first,
  // though it is on the right, because its top is 0.
  const std::vector<Case> cases = {
      {"a tall box beside three short rows of two cells",
       {{"icon", 10, 8, 90, 110},
        {"1b", 400, 12, 80, 24},
        {"1a", 200, 10, 80, 24},
        {"2a", 200, 50, 80, 24},
        {"2b", 400, 51, 80, 24},
        {"3b", 400, 90, 80, 24},
        {"3a", 200, 91, 80, 24}},
       "icon,1a,1b,2a,2b,3a,3b,"},
      {"two cells a pixel apart in top",
       {{"right", 300, 21, 60, 30}, {"left", 20, 20, 60, 30}},
       "left,right,"},
      {"a table of four rows and three columns beside a block of text, tops a pixel or two apart",
       {{"block", 500, 0, 200, 150},
        {"r3c2", 300, 122, 90, 28},
        {"r0c0", 20, 2, 90, 28},
        {"r2c1", 160, 80, 90, 28},
        {"r1c2", 300, 41, 90, 28},
        {"r3c0", 20, 120, 90, 28},
        {"r0c2", 300, 3, 90, 28},
        {"r2c0", 20, 81, 90, 28},
        {"r1c0", 20, 40, 90, 28},
        {"r0c1", 160, 1, 90, 28},
        {"r2c2", 300, 82, 90, 28},
        {"r1c1", 160, 42, 90, 28},
        {"r3c1", 160, 121, 90, 28}},
       "block,r0c0,r0c1,r0c2,r1c0,r1c1,r1c2,r2c0,r2c1,r2c2,r3c0,r3c1,r3c2,"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_order(c.lines), c.order) << c.what;
}

TEST(TileImage, SwapsRedAndBlueAndDropsAlpha) {
  core::RgbaImage image{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0)};
  std::uint8_t* px = &image.pixels[(1 * 3 + 2) * 4];
  px[0] = 10, px[1] = 20, px[2] = 30, px[3] = 40;
  // The tile starts at (1, 1), so image pixel (2, 1) becomes tile pixel (1, 0).
  const Image3 tile = bgr_tile(image, {1, 1, 2, 1});
  ASSERT_EQ(tile.width, 2u);
  EXPECT_EQ(tile.at(1, 0)[0], 30);
  EXPECT_EQ(tile.at(1, 0)[1], 20);
  EXPECT_EQ(tile.at(1, 0)[2], 10);
}

}  // namespace
}  // namespace tavolet::ocr

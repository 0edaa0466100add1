// Recognition of a whole image with a loaded engine: cut into overlapping tiles of at most 960 x 960, each
// tile detected and its boxes recognised, boxes at a seam left to the neighbouring tile, duplicates in the
// overlaps kept once, and the lines sorted into reading order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/png.h"
#include "ocr/local_ocr/deadline.h"
#include "ocr/paddle/det.h"

namespace tavolet::ocr {

struct OcrTextLine {
  std::string text;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const OcrTextLine&) const = default;
};

struct OcrRecognitionView {
  std::string text;
  std::vector<OcrTextLine> lines;
  std::string engine = "paddle_v5";
  std::optional<std::string> fallback_reason;
};

struct Tile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Tile&) const = default;
};

// Tiles row by row; "local_ocr_image_limit" or "local_ocr_tile_limit".
core::Result<std::vector<Tile>> plan_ocr_tiles(std::uint32_t width, std::uint32_t height);

core::Result<OcrRecognitionView> recognize_tiled_image(OcrEngine& engine, const core::RgbaImage& image,
                                                       OcrCancelToken& token);

core::Result<OcrTextLine> ocr_line_from_box(std::string text, const Quad& box, std::uint32_t tile_x,
                                            std::uint32_t tile_y, std::uint32_t image_width,
                                            std::uint32_t image_height);

struct SeamBox {
  std::size_t tile = 0;
  float x = 0, y = 0, width = 0, height = 0;
};
struct TiledLine {
  std::size_t tile = 0;
  OcrTextLine line;
};
bool find_uncovered_seam_box(const std::vector<SeamBox>& seams, const std::vector<TiledLine>& lines);

// Whether a box of the tile lies in the 16-pixel zone inside one of the tile's inner edges.
bool is_seam_box(const Tile& tile, const OcrTextLine& bounds, std::uint32_t image_width,
                 std::uint32_t image_height);

// Intersection over union of two lines' bounds.
float line_overlap(const OcrTextLine& a, const OcrTextLine& b);

// Drops a run of TAB, SPACE, NBSP or IDEOGRAPHIC SPACE between two CJK ideographs; keeps every other run.
std::string normalize_ocr_text(std::string_view text);

void sort_ocr_lines(std::vector<OcrTextLine>& lines);

// The tile of the RGBA image as blue-green-red.
Image3 bgr_tile(const core::RgbaImage& image, const Tile& tile);

}  // namespace tavolet::ocr

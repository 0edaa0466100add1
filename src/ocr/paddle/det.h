// Text detection: the detection model's probability map turned into text-line quadrilaterals by the DB
// post-processing (border following, minimum-area rectangles, box score, round-join expansion).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ocr/paddle/image.h"
#include "ocr/paddle/lib.h"

namespace tavolet::ocr {

struct Point2f {
  float x = 0;
  float y = 0;
  bool operator==(const Point2f&) const = default;
};
using Quad = std::array<Point2f, 4>;

struct TextBox {
  Quad points;  // top-left, top-right, bottom-right, bottom-left
  float score = 0;
};

PipelineResult<std::vector<TextBox>> detect_text_boxes(OcrEngine& engine, const Image3& image,
                                                       const ort::RunOptions& run_options,
                                                       const std::atomic<bool>& cancelled);

// The model input of one image: size after the shrink, padded size, and the normalised planes.
struct DetInput {
  float scale = 1;
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  std::uint32_t tensor_width = 0;
  std::uint32_t tensor_height = 0;
  std::vector<float> tensor;  // 3 * tensor_height * tensor_width
};
DetInput prepare_detection_input(const Image3& image);

std::vector<TextBox> extract_text_boxes(std::span<const float> map, std::uint32_t map_width,
                                        std::uint32_t map_height, std::uint32_t image_width,
                                        std::uint32_t image_height, float scale);

struct MinAreaBox {
  Quad corners;
  float short_side = 0;
};
MinAreaBox minimum_area_box(std::span<const Point2f> points);
Quad order_box_corners(const Quad& points);

// Borders of 8-connected foreground (Suzuki-Abe), outer borders and hole borders alike, in the order a
// row-by-row scan meets them; every border pixel listed.
using Contour = std::vector<std::array<int, 2>>;
std::vector<Contour> find_contours(const std::vector<std::uint8_t>& foreground, int width, int height);

// IEEE total order of 32-bit floats (-0 before +0).
bool float_total_less(float a, float b);

}  // namespace tavolet::ocr

// Text-line recognition: one detected quadrilateral rectified, turned upright when tall, scaled to the
// model height, run through the recognition model and decoded.
#pragma once

#include <atomic>
#include <optional>

#include "ocr/paddle/decode.h"
#include "ocr/paddle/det.h"

namespace tavolet::ocr {

PipelineResult<RecognizedText> recognize_text_line(OcrEngine& engine, const Image3& image,
                                                   const Quad& corners, const ort::RunOptions& run_options,
                                                   const std::atomic<bool>& cancelled);

// Corners in any order assigned as top-left, top-right, bottom-right, bottom-left by their sums and
// differences.
Quad assign_line_corners(const Quad& corners);
// Non-finite, smaller than 10 px², or with a corner whose edges are nearly parallel.
bool is_degenerate_quad(const Quad& ordered);

// The rectified crop of an ordered quadrilateral at its natural size, rotated clockwise when tall.
struct LineCrop {
  Image3 image;
  bool rotated = false;
};
PipelineResult<LineCrop> rectify_line(const Image3& image, const Quad& ordered);

// Width the crop is scaled to and the width of the tensor it goes into.
struct RecWidths {
  std::uint32_t scaled = 0;
  std::uint32_t tensor = 0;
};
RecWidths rec_widths(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t input_height,
                     std::optional<std::uint32_t> fixed_width);

// The normalised [1, 3, height, tensor width] input of a crop.
std::vector<float> build_rec_tensor(const Image3& crop, std::uint32_t input_height, const RecWidths& widths);

}  // namespace tavolet::ocr

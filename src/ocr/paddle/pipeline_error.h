// The error value of the detection and recognition pipeline: exactly one of its kinds.
#pragma once

#include <cstddef>
#include <string>

namespace tavolet::ocr {

struct OcrPipelineError {
  enum class Kind {
    onnx_runtime,        // ONNX Runtime's own message
    invalid_dictionary,  // position of the first invalid UTF-8 byte in `offset`
    invalid_region,      // "degenerate text region bbox"
    failed_projection,   // "Failed to create projection"
    message,             // "OCR cancelled", a refused session setting, ...
  };
  Kind kind = Kind::message;
  std::string message;
  std::size_t offset = 0;

  static OcrPipelineError runtime(std::string text) { return {Kind::onnx_runtime, std::move(text), 0}; }
  static OcrPipelineError text(std::string text) { return {Kind::message, std::move(text), 0}; }
  static OcrPipelineError cancelled() { return text("OCR cancelled"); }
  static OcrPipelineError degenerate_region() {
    return {Kind::invalid_region, "degenerate text region bbox", 0};
  }
  static OcrPipelineError projection_failed() {
    return {Kind::failed_projection, "Failed to create projection", 0};
  }
  static OcrPipelineError invalid_utf8(std::size_t at) {
    return {Kind::invalid_dictionary, "dictionary text is not valid UTF-8", at};
  }
  bool operator==(const OcrPipelineError&) const = default;
};

}  // namespace tavolet::ocr

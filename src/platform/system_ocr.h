// The operating system's own text recogniser (on Linux, Tesseract with its English and Simplified Chinese
// data): started on a picture of blue-green-red-alpha pixels, it runs by itself while the caller polls its
// status against a deadline, can be cancelled, and gives the whole text and each line with its words' boxes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

struct SystemOcrRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct SystemOcrLine {
  std::string text;
  std::vector<SystemOcrRect> words;
};

struct SystemOcrResult {
  std::string text;
  std::vector<SystemOcrLine> lines;
};

enum class SystemOcrStatus { started, completed, cancelled, error };

class SystemOcrOperation {
 public:
  virtual ~SystemOcrOperation() = default;
  virtual core::Result<SystemOcrStatus> status() = 0;
  // Asks the recognition to stop; it ends as cancelled soon after.
  virtual void cancel() = 0;
  // The result of a completed recognition; "ocr_recognition_failed" for a cancelled or failed one.
  virtual core::Result<SystemOcrResult> results() = 0;
};

class SystemOcr {
 public:
  virtual ~SystemOcr() = default;
  // The largest width or height it accepts; "ocr_runtime_failed" when the recogniser is not there.
  virtual core::Result<std::uint32_t> max_image_dimension() = 0;
  // Starts recognising width x height pixels, 4 bytes each (B, G, R, A), rows without gaps.
  // "ocr_decode_failed" when the picture cannot be made, "ocr_language_unavailable" without any language
  // data, "ocr_recognition_failed" when the recognition cannot start.
  virtual core::Result<std::unique_ptr<SystemOcrOperation>> recognize(std::vector<std::uint8_t> bgra,
                                                                      std::uint32_t width,
                                                                      std::uint32_t height) = 0;
};

}  // namespace tavolet::platform

// Greedy CTC decoding of the recognition model's per-step class probabilities.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tavolet::ocr {

struct RecognizedText {
  std::string text;
  float score = 0;
};

// rows: T steps of C class probabilities each, class 0 the blank and class k the key k - 1.
RecognizedText ctc_greedy_decode(std::span<const std::vector<float>> rows, std::span<const std::string> keys);

}  // namespace tavolet::ocr

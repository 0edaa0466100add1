/*
 * Takes the likeliest class of each step, collapses runs, skips blanks and joins the remaining
 * keys into text. The score is the mean probability of the steps that added a key, or 0 when none
 * did.
 */
#include "ocr/paddle/decode.h"

#include <fmt/format.h>

#include "ocr/paddle/log.h"

namespace tavolet::ocr {

RecognizedText ctc_greedy_decode(std::span<const std::vector<float>> rows,
                                 std::span<const std::string> keys) {
  RecognizedText result;
  std::vector<float> probabilities;
  std::size_t dropped = 0;
  std::size_t previous = 0;
  std::size_t max_index = 0;
  float max_value = 0;
  bool any_value = false;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i)
      if (!any_value || row[i] >= max_value) max_value = row[i], max_index = i, any_value = true;
    std::size_t cls = 0;
    float p = 0;
    if (row.size() >= 2) {
      p = row[0];
      for (std::size_t i = 1; i < row.size(); ++i)
        if (row[i] >= p) p = row[i], cls = i;
    }
    if (cls == 0) {
      // A blank ends a run, so classes 5, 5, 0, 5 give key 4 twice, while 5, 5, 5 give it once.
      previous = 0;
      continue;
    }
    if (cls == previous) continue;
    if (cls - 1 < keys.size()) {
      result.text += keys[cls - 1];
      probabilities.push_back(p);
    } else {
      ++dropped;
    }
    // Set for a dropped class too, so a run of one out-of-range class counts as a single drop.
    previous = cls;
  }
  if (dropped > 0)
    pipeline_log(PipelineLogLevel::warning, "paddle_ocr::decode",
                 fmt::format("[ctc_decode] dropped {} out-of-range indices (keys: {}, max max_idx seen: {}).",
                             dropped, keys.size(), max_index));
  if (!probabilities.empty()) {
    float sum = 0;
    for (float p : probabilities) sum += p;
    result.score = sum / float(probabilities.size());
  }
  return result;
}

}  // namespace tavolet::ocr

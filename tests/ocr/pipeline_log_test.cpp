// Out-of-range classes are reported by a warning line, not failed on.
#include <gtest/gtest.h>

#include "core/log.h"
#include "ocr/paddle/decode.h"

namespace tavolet::ocr {
namespace {

TEST(CtcDecodingWarning, CountsDroppedClassesAndNamesTheLargestIndexSeen) {
  core::log::LogCapture capture;
  const std::vector<std::string> keys = {"a", "b"};
  const std::vector<std::vector<float>> rows = {
      {0, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 1}};
  EXPECT_EQ(ctc_greedy_decode(rows, keys).text, "a");
  EXPECT_TRUE(
      capture.contains(core::log::Level::warn, "paddle_ocr::decode",
                       "[ctc_decode] dropped 3 out-of-range indices (keys: 2, max max_idx seen: 3)."));
}

}  // namespace
}  // namespace tavolet::ocr

/*
 * Resizes images with a triangle filter in two one-dimensional passes. The weights for each axis
 * are planned once and shared by all pixels along the other axis. The first pass blends source
 * rows into a float buffer of new height and old width, and the second blends that buffer's
 * columns into the result.
 */
#include "ocr/paddle/image.h"

#include <algorithm>
#include <cmath>

namespace tavolet::ocr {
namespace {

// weights[k] belongs to source index left + k, and the weights of one output position add up to
// about 1.
struct Taps {
  std::uint32_t left = 0;
  std::vector<float> weights;
};

// The taps of every output position along one axis.
std::vector<Taps> plan_axis(std::uint32_t from, std::uint32_t to) {
  std::vector<Taps> plan(to);
  const float ratio = float(from) / float(to);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (std::uint32_t out = 0; out < to; ++out) {
    // Positions are matched by pixel centres. Going from 4 to 2, output 0 has its centre at 1.0
    // and reads sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, which become about 0.43, 0.43
    // and 0.14.
    float centre = (float(out) + 0.5f) * ratio;
    auto left = std::int64_t(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, std::int64_t(from) - 1);
    auto right = std::int64_t(std::ceil(centre + support));
    // The lower limit of left + 1 guarantees at least one tap.
    right = std::clamp<std::int64_t>(right, left + 1, std::int64_t(from));
    centre -= 0.5f;
    Taps& taps = plan[out];
    taps.left = std::uint32_t(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      float x = std::fabs((float(i) - centre) / sratio);
      float w = x < 1.0f ? 1.0f - x : 0.0f;
      taps.weights.push_back(w);
      sum += w;
    }
    // Makes up for the part of the filter cut off at the image edge, which would otherwise darken
    // the border.
    for (float& w : taps.weights) w /= sum;
  }
  return plan;
}

}  // namespace

Image3 resize_triangle(const Image3& source, std::uint32_t width, std::uint32_t height) {
  if (width == source.width && height == source.height) return source;
  // Leaves before plan_axis could divide by a zero size or a pointer could be taken into an empty
  // buffer.
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return Image3(width, height);

  // Vertical pass into floats, so that only the final pass rounds.
  const auto rows = plan_axis(source.height, height);
  std::vector<float> middle(std::size_t(source.width) * height * 3, 0.0f);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& taps = rows[y];
    float* out = &middle[std::size_t(y) * source.width * 3];
    for (std::size_t k = 0; k < taps.weights.size(); ++k) {
      const float w = taps.weights[k];
      const std::uint8_t* in = source.at(0, taps.left + std::uint32_t(k));
      for (std::size_t i = 0; i < std::size_t(source.width) * 3; ++i) out[i] += float(in[i]) * w;
    }
  }

  const auto columns = plan_axis(source.width, width);
  Image3 result(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* in = &middle[std::size_t(y) * source.width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& taps = columns[x];
      float sum[3] = {0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* p = &in[(std::size_t(taps.left) + k) * 3];
        for (int c = 0; c < 3; ++c) sum[c] += p[c] * taps.weights[k];
      }
      std::uint8_t* out = result.at(x, y);
      for (int c = 0; c < 3; ++c) out[c] = std::uint8_t(std::lround(std::clamp(sum[c], 0.0f, 255.0f)));
    }
  }
  return result;
}

}  // namespace tavolet::ocr

// Three-channel 8-bit images as the pipeline uses them (channels in stored order, rows top to bottom) and
// the separable triangle resampling shared by detection and recognition.
#pragma once

#include <cstdint>
#include <vector>

namespace tavolet::ocr {

struct Image3 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3

  Image3() = default;
  Image3(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 3, 0) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels[(std::size_t(y) * width + x) * 3]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[(std::size_t(y) * width + x) * 3];
  }
};

// Triangle-filter resize, vertical pass first, rounded and clamped to 8 bits. The kernel reaches one source
// pixel each side, widened by the shrink factor when shrinking. An unchanged size copies the image.
Image3 resize_triangle(const Image3& source, std::uint32_t width, std::uint32_t height);

}  // namespace tavolet::ocr

// The quick-AI preview's PNG encoder beside libpng's own simplified writer on the same pixels: the writer
// given a buffer large enough (one compression, the reference), and the writer asked for the size first and
// then to write (two compressions, what the encoder did before).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/png.h"

namespace {

// Builds a repeatable picture: a gradient from column / 3 and row / 5 plus 0 to 3 of noise from a
// fixed seed. At width 320, pixel 1000 is column 40 of row 3, so its bytes are 13 + 0 + noise, 13
// to 16. Larger sums wrap at 256.
tavolet::core::RgbaImage picture(std::uint32_t width, std::uint32_t height) {
  tavolet::core::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t pixel = i / 4;
    image.pixels[i] = std::uint8_t(pixel % width / 3 + pixel / width / 5 + ((seed >> 28) & 3));
  }
  return image;
}

// Zeroing the struct clears the opaque pointer and the flags, which libpng's simplified API
// expects before the first call.
png_image describe(const tavolet::core::RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  return png;
}

void Encoder(benchmark::State& state) {
  const auto image = picture(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(tavolet::core::encode_rgba_png(image));
}

void LibpngOneCompression(benchmark::State& state) {
  const auto image = picture(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
  for (auto _ : state) {
    png_image png = describe(image);
    // An upper bound computed from the dimensions alone, with no compression. The write call
    // replaces size with the bytes written, so it is set anew in each iteration.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    // Plain new leaves the bytes uninitialised, so clearing the oversized buffer does not enter
    // the time.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
    benchmark::DoNotOptimize(
        png_image_write_to_memory(&png, out.get(), &size, 0, image.pixels.data(), 0, nullptr));
  }
}

void LibpngSizeThenWrite(benchmark::State& state) {
  const auto image = picture(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
  for (auto _ : state) {
    png_image png = describe(image);
    png_alloc_size_t size = 0;
    // Has to compress the whole picture to learn the exact size; the write below then does that
    // work again.
    png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    benchmark::DoNotOptimize(
        png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr));
  }
}

BENCHMARK(Encoder)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(LibpngOneCompression)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(LibpngSizeThenWrite)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

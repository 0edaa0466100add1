// Tool icons: fit_icon_png on a 16 x 16 ICO and on 256 x 256 and 512 x 512 PNGs beside libpng's own decode
// and encode of the same pixels (the reference: what the fitting cannot do with less), and get_tool_icon
// answered from the cache beside a bare read of the cache file.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/png.h"
#include "tools/tool_icon_cache.h"
#include "tools/tool_icon_command.h"
#include "tools/tool_icon_sources.h"
#include "tools/tool_icons.h"

namespace {

using tavolet::core::RgbaImage;

// Alpha bytes take the other branch: 255 minus the top three bits of the seed, so 248 to 255,
// nearly opaque but not uniform. The colour bytes are a gradient with 0 to 3 of noise. The seed is
// fixed, so every call with the same side gives the same pixels.
RgbaImage picture(std::uint32_t side) {
  RgbaImage image{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4)};
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t pixel = i / 4;
    image.pixels[i] = i % 4 == 3 ? std::uint8_t(255 - (seed >> 29))
                                 : std::uint8_t(pixel % side / 3 + pixel / side / 5 + ((seed >> 28) & 3));
  }
  return image;
}

std::vector<std::uint8_t> png_of(std::uint32_t side) {
  return *tavolet::core::encode_rgba_png(picture(side));
}

// An ICO holding one PNG entry.
std::vector<std::uint8_t> ico_of(std::uint32_t side) {
  // The six bytes below are the ICO header: reserved 0, type 1 for an icon, and one entry, each as
  // a little-endian 16-bit number.
  auto png = png_of(side);
  std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0};
  // Appends the low bytes of v, least significant first, as ICO fields require: le(22, 4) appends
  // 22, 0, 0, 0.
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  // Width and height have one byte each in the entry, so a side of 256 would be stored as 0, which
  // the format reads as 256.
  out.push_back(std::uint8_t(side));
  out.push_back(std::uint8_t(side));
  le(0, 2);
  le(1, 2);
  le(32, 2);
  le(std::uint32_t(png.size()), 4);
  // Offset of the image data: 6 bytes of header plus one 16-byte entry. LibpngDecodeEncode cuts
  // off the same 22 bytes to reach the PNG, so both must change together if the header grows.
  le(22, 4);
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

// Maps the benchmark argument to its source bytes, so both icon benchmarks work on the same input
// for the same argument. Any value other than 0 or 1 gives the 512 x 512 PNG.
std::vector<std::uint8_t> input(int kind) {
  switch (kind) {
    case 0:
      return ico_of(16);
    case 1:
      return png_of(256);
    default:
      return png_of(512);
  }
}

void FitIconPng(benchmark::State& state) {
  // Built before the loop, so making and encoding the source picture is not timed.
  const auto bytes = input(int(state.range(0)));
  for (auto _ : state) {
    auto fitted = tavolet::tools::fit_icon_png(bytes);
    if (!fitted) state.SkipWithError(fitted.error().text().c_str());
    benchmark::DoNotOptimize(fitted);
  }
}

// libpng's simplified reader and writer on the same pixels: decode the source, encode a 48 x 48 picture.
void LibpngDecodeEncode(benchmark::State& state) {
  const auto kind = int(state.range(0));
  auto bytes = input(kind);
  if (kind == 0) bytes.erase(bytes.begin(), bytes.begin() + 22);  // the ICO's PNG entry
  const RgbaImage small = picture(48);
  for (auto _ : state) {
    png_image in;
    std::memset(&in, 0, sizeof in);
    in.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&in, bytes.data(), bytes.size());
    // Reading the header has filled in the size and the file's own format; setting the format now
    // asks for four bytes per pixel. It must come before PNG_IMAGE_SIZE, which computes the buffer
    // size from it.
    in.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(in));
    // Also releases what libpng allocated for the read, so the iterations do not pile up memory.
    png_image_finish_read(&in, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
    png_image out;
    std::memset(&out, 0, sizeof out);
    out.version = PNG_IMAGE_VERSION;
    out.width = small.width;
    out.height = small.height;
    out.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(out);
    std::unique_ptr<std::uint8_t[]> encoded(new std::uint8_t[size]);
    benchmark::DoNotOptimize(
        png_image_write_to_memory(&out, encoded.get(), &size, 0, small.pixels.data(), 0, nullptr));
  }
}

// Puts one fitted icon into a cache folder under a fixed path and removes the folder again on
// destruction. Because the path is the same each time, two fixtures must not be alive at once: the
// first to go would delete the other's file.
struct CacheFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavolet-icon-bench";
  std::shared_ptr<tavolet::tools::ToolIconState> state;
  std::filesystem::path file;
  CacheFixture() {
    state = std::make_shared<tavolet::tools::ToolIconState>(
        dir / "tool-icons", tavolet::tools::IconDownloader{}, nullptr, nullptr);
    // The key comes from the site root, while the request below resolves to the page /chat on the
    // same host. The benchmark gets its hit only if both lead to the same key.
    auto key = tavolet::tools::web_icon_key(*tavolet::tools::first_icon_candidate("https://icons.example/"));
    file = tavolet::tools::icon_cache_file(state->cache_dir, key);
    auto icon = *tavolet::tools::fit_icon_png(png_of(256));
    (void)tavolet::tools::write_icon_cache(file, icon);
  }
  ~CacheFixture() {
    // The error_code overload reports a failure instead of throwing, since an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void GetToolIconCacheHit(benchmark::State& state) {
  CacheFixture fixture;
  tavolet::tools::ToolIconRequest request;
  request.identity = [] {
    return tavolet::core::Result<tavolet::account::AccountIdentity>(
        tavolet::account::AccountIdentity{"guest", 1, false, std::nullopt});
  };
  request.resolve =
      [](const tavolet::account::AccountIdentity&,
         const std::string&) -> tavolet::core::Result<std::optional<tavolet::tools::IconTarget>> {
    return tavolet::tools::IconTarget{tavolet::tools::WebIconTarget{"https://icons.example/chat"}};
  };
  for (auto _ : state) {
    auto answer = tavolet::tools::get_tool_icon(*fixture.state, request, "site");
    // Guards the measurement: an answer that is no string means the icon was not served, and the
    // run is reported as an error rather than timed as a hit.
    if (!answer || !answer->is_string()) state.SkipWithError("no cache hit");
    benchmark::DoNotOptimize(answer);
  }
}

void BareCacheFileRead(benchmark::State& state) {
  CacheFixture fixture;
  for (auto _ : state) {
    std::ifstream in(fixture.file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(bytes.data());
  }
}

}  // namespace

// 0: a 16 x 16 ICO, 1: a 256 x 256 PNG, 2: a 512 x 512 PNG.
BENCHMARK(FitIconPng)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(LibpngDecodeEncode)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(GetToolIconCacheHit)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BareCacheFileRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();

// File conversion beside references in the same run: a 30-minute WAV to MP3 through the converter worker
// beside the same ffmpeg run directly, and a 4000 x 3000 PNG to JPG and to lossless WebP in the program
// beside ImageMagick's convert with the same settings. Medians of repeated runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "conversion/converter_worker.h"
#include "conversion/image_conversion.h"
#include "core/png.h"

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

const fs::path kLayout = fs::path(TAVOLET_COMPONENTS_FOLDER) / "layout";

// The folder is emptied only on the first call in a process. Later calls return the same path and
// leave the generated sources in place.
fs::path work_folder() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / "tavolet-conversion-bench";
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// Made once, by the ffmpeg found on the PATH and not the one under test. At 16 bits a sample, 1800
// s x 44100 x 2 channels x 2 bytes gives about 318 MB. Callers ask for it before their timed loop,
// so making it is not measured.
const fs::path& long_wav() {
  static const fs::path path = [] {
    fs::path p = work_folder() / "speech.wav";
    // Thirty minutes of CD-quality noise: an encoder's real work, unlike silence.
    sh("ffmpeg -v error -y -f lavfi -i anoisesrc=r=44100:a=0.1 -ac 2 -t 1800 '" + p.string() + "'");
    return p;
  }();
  return path;
}

// Takes the extension with its dot. Sources share this folder with the outputs, so an extension
// that a source uses must not be passed here.
void clear_outputs(const std::string& extension) {
  for (const auto& entry : fs::directory_iterator(work_folder()))
    if (entry.path().extension() == extension) fs::remove(entry.path());
}

void WavToMp3ThroughTheWorker(benchmark::State& state) {
  conversion::ConversionState conversion_state(
      work_folder(), conversion::ConversionDesktop{nullptr, platform::posix_child_launcher(), core::system_clock_ptr()});
  // The state is built on the work folder, then its root is pointed at the built layout, where the
  // direct run also finds its ffmpeg.
  conversion_state.root = kLayout;
  const fs::path source = long_wav();
  for (auto _ : state) {
    clear_outputs(".mp3");
    auto claim = conversion::claim_conversion_job(*conversion_state.job);
    auto done = conversion::run_converter_worker(conversion_state, *conversion_state.job, {source}, "mp3", {});
    // Each pass ends the job it claimed, so that the next pass can claim it again.
    conversion::finish_conversion_job(*conversion_state.job, {}, std::nullopt);
    if (!done || !claim) state.SkipWithError("the worker run failed");
  }
}

void WavToMp3WithFfmpegDirectly(benchmark::State& state) {
  const fs::path ffmpeg = kLayout / "components/conversion/ffmpeg";
  const fs::path source = long_wav();
  // The library path lets the layout's binary load the libraries beside it. The output name is
  // fixed and -y overwrites it, so nothing has to be cleared between passes.
  const std::string command = "LD_LIBRARY_PATH='" + (ffmpeg / "lib").string() + "' '" + (ffmpeg / "bin/ffmpeg").string() +
                              "' -nostdin -hide_banner -loglevel error -y -i '" + source.string() + "' -f mp3 '" +
                              (work_folder() / "direct.mp3").string() + "'";
  for (auto _ : state)
    if (sh(command) != 0) state.SkipWithError("ffmpeg failed");
}

const fs::path& large_png() {
  static const fs::path path = [] {
    core::PngImage image;
    image.width = 4000;
    image.height = 3000;
    image.channels = 4;
    image.bit_depth = 8;
    image.samples.resize(std::size_t{4000} * 3000 * 4);
    // A photograph-like gradient with grain, so neither encoder meets a trivial picture.
    std::mt19937 noise(7);
    for (std::size_t y = 0; y < 3000; ++y)
      for (std::size_t x = 0; x < 4000; ++x) {
        // Four samples a pixel, row by row: x = 1, y = 2 starts at (2 x 4000 + 1) x 4 = 32004.
        auto* p = &image.samples[(y * 4000 + x) * 4];
        // The mask wraps instead of clamping: at x = 3999 the gradient gives 254, and grain of 15
        // makes 269, stored as 13. The fixed seed gives the same picture in every run.
        p[0] = static_cast<std::uint16_t>((x * 255 / 4000 + noise() % 16) & 0xFF);
        p[1] = static_cast<std::uint16_t>((y * 255 / 3000 + noise() % 16) & 0xFF);
        // No grain here, and the largest value is 6998 x 255 / 7000 = 254, so the mask changes
        // nothing.
        p[2] = static_cast<std::uint16_t>(((x + y) * 255 / 7000) & 0xFF);
        p[3] = 255;
      }
    auto bytes = core::encode_png(image);
    fs::path p = work_folder() / "photo.png";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<std::streamsize>(bytes->size()));
    return p;
  }();
  return path;
}

// The target serves as the format and, with a dot added, as the extension to clear. Clearing also
// removes ImageMagick's output of that type, which its own run writes anew.
void PngInTheProgram(benchmark::State& state, const std::string& target) {
  const fs::path source = large_png();
  conversion::ConversionState conversion_state(work_folder(), {});
  for (auto _ : state) {
    clear_outputs("." + target);
    auto claim = conversion::claim_conversion_job(*conversion_state.job);
    auto done = conversion::convert_images({source}, target, *conversion_state.job, {}, claim->cancel);
    conversion::finish_conversion_job(*conversion_state.job, {}, std::nullopt);
    if (!done) state.SkipWithError("the conversion failed");
  }
}

void PngWithImageMagick(benchmark::State& state, const std::string& options, const std::string& target) {
  // Building the command calls large_png, so a picture not yet made is made before timing starts.
  const std::string command = std::string(TAVOLET_CONVERT) + " '" + large_png().string() + "' " + options + " '" +
                              (work_folder() / ("magick." + target)).string() + "'";
  for (auto _ : state)
    if (sh(command) != 0) state.SkipWithError("convert failed");
}

// Real time matters here because the encoding runs in a child process, whose work the benchmark's
// own CPU time would miss.
BENCHMARK(WavToMp3ThroughTheWorker)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(WavToMp3WithFfmpegDirectly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK_CAPTURE(PngInTheProgram, jpg, std::string("jpg"))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
// The 1x1 sampling factor keeps colour at full resolution, and the alpha channel can be dropped
// without visible change because every pixel is opaque.
BENCHMARK_CAPTURE(PngWithImageMagick, jpg, std::string("-quality 75 -sampling-factor 1x1 -alpha off"),
                  std::string("jpg"))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK_CAPTURE(PngInTheProgram, webp, std::string("webp"))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK_CAPTURE(PngWithImageMagick, webp, std::string("-define webp:lossless=true"), std::string("webp"))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

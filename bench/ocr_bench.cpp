// Local OCR on a rendered 1920x1080 screenshot of mixed English and Chinese lines, beside tesseract
// (chi_sim+eng) on the same image: median end-to-end time, character error rates against the known text,
// cancellation latency and resident memory after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "character_error_rate.h"
#include "ocr/local_ocr/engine.h"
#include "ocr/ocr_fixture.h"

namespace {

using namespace tavolet;
using bench::cer;
using namespace std::chrono_literals;

// Placed so that no line crosses the inner edges of two neighbouring tiles.
const std::vector<ocr::testing::RenderedLine> kScreen = {
    {60, 80, "Tavolet 工作台"},          {1100, 80, "设置 Settings"},
    {60, 200, "今天的会议纪要已生成"},   {1100, 200, "Meeting notes ready"},
    {60, 320, "Search the catalogue"},   {1100, 320, "搜索工具和网站"},
    {60, 440, "截图并识别文字"},         {1100, 440, "Capture and read text"},
    {60, 560, "Version 0.2.18 build 7"}, {1100, 560, "本地模型已就绪"},
    {60, 680, "健康提醒：喝水"},         {1100, 680, "Focus timer 25:00"},
};

// Each line ends in a newline and the order is that of kScreen, left before right on each row, so
// reordering kScreen changes the reference for both engines.
std::string expected_text() {
  std::string text;
  for (const auto& l : kScreen) text += l.text + "\n";
  return text;
}

// Drops the six-character label; std::stol then skips the padding and stops at the unit, so
// "VmRSS:  204800 kB" gives 204800, reported as 200 MB after division by 1024. Without such a line
// the result is 0.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// One instance serves the benchmarks and main, which reads the collected times and texts at the
// end. dir is declared first and so destroyed last, which keeps the folder in place until the slot
// is gone.
struct Setup {
  ocr::testing::TempDir dir;
  std::filesystem::path model_folder;
  ocr::OcrModelSet models;
  core::RgbaImage image;
  std::filesystem::path png;
  ocr::EngineSlot slot;
  std::string last_text;
  std::string tesseract_text;
  std::vector<double> ours_ms, tesseract_ms;

  Setup() {
    std::tie(model_folder, models) = ocr::testing::install_test_models(dir.path());
    image = ocr::testing::render_lines(dir.path(), 1920, 1080, 30, kScreen);
    png = dir.path() / "rendered.png";
  }
  // Every call passes the same slot, so an engine loaded by one run can serve the next. A caller
  // that keeps a copy of the token can cancel from another thread.
  core::Result<ocr::OcrRecognitionView> run(std::shared_ptr<ocr::OcrCancelToken> token) {
    return ocr::recognize_with_local_engine(slot, model_folder, models, image, *token);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Takes a copy because it sorts. Five values give index 2, the middle one; an even count gives the
// upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LocalOcrScreenshot(benchmark::State& state) {
  auto& s = setup();
  auto warm = s.run(ocr::OcrCancelToken::create(core::system_clock().now() + 60s));  // engine load
  if (!warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = s.run(ocr::OcrCancelToken::create(core::system_clock().now() + 60s));
    // The sample is taken before the result is checked and its text copied, so neither adds to the
    // time.
    s.ours_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!view) {
      state.SkipWithError(view.error().text().c_str());
      return;
    }
    s.last_text = view->text;
  }
  state.counters["cer"] = cer(expected_text(), s.last_text);
  state.counters["rss_mb"] = double(resident_kb()) / 1024.0;
}

void BM_TesseractScreenshot(benchmark::State& state) {
  auto& s = setup();
  const auto out = s.dir.path() / "tesseract";
  // Tesseract adds ".txt" to the output base itself, hence the name read after the loop. The
  // single quotes keep paths with spaces whole. Each iteration starts a new process, so its
  // startup is part of the time.
  const std::string command = std::string("'") + TAVOLET_TESSERACT + "' '" + s.png.string() + "' '" +
                              out.string() + "' -l chi_sim+eng >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tesseract failed");
      return;
    }
    s.tesseract_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  s.tesseract_text = ocr::testing::read_file(out.string() + ".txt");
  state.counters["cer"] = cer(expected_text(), s.tesseract_text);
}

void BM_LocalOcrCancellationLatency(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto token = ocr::OcrCancelToken::create(core::system_clock().now() + 60s);
    // Written by the canceller thread and read here only after join, which orders the two
    // accesses.
    std::chrono::steady_clock::time_point cancelled_at;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(150ms);  // well inside the detection of the first tile
      cancelled_at = std::chrono::steady_clock::now();
      ocr::cancel_local_ocr_inference(*token);
    });
    auto view = s.run(token);
    // Taken before the join so that waiting for the thread does not count: a cancel at 150 ms and
    // a return at 162 ms give 12 ms.
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at).count());
  }
}

// The fixed iteration count also fixes the number of samples that main takes the median of.
BENCHMARK(BM_LocalOcrScreenshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TesseractScreenshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LocalOcrCancellationLatency)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The static fixture outlives the benchmark run. If a filter left out the local benchmark, its
  // median is 0 and the ratio below is printed as 0 instead of dividing by zero.
  auto& s = setup();
  const double ours = median(s.ours_ms), theirs = median(s.tesseract_ms);
  std::printf("local ocr: median %.0f ms, cer %.3f, rss after runs %.0f MB\n", ours,
              cer(expected_text(), s.last_text), double(resident_kb()) / 1024.0);
  std::printf("tesseract: median %.0f ms, cer %.3f\n", theirs, cer(expected_text(), s.tesseract_text));
  std::printf("ratio tesseract/local: %.2f\n", ours > 0 ? theirs / ours : 0.0);
  return 0;
}

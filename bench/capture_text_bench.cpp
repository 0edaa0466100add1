// "recognize_capture_text" end to end (PNG body in, the view's JSON out) on rendered 1280x720 and 1920x1080
// screenshots of mixed English and Chinese lines: the local models (the PP-OCRv4 test models) and the
// Tesseract fallback side by side in the same run, each with its character error rate against the known
// text (white space ignored, characters counted as a multiset, so a reading order that joins two columns
// is not an error). The fallback also reads a dark-theme chat screenshot, with the error rate of Tesseract's
// own command line on the same file beside its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "capture/capture_state.h"
#include "character_error_rate.h"
#include "ocr/capture_text.h"
#include "ocr/local_ocr/install.h"
#include "ocr/local_ocr_state.h"
#include "ocr/ocr_fixture.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/tesseract/tesseract_ocr.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "support/dark_chat.h"

namespace {

using namespace tavolet;
using bench::cer;

std::vector<ocr::testing::RenderedLine> screen_lines(int width, int height) {
  const int right = width / 2 + 80;
  std::vector<ocr::testing::RenderedLine> lines;
  const char* left_texts[] = {"Tavolet 工作台",     "今天的会议纪要已生成",   "Search the catalogue",
                              "截图并识别文字",     "Version 0.2.18 build 7", "健康提醒：喝水",
                              "本地文字识别与翻译", "Total: 128 items"};
  const char* right_texts[] = {"设置 Settings",         "Meeting notes ready", "搜索工具和网站",
                               "Capture and read text", "本地模型已就绪",      "Focus timer 25:00",
                               "Local OCR on ONNX",     "已选择 45 项"};
  for (int i = 0, y = 70; i < 8 && y < height - 30; ++i, y += height / 9) {
    lines.push_back({50, y, left_texts[i]});
    lines.push_back({right, y, right_texts[i]});
  }
  return lines;
}

struct Desk {
  ocr::testing::TempDir dir;
  platform::fake::FakePlatform fakes;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<capture::CaptureState> capture = std::make_shared<capture::CaptureState>();
  std::vector<std::uint8_t> png;
  std::string expected;
  std::filesystem::path png_file;

  // The dark-theme chat screenshot instead of rendered lines.
  struct DarkChat {};
  Desk(DarkChat) : Desk(1000, 640, false, true) {}

  Desk(int width, int height, bool local, bool dark_chat = false) {
    auto platform = fakes.platform();
    platform->system_ocr = platform::tesseract::make_tesseract_ocr();
    app = std::make_unique<shell::AppContext>(shell::AppServices{.platform = platform});
    app->manage(capture);
    capture::CaptureSession session;
    session.id = "bench";
    session.phase = capture::CapturePhase::editing;
    session.editor_label = "capture-overlay-0";
    capture::EditingCapture editing;
    editing.width = std::uint32_t(width);
    editing.height = std::uint32_t(height);
    session.editing = editing;
    **capture->session.lock() = std::move(session);
    if (dark_chat) {
      const auto file = dir.path() / "dark.png";
      if (std::system(
              test_support::dark_chat_command(TAVOLET_TEST_CONVERT, TAVOLET_TEST_CJK_FONT, file).c_str()) !=
          0)
        throw std::runtime_error("the dark screenshot was not drawn");
      const auto bytes = ocr::testing::read_file(file);
      png.assign(bytes.begin(), bytes.end());
      expected = test_support::dark_chat_text();
      png_file = file;
    } else {
      const auto lines = screen_lines(width, height);
      for (const auto& line : lines) expected += line.text + "\n";
      const auto image = ocr::testing::render_lines(dir.path(), width, height, 30, lines);
      png = *core::encode_rgba_png(image);
    }
    if (local) {
      auto [folder, models] = ocr::testing::install_test_models(dir.path());
      ocr::LocalOcrOptions options;
      options.models = models;
      auto state = *ocr::create_local_ocr_state(folder.parent_path(), std::move(options));
      auto guard = state->status()->lock();
      (*guard)->installed = true;
      (*guard)->phase = ocr::LocalOcrPhase::ready;
      guard->unlock();
      app->manage(state);
    }
  }

  nlohmann::json recognise() {
    shell::Request request{shell::RawBytes(png), {{"x-capture-session", "bench"}}};
    auto answer = ocr::recognize_capture_text(*app, "capture-overlay-0", request);
    if (!answer) throw std::runtime_error(answer.error().text());
    return *answer;
  }
};

void recognise(benchmark::State& state, int width, int height, bool local) {
  Desk desk(width, height, local);
  nlohmann::json answer = desk.recognise();  // loads the engine (local) or the language data once
  for (auto _ : state) {
    answer = desk.recognise();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["cer_pct"] = 100.0 * cer(desk.expected, answer["text"].get<std::string>());
  state.counters["lines"] = double(answer["lines"].size());
  state.SetLabel(answer["engine"].get<std::string>());
}

// The fallback on a dark-theme chat screenshot beside Tesseract's command line on the same file.
void recognise_dark_chat(benchmark::State& state) {
  Desk desk(Desk::DarkChat{});
  nlohmann::json answer = desk.recognise();
  for (auto _ : state) {
    answer = desk.recognise();
    benchmark::DoNotOptimize(answer);
  }
  const auto out = desk.dir.path() / "cli";
  const std::string cli = std::string("'") + TAVOLET_TESSERACT + "' '" + desk.png_file.string() + "' '" +
                          out.string() + "' -l chi_sim+eng 2>/dev/null";
  const bool ran = std::system(cli.c_str()) == 0;
  state.counters["cer_pct"] = 100.0 * cer(desk.expected, answer["text"].get<std::string>());
  state.counters["cli_cer_pct"] =
      ran ? 100.0 * cer(desk.expected, ocr::testing::read_file(out.string() + ".txt")) : -1;
  state.counters["lines"] = double(answer["lines"].size());
  state.SetLabel(answer["engine"].get<std::string>());
}

BENCHMARK(recognise_dark_chat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(recognise, local_1280x720, 1280, 720, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(recognise, tesseract_1280x720, 1280, 720, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(recognise, local_1920x1080, 1920, 1080, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(recognise, tesseract_1920x1080, 1920, 1080, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

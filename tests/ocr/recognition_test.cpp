// End to end on the real runtime and the PP-OCRv4 test models: rendered English and Chinese lines are read
// back, a large image is tiled, and a running recognition stops when cancelled or when its deadline passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "ocr/local_ocr/engine.h"
#include "ocr/local_ocr/runtime.h"
#include "ocr/paddle/rec.h"
#include "ocr_fixture.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;
using testing::RenderedLine;

// Runs the local recognition engine over pages drawn by the fixture helpers and compares what it
// reads with what was drawn. Whole pages go through recognize(), which passes the engine slot,
// model folder and model set on together with a cancel token that carries a deadline. The slot
// keeps the engine between calls, so the cancel and deadline tests make one plain call first and
// then start the token they stop. Text is scored by edit distance over decoded code points or
// compared line by line. Two tests load the engine directly, to look at its session pool and at
// its refusal of altered models.
std::u32string code_points_without_space(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: E5 shifted right by 4 is 14, so three bytes.
    // Anything unmatched counts as four.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each further byte adds six bits: E5 A4 A9 starts as 5, becomes 0x164, then 0x5929. The size
    // check stops a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) v = (v << 6) | (text[i + k] & 0x3F);
    i += len;
    if (v != U' ' && v != U'\n' && v != U'\t' && v != 0x3000) out += v;
  }
  return out;
}

// Edit distance over code points, white space ignored, divided by the expected length.
double character_error_rate(std::string_view expected, std::string_view actual) {
  const auto a = code_points_without_space(expected), b = code_points_without_space(actual);
  // One row of the distance table is enough: before step i, row[j] is the distance between the
  // first i - 1 expected and the first j actual code points.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the upper-left neighbour, which the writes to the row would otherwise destroy.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three choices are a missing character, an extra one, and a match or substitution. For
      // "ab" against "ac" the row goes 0 1 2, then 1 0 1, then 2 1 1, giving a rate of 1 / 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // An empty expected text divides by one, so the result is then the number of extra characters.
  return double(row[b.size()]) / double(std::max<std::size_t>(a.size(), 1));
}

std::string joined(const std::vector<RenderedLine>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.text + "\n";
  return text;
}

// A line's text without white space, so that dropped spaces do not change its place among the others.
std::string sorted_key(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

class LocalRecognition : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_DET_MODEL);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_REC_MODEL);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_KEYS);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_CONVERT);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_CJK_FONT);
    std::tie(model_folder_, models_) = testing::install_test_models(dir_.path());
  }

  core::Result<OcrRecognitionView> recognize(const core::RgbaImage& image,
                                             std::shared_ptr<OcrCancelToken> token) {
    return recognize_with_local_engine(slot_, model_folder_, models_, image, *token);
  }
  // The deadline is a fixed point in time from the moment the token is made, so loading the engine
  // uses up the budget too.
  static std::shared_ptr<OcrCancelToken> token_for(std::chrono::milliseconds budget) {
    return OcrCancelToken::create(core::system_clock().now() + budget);
  }

  testing::TempDir dir_;
  std::filesystem::path model_folder_;
  OcrModelSet models_;
  EngineSlot slot_;
};

const std::vector<RenderedLine> kMixedLines = {
    {30, 60, "Tavolet 桌面宠物 0.2.18"},        {30, 140, "今天的天气很好，适合出去散步。"},
    {30, 220, "Meeting at 3pm in room 402"},    {30, 300, "请在下方输入您的问题"},
    {30, 380, "Local OCR on ONNX Runtime"},     {30, 460, "本地文字识别与翻译"},
    {30, 540, "Total: 128 items, 45 selected"},
};

TEST_F(LocalRecognition, ReadsRenderedEnglishAndChineseLinesInReadingOrder) {
  const auto image = testing::render_lines(dir_.path(), 900, 600, 32, kMixedLines);
  auto view = recognize(image, token_for(60s));
  ASSERT_TRUE(view.has_value()) << view.error().text();
  // The expected text has 118 characters without white space, so two errors pass (0.017) and three
  // do not (0.025).
  EXPECT_LE(character_error_rate(joined(kMixedLines), view->text), 0.02) << view->text;
  ASSERT_EQ(view->lines.size(), kMixedLines.size()) << view->text;
  for (std::size_t i = 0; i < kMixedLines.size(); ++i) {
    const auto& line = view->lines[i];
    // Each box holds its line's baseline, with the text above it.
    EXPECT_LT(line.y, float(kMixedLines[i].y)) << line.text;
    EXPECT_GT(line.y + line.height, float(kMixedLines[i].y) - 10) << line.text;
    EXPECT_GE(line.x, 0.0f);
    EXPECT_LE(line.x + line.width, float(image.width));
  }
  EXPECT_EQ(view->engine, "paddle_v5");
  // The engine stays loaded for the next request.
  EXPECT_TRUE(slot_.has_value());
}

TEST_F(LocalRecognition, ReadsTheCellsOfATableRowLeftToRightWhenTheirTopsDifferByAPixel) {
  // Three cells per row, each cell drawn a pixel or two lower than its left neighbour, the way a table's
  // cells come out when their boxes are detected one by one.
  const std::vector<RenderedLine> cells = {
      {40, 60, "日期"},        {260, 62, "项目"},    {480, 61, "金额"},
      {40, 140, "2026-10-07"}, {260, 141, "打印纸"}, {480, 142, "128.00"},
      {40, 220, "2026-10-08"}, {260, 219, "墨盒"},   {480, 221, "45.50"},
  };
  // Sorting by top alone would fail here: with baselines at 60, 62 and 61 the third cell would
  // come before the second, and in the last row 219 would put the second cell ahead of the first.
  const auto image = testing::render_lines(dir_.path(), 700, 260, 32, cells);
  auto view = recognize(image, token_for(60s));
  ASSERT_TRUE(view.has_value()) << view.error().text();
  std::vector<std::string> order;
  for (const auto& line : view->lines) order.push_back(sorted_key(line.text));
  std::vector<std::string> expected;
  for (const auto& cell : cells) expected.push_back(cell.text);
  EXPECT_EQ(order, expected) << view->text;
}

TEST_F(LocalRecognition, RefusesADegenerateRegionWithAWarningBeforeTakingASession) {
  auto engine = load_local_ocr_engine(model_folder_, models_);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  auto options = ort::RunOptions::create(*(*engine)->api);
  ASSERT_TRUE(options.has_value());
  core::log::LogCapture capture;
  std::atomic<bool> cancelled{false};
  const Quad tiny = {{{0, 0}, {3, 0}, {3, 3}, {0, 3}}};
  auto result = recognize_text_line(**engine, Image3(10, 10), tiny, **options, cancelled);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OcrPipelineError::degenerate_region());
  EXPECT_TRUE(capture.contains(core::log::Level::warn, "paddle_ocr::rec",
                               "target:local_ocr;action:preprocess;code:local_ocr_region_invalid"));
  EXPECT_EQ((*engine)->rec_pool.queue.size(), 1u);

  // With the only session taken by another call, a cancelled call stops waiting for it.
  auto taken = std::move((*engine)->rec_pool.queue.front());
  (*engine)->rec_pool.queue.clear();
  // Sets the flag from another thread while the call below is blocked on the empty queue.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled = true;
  });
  // This box spans nearly the whole image and is large enough to get past the size check, so the
  // call does reach the wait for a session.
  auto waiting = recognize_text_line(**engine, Image3(100, 40), {{{0, 0}, {99, 0}, {99, 39}, {0, 39}}},
                                     **options, cancelled);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), OcrPipelineError::cancelled());
  (*engine)->rec_pool.queue.push_back(std::move(taken));
}

TEST_F(LocalRecognition, TilesALargeImageAndKeepsOverlappingLinesOnce) {
  // At a width of 2000 the tile columns start at 0, 832 and 1040 and are 960 wide, so text at x =
  // 1150 lies in two of them and is seen twice. It must come out once.
  const std::vector<RenderedLine> lines = {
      {60, 100, "第一行 First line"}, {1150, 100, "右上角 Top right"}, {60, 560, "中间的文字在两块之间"},
      {1150, 560, "Status状态OK"},    {60, 1120, "底部 Bottom 2026"},  {1150, 1120, "最后一行 Last"},
  };
  const auto image = testing::render_lines(dir_.path(), 2000, 1200, 36, lines);
  auto view = recognize(image, token_for(120s));
  ASSERT_TRUE(view.has_value()) << view.error().text();
  // Lines on one baseline may come in either order: compare them as sorted sets of texts.
  std::vector<std::string> expected, actual;
  for (const auto& line : lines) expected.push_back(sorted_key(line.text));
  for (const auto& line : view->lines) actual.push_back(sorted_key(line.text));
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  std::string expected_text, actual_text;
  for (const auto& t : expected) expected_text += t + "\n";
  for (const auto& t : actual) actual_text += t + "\n";
  EXPECT_LE(character_error_rate(expected_text, actual_text), 0.02) << view->text;
  EXPECT_EQ(view->lines.size(), lines.size()) << view->text;
}

TEST_F(LocalRecognition, CancellingFromAnotherThreadStopsTheRecognition) {
  const auto image = testing::render_lines(dir_.path(), 2000, 1200, 36, {{60, 100, "取消 cancel"}});
  ASSERT_TRUE(recognize(image, token_for(60s)).has_value());  // engine loaded outside the measured part

  auto token = token_for(60s);
  std::jthread canceller([token] {
    // Wait until the request has installed its run options, then cancel it mid-flight.
    while (true) {
      auto guard = token->run_options().lock();
      if (guard && **guard) break;
      // Overwriting the result lets go of the lock before the sleep. Holding it would keep the
      // request from installing the options this loop waits for.
      guard = core::fail("waiting");
      std::this_thread::sleep_for(1ms);
    }
    // The guard went out of scope with the loop, so this thread no longer holds the lock here.
    cancel_local_ocr_inference(*token);
  });
  const auto started = std::chrono::steady_clock::now();
  auto view = recognize(image, token);
  canceller.join();
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().code(), "local_ocr_cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(LocalRecognition, DeadlineWatchdogStopsARunningRecognition) {
  const auto image = testing::render_lines(dir_.path(), 2000, 1200, 36, {{60, 100, "超时 timeout"}});
  // Loads the engine under a generous deadline, so that the 30 ms below run out during recognition
  // and not during loading.
  ASSERT_TRUE(recognize(image, token_for(60s)).has_value());

  auto token = token_for(30ms);
  auto watchdog = spawn_ocr_deadline_watchdog(token);
  ASSERT_TRUE(watchdog.has_value());
  auto view = recognize(image, token);
  stop_ocr_deadline_watchdog(*watchdog);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().code(), "local_ocr_timeout");
  // A passed deadline also marks the token as cancelled, so the error code is what tells a
  // time-out from a cancel by hand.
  EXPECT_TRUE(token->cancelled());
}

TEST_F(LocalRecognition, RefusesModelFilesThatDoNotMatchTheManifest) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, OcrModelSet&)> damage;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"changed byte",
       [](const auto& folder, auto&) {
         // Opening for both reading and writing keeps the existing content, so one byte changes
         // and the size stays the same.
         std::fstream f(folder / "mobile_det.onnx", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put('\x5a');
       },
       "local_ocr_hash_mismatch"},
      {"one byte short",
       [](const auto& folder, auto&) {
         std::filesystem::resize_file(folder / "mobile_rec.onnx", testing::kTestRecSize - 1);
       },
       "local_ocr_hash_mismatch"},
      {"upper-case digest",
       [](const auto&, auto& set) {
         // The file is untouched here: the digest in the manifest has to be in lower case to
         // match.
         std::transform(set.files[0].sha256.begin(), set.files[0].sha256.end(), set.files[0].sha256.begin(),
                        ::toupper);
       },
       "local_ocr_hash_mismatch"},
      {"missing file", [](const auto& folder, auto&) { std::filesystem::remove(folder / "mobile_rec.yml"); },
       "local_ocr_cache_io_failed"},
      {"one dictionary entry too many", [](const auto&, auto& set) { set.dictionary_entries -= 1; },
       "local_ocr_dictionary_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh install for each case keeps the damage of one from reaching the next.
    testing::TempDir dir;
    auto [folder, set] = testing::install_test_models(dir.path());
    c.damage(folder, set);
    auto engine = load_local_ocr_engine(folder, set);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().code(), c.code);
  }
}

}  // namespace
}  // namespace tavolet::ocr

// The system text recogniser on Linux: Tesseract with Debian's English and Simplified Chinese data reads a
// rendered picture, gives its lines with their words' boxes, and stops when cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../bench/character_error_rate.h"
#include "core/png.h"
#include "platform/linux/tesseract/tesseract_ocr.h"
#include "support/dark_chat.h"
#include "support/temp_dir.h"

namespace tavolet {
namespace {

using namespace std::chrono_literals;

// The path must name a decodable PNG, since the decoder's result is dereferenced at once.
core::RgbaImage read_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  return *core::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Draws two black lines on white, with baselines at y = 56 and y = 116, which the position checks
// rely on. The paths stand in single quotes for the shell, so none may contain one. The PNG24
// prefix fixes the output to 8-bit RGB whatever the few colours in the picture would allow.
core::RgbaImage rendered(const std::filesystem::path& out) {
  const std::string command = std::string("'") + TAVOLET_CONVERT_PATH + "' -size 560x180 xc:white -font '" +
                              TAVOLET_CJK_FONT_PATH +
                              "' -fill black -pointsize 30 -annotate +24+56 'Tavolet reads text' "
                              "-annotate +24+116 '截图识别文字' -type TrueColor 'PNG24:" +
                              out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  return *core::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Swaps the first and third byte of each pixel in a copy, so {10, 20, 30, 255} becomes {30, 20,
// 10, 255}; the caller's image stays RGBA.
std::vector<std::uint8_t> bgra(const core::RgbaImage& image) {
  auto pixels = image.pixels;
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

platform::SystemOcrResult read_all(platform::SystemOcr& ocr, const core::RgbaImage& image) {
  auto operation = ocr.recognize(bgra(image), image.width, image.height);
  // Not ASSERT, which needs a function returning void; a failure is recorded and the caller gets
  // an empty result.
  EXPECT_TRUE(operation) << operation.error().text();
  if (!operation) return {};
  while (*(*operation)->status() == platform::SystemOcrStatus::started) std::this_thread::sleep_for(10ms);
  auto result = (*operation)->results();
  EXPECT_TRUE(result);
  return result ? *result : platform::SystemOcrResult{};
}

TEST(TesseractOcr, ReadsEnglishAndChineseLinesWithTheirWordBoxes) {
  const auto image = rendered(std::filesystem::temp_directory_path() / "tavolet-tesseract-test.png");
  auto ocr = platform::tesseract::make_tesseract_ocr();
  ASSERT_EQ(*ocr->max_image_dimension(), 10000u);
  // The time is only printed at the end; no limit is set on it, as it depends on the machine.
  const auto started = std::chrono::steady_clock::now();
  auto operation = ocr->recognize(bgra(image), image.width, image.height);
  ASSERT_TRUE(operation) << operation.error().text();
  while (*(*operation)->status() == platform::SystemOcrStatus::started) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(*(*operation)->status(), platform::SystemOcrStatus::completed);
  const auto result = (*operation)->results();
  ASSERT_TRUE(result);
  // Fatal, because the checks below index both lines.
  ASSERT_EQ(result->lines.size(), 2u) << result->text;
  EXPECT_EQ(result->lines[0].text, "Tavolet reads text");
  EXPECT_EQ(result->lines[0].words.size(), 3u);
  // The text was drawn from x = 24, so its first box must start well inside the picture; its top
  // must lie above the baseline at y = 56.
  EXPECT_GT(result->lines[0].words[0].x, 10.0f);
  EXPECT_LT(result->lines[0].words[0].y, 56.0f);
  EXPECT_GT(result->lines[1].words.front().y, result->lines[0].words.front().y);
  // Spaces between the Chinese characters are dropped before comparing, so the word breaks the
  // recogniser chose do not matter. Going byte by byte is sound in UTF-8, where a space byte never
  // occurs inside a longer character.
  std::string chinese;
  for (char c : result->lines[1].text)
    if (c != ' ') chinese += c;
  EXPECT_EQ(chinese, "截图识别文字");
  std::cerr << "recognised in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms\n";
}

TEST(TesseractOcr, ACancelledRecognitionEndsCancelledWithoutResults) {
  const auto image = rendered(std::filesystem::temp_directory_path() / "tavolet-tesseract-cancel.png");
  auto ocr = platform::tesseract::make_tesseract_ocr();
  auto operation = ocr->recognize(bgra(image), image.width, image.height);
  ASSERT_TRUE(operation);
  (*operation)->cancel();
  while (*(*operation)->status() == platform::SystemOcrStatus::started) std::this_thread::sleep_for(10ms);
  // Read only once the status has left started: cancelling is a request, and the loop above waits
  // for it to take effect.
  EXPECT_EQ((*operation)->results().error().code(), "ocr_recognition_failed");
  // An empty picture is refused by recognize itself, with a different code and no operation to
  // wait for.
  EXPECT_EQ(ocr->recognize({}, 0, 0).error().code(), "ocr_decode_failed");
}

// A dark-theme screenshot is read at least as well as Tesseract's own command line reads the same file (the
// picture handed over, the page segmentation and the languages are what decide it).
TEST(TesseractOcr, ReadsADarkScreenshotAsWellAsItsCommandLine) {
  test_support::TempDir dir;
  const auto png = dir.path() / "dark.png";
  ASSERT_EQ(
      std::system(test_support::dark_chat_command(TAVOLET_CONVERT_PATH, TAVOLET_CJK_FONT_PATH, png).c_str()),
      0);
  const auto command_line_out = dir.path() / "cli";
  // The variable holds OpenMP to one thread for this command alone. The second path is an output
  // base, to which Tesseract adds .txt itself.
  const std::string cli = std::string("OMP_THREAD_LIMIT=1 '") + TAVOLET_TESSERACT_PATH + "' '" +
                          png.string() + "' '" + command_line_out.string() + "' -l chi_sim+eng 2>/dev/null";
  ASSERT_EQ(std::system(cli.c_str()), 0) << cli;
  std::ifstream in(command_line_out.string() + ".txt");
  const std::string cli_text{std::istreambuf_iterator<char>(in), {}};

  auto ocr = platform::tesseract::make_tesseract_ocr();
  const auto result = read_all(*ocr, read_png(png));
  // Both rates are measured against the same known text and scaled to percent, so the margin below
  // is one percentage point: if the command line scores 4.0, up to 5.0 passes.
  const double ours = 100.0 * bench::cer(test_support::dark_chat_text(), result.text);
  const double theirs = 100.0 * bench::cer(test_support::dark_chat_text(), cli_text);
  std::cerr << "dark screenshot: character error rate " << ours << " % in process, " << theirs
            << " % by the command line\n";
  EXPECT_LE(ours, theirs + 1.0) << result.text << "\n--- the command line read:\n" << cli_text;
}

// The language data is loaded once: the next recognitions of a recogniser reuse the API of the first, and
// read the same picture the same way.
TEST(TesseractOcr, KeepsItsInitialisedApiForTheNextRecognitions) {
  const auto image = rendered(std::filesystem::temp_directory_path() / "tavolet-tesseract-again.png");
  auto ocr = platform::tesseract::make_tesseract_ocr();
  // The count is compared as a difference, because earlier tests in the same process may have
  // raised it. It is read after the recogniser is made, so the one initialisation expected must
  // happen during the recognitions: from 3 it must go to 4, and 5 would mean the second one loaded
  // the data again.
  const auto before = platform::tesseract::tesseract_apis_initialised();
  const auto first = read_all(*ocr, image);
  const auto second = read_all(*ocr, image);
  EXPECT_EQ(platform::tesseract::tesseract_apis_initialised() - before, 1u);
  EXPECT_EQ(first.text, second.text);
  // Equal texts alone would also pass if both readings were empty, so the second is checked
  // against what was drawn.
  ASSERT_EQ(second.lines.size(), 2u) << second.text;
  EXPECT_EQ(second.lines[0].text, "Tavolet reads text");
}

}  // namespace
}  // namespace tavolet

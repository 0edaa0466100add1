// Shared helpers of the OCR tests: fresh temporary folders, the test model set written out in the
// product's layout (with a YAML dictionary made from the package's plain key list), and rendered images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/png.h"
#include "ocr/local_ocr/models.h"

namespace tavolet::ocr::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Skips locally, fails under CI, when a file a test needs is missing.
#define TAVOLET_REQUIRE_FILE(path)                                                      \
  do {                                                                                  \
    if (std::string(path).empty() || !std::filesystem::exists(path)) {                  \
      if (::tavolet::ocr::testing::under_ci()) FAIL() << "missing test file: " << path; \
      GTEST_SKIP() << "missing test file (run scripts/setup): " << path;                \
    }                                                                                   \
  } while (0)

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavolet-ocr-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A YAML double-quoted scalar.
inline std::string yaml_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string dictionary_yaml(const std::vector<std::string>& keys) {
  std::string yaml = "Global:\n  model_name: test\nPostProcess:\n  name: CTCLabelDecode\n  character_dict:\n";
  for (const auto& key : keys) yaml += "  - " + yaml_quote(key) + "\n";
  return yaml;
}

// The PP-OCRv4 test models: 6623 keys, and their own sizes and digests.
inline constexpr std::size_t kTestKeyCount = 6623;
inline constexpr std::uint64_t kTestDetSize = 4745517;
inline constexpr const char* kTestDetSha256 =
    "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff";
inline constexpr std::uint64_t kTestRecSize = 10822323;
inline constexpr const char* kTestRecSha256 =
    "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0";

inline std::vector<std::string> package_keys() {
  std::vector<std::string> keys;
  std::ifstream in(TAVOLET_TEST_KEYS);
  for (std::string line; std::getline(in, line);) keys.push_back(line);
  return keys;
}

// Writes the three files into <root>/ocr-models/paddle-v5-mobile-20261007 and answers the folder and the
// manifest that describes them.
inline std::pair<std::filesystem::path, OcrModelSet> install_test_models(const std::filesystem::path& root) {
  const auto folder = root / "ocr-models" / kOcrModelId;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(TAVOLET_TEST_DET_MODEL, folder / "mobile_det.onnx");
  std::filesystem::copy_file(TAVOLET_TEST_REC_MODEL, folder / "mobile_rec.onnx");
  const std::string yaml = dictionary_yaml(package_keys());
  write_file(folder / "mobile_rec.yml", yaml);
  OcrModelSet set{kOcrModelId,
                  {{"mobile_det.onnx", "", kTestDetSize, kTestDetSha256},
                   {"mobile_rec.onnx", "", kTestRecSize, kTestRecSha256},
                   {"mobile_rec.yml", "", yaml.size(), core::sha256_hex(yaml)}},
                  kTestKeyCount};
  return {folder, set};
}

struct RenderedLine {
  int x, y;  // baseline origin
  std::string text;
};

// Black text on white, rendered with ImageMagick and the Noto CJK font, decoded to RGBA.
inline core::RgbaImage render_lines(const std::filesystem::path& folder, int width, int height,
                                    int point_size, const std::vector<RenderedLine>& lines) {
  const auto out = folder / "rendered.png";
  std::string command = std::string("'") + TAVOLET_TEST_CONVERT + "' -size " + std::to_string(width) + "x" +
                        std::to_string(height) + " xc:white -font '" + TAVOLET_TEST_CJK_FONT +
                        "' -fill black -pointsize " + std::to_string(point_size);
  for (const auto& line : lines) {
    std::string escaped;
    for (char c : line.text) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " -annotate +" + std::to_string(line.x) + "+" + std::to_string(line.y) + " '" + escaped + "'";
  }
  command += " -type TrueColor 'PNG24:" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bytes = read_file(out);
  auto image =
      core::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(image.has_value());
  return image ? *image : core::RgbaImage{};
}

}  // namespace tavolet::ocr::testing

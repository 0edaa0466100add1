// The recognition dictionary: the YAML configuration's character_dict, the dictionary text built from it,
// the line split of the engine, and the recognition input geometry taken from the model.
#include <gtest/gtest.h>

#include "ocr/local_ocr/engine.h"
#include "ocr/ocr_fixture.h"
#include "ocr/paddle/lib.h"

namespace tavolet::ocr {
namespace {

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

TEST(DictionaryYaml, ReadsExactlyTheExpectedNumberOfUsableEntries) {
  const std::string header = "PostProcess:\n  name: CTCLabelDecode\n  character_dict:\n";
  struct Case {
    const char* name;
    std::string yaml;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"18383 entries", testing::dictionary_yaml(numbered(18383)), true},
      {"18382 entries", testing::dictionary_yaml(numbered(18382)), false},
      {"18384 entries", testing::dictionary_yaml(numbered(18384)), false},
      {"tagged values are unwrapped", "PostProcess: !!map\n  character_dict: !!seq\n  - !!str a\n  - b\n",
       true},
      {"an empty string", header + "  - \"\"\n  - b\n", false},
      {"a number", header + "  - 7\n  - b\n", false},
      {"a quoted number is a string", header + "  - \"7\"\n  - b\n", true},
      {"a line break inside", header + "  - \"a\\nb\"\n  - b\n", false},
      {"a nested sequence", header + "  - [a]\n  - b\n", false},
      {"no PostProcess", "Global: {}\n", false},
      {"not YAML", "PostProcess: [\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t expected = std::string_view(c.name).starts_with("18") ? 18383 : 2;
    auto keys = read_ocr_dictionary(c.yaml, expected);
    ASSERT_EQ(keys.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(keys.error().code(), "local_ocr_dictionary_invalid");
    }
  }
}

TEST(DictionaryText, EndsWithASpaceKeyAndSplitsBackIntoTheSameKeys) {
  const std::string text = build_dictionary_text(numbered(18383));
  auto keys = split_dictionary(text);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 18384u);
  EXPECT_EQ(keys->front(), "k0");
  EXPECT_EQ(keys->back(), " ");
}

TEST(DictionarySplit, HandlesLineEndsEmptyLinesAndInvalidText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"line feeds", "a\nb\n \n", {"a", "b", " "}},
      {"carriage returns", "a\r\nb\r\n \r\n", {"a", "b", " "}},
      {"a last line without an end", "a\nb", {"a", "b"}},
      {"an empty line in between", "a\n\nb\n", {"a", "", "b"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = split_dictionary(c.text);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, c.keys);
  }
  auto bad = split_dictionary("ab\xE4\xB8\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, OcrPipelineError::Kind::invalid_dictionary);
  EXPECT_EQ(bad.error().offset, 2u);
}

TEST(RecognitionGeometry, TakesHeightAndFixedWidthFromTheModelInput) {
  using Dims = std::optional<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    Dims dims;
    std::uint32_t height;
    std::optional<std::uint32_t> width;
  };
  const std::vector<Case> cases = {
      {"dynamic batch and width", Dims({-1, 3, 48, -1}), 48, std::nullopt},
      {"fixed", Dims({1, 3, 32, 100}), 32, 100},
      {"two dimensions", Dims({1, 3}), 48, std::nullopt},
      {"height 0", Dims({1, 3, 0, -1}), 1, std::nullopt},
      {"dynamic height", Dims({1, 3, -1, -1}), 1, std::nullopt},
      {"not a tensor", std::nullopt, 48, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecGeometry geometry = rec_geometry_from_dims(c.dims);
    EXPECT_EQ(geometry.height, c.height);
    EXPECT_EQ(geometry.width, c.width);
  }
  EXPECT_EQ(rec_pool_size(16), 1u);
}

}  // namespace
}  // namespace tavolet::ocr

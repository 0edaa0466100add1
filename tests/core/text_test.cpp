#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolet::core {
namespace {

TEST(TextTest, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                      U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'_', U'\u00AD'})
    EXPECT_FALSE(is_white_space(cp)) << static_cast<unsigned>(cp);
}

TEST(TextTest, TrimStripsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00A0你好 世界\u2029\u0085", "你好 世界"},
      {"\u200Bword\u200B", "\u200Bword\u200B"},  // zero-width space is not white space
      {"  a  ", "a"},
      {"\xC3\xA9  ", "\xC3\xA9"},
      {"  \xFF ", "\xFF"},  // an ill-formed byte is kept, blanks around it go
      {"\u2003", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(TextTest, Utf8ValidationRefusesEveryIllFormedSequence) {
  const std::vector<std::string> valid = {
      "",       "plain",      "\u00E9", "\u4F60\u597D", "\U0001F600",
      "\u007F", "\U0010FFFF", "\uD7FF", "\uE000",       std::string("a\0b", 3)};
  for (const auto& text : valid) EXPECT_TRUE(is_valid_utf8(text)) << text;
  const std::vector<std::string> invalid = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong two-byte
      "\xE0\x80\xAF",      // overlong three-byte
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte beyond the range
      "\x80",              // lone continuation
      "\xE4\xBD",          // truncated
      "a\xE4\xBDz",        // truncated inside text
      "\xFF",
  };
  for (const auto& text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << ::testing::PrintToString(text);
}

TEST(TextTest, LengthsAndTruncationCountScalarValues) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\u4F60\u597D"), 2u);  // 6 bytes
  EXPECT_EQ(scalar_count("\U0001F600x"), 2u);   // one astral scalar value, not two UTF-16 units
  EXPECT_EQ(scalar_count("e\u0301"), 2u);       // combining marks count on their own
  EXPECT_EQ(scalar_count("a\xFF\xFE"), 3u);

  EXPECT_EQ(truncate_scalars("\u4F60\u597D\u4E16\u754C", 2), "\u4F60\u597D");
  EXPECT_EQ(truncate_scalars("\U0001F600\U0001F601", 1), "\U0001F600");
  EXPECT_EQ(truncate_scalars("ab", 5), "ab");
  EXPECT_EQ(truncate_scalars("ab", 0), "");
}

TEST(TextTest, LowerCaseUsesFullMappingOfTheRootLocale) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hello WORLD", "hello world"},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      {"\u0130", "i\u0307"},                                     // full mapping grows the text
      {"I", "i"},                                                // root, not Turkish: no dotless i
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3\u039F", "\u03C3\u03BF"},                          // non-final sigma
      {"\u4F60\u597D 123", "\u4F60\u597D 123"},
      {"", ""},
      {std::string(300, 'A'), std::string(300, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tavolet::core

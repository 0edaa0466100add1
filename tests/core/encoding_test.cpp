/*
 * Checks Base64 and hex conversion in both directions. Encoding has one correct output, and
 * decoding accepts Base64 only in that exact form, while hex may be in either letter case. Bad
 * text gives an empty result instead of partly decoded bytes.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavolet::core {
namespace {

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// RFC 4648 section 10.
const std::vector<std::pair<std::string, std::string>> kBase64Vectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, PublishedVectorsEncodeAndDecode) {
  for (const auto& [plain, encoded] : kBase64Vectors) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(text_of(*decoded), plain);
  }
}

TEST(Base64Test, EveryByteValueSurvivesTheRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  // The lengths 256, 255 and 254 leave 1, 0 and 2 bytes after the last full group of three, so
  // each kind of padding is met.
  for (std::size_t length : {all.size(), all.size() - 1, all.size() - 2}) {
    const Bytes input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(base64_decode(base64_encode(input)), input) << length;
  }
}

TEST(Base64Test, RefusesEveryNonCanonicalText) {
  // Some of these would decode in a lenient reader. In "Zh==" the h stands for 33, whose low four
  // bits are not zero, yet the remaining bits give "f" just as "Zg==" does. Accepting both would
  // let two texts stand for the same bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "missing padding"},
      {"Zg=", "partial padding"},
      {"Zm9vYg", "missing padding after a full group"},
      {"Zh==", "non-zero bits under double padding"},
      {"Zm9=", "non-zero bits under single padding"},
      {"Zm9v\n", "trailing newline"},
      {" Zm9v", "leading space"},
      {"Zm 9", "inner space"},
      {"Zm-_", "URL-safe alphabet"},
      {"Z===", "three padding characters"},
      {"====", "padding only"},
      {"=Zm9", "padding at the start"},
      {"Zg==Zm8=", "padding inside the text"},
      {"Zm=v", "padding between data characters"},
      {std::string("Zm9\0", 4), "NUL byte"},
  };
  for (const auto& [text, why] : cases) EXPECT_FALSE(base64_decode(text).has_value()) << why;
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode("foobar"), "666f6f626172");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode("00abff"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_EQ(hex_decode("00ABfF"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(HexTest, RefusesOddLengthsAndForeignCharacters) {
  // "0g", "0x0a" and "+1" have even lengths, so the characters alone must refuse them; a number
  // parser might have taken the prefix or the sign.
  for (const std::string text : {"abc", "0g", " 0a", "0x0a", "+1", "ab\n"})
    EXPECT_FALSE(hex_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace tavolet::core

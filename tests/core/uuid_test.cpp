/*
 * Checks the UUID functions from two sides: what the generators write and what the parser takes.
 * Name-based ids are compared with a fixed answer, while random ids can only be judged by shape
 * and by being distinct. Parsed ids go back through format_uuid, so one canonical text serves for
 * the five accepted spellings.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavolet::core {
namespace {

// The comparison works both ways: a hyphen must stand at 8, 13, 18 and 23 and at no other place,
// which gives groups of 8-4-4-4-12. Upper-case digits fail.
bool is_lower_hyphenated(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UuidTest, NameBasedVersion5MatchesThePublishedExample) {
  EXPECT_EQ(uuid_v5(kUuidNamespaceDns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // Another name or name space gives another id.
  EXPECT_NE(uuid_v5(kUuidNamespaceUrl, "python.org"), uuid_v5(kUuidNamespaceDns, "python.org"));
  EXPECT_NE(uuid_v5(kUuidNamespaceDns, "python.org."), uuid_v5(kUuidNamespaceDns, "python.org"));
}

TEST(UuidTest, RandomVersion4HasVersionVariantAndLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_TRUE(is_lower_hyphenated(*id)) << *id;
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // top two bits are the variant 10, so the digit runs from binary 1000 to 1011: 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  // A set drops duplicates, so a single repeated id would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesTheFourStandardFormsToTheSameId) {
  const std::string canonical = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  for (const std::string text :
       {"886313e1-3b8a-5372-9b90-0c9aee199e5d", "886313e13b8a53729b900c9aee199e5d",
        "{886313e1-3b8a-5372-9b90-0c9aee199e5d}", "urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d",
        "886313E1-3B8A-5372-9B90-0C9AEE199E5D"}) {
    const auto id = parse_uuid(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(format_uuid(*id), canonical) << text;
  }
}

TEST(UuidTest, RefusesMalformedTexts) {
  for (const std::string text : {
           "", "886313e1-3b8a-5372-9b90-0c9aee199e5",        // one digit short
           "886313e13-b8a-5372-9b90-0c9aee199e5d",           // hyphen out of place
           "886313e1-3b8a-5372-9b90-0c9aee199e5g",           // not a hexadecimal digit
           "{886313e1-3b8a-5372-9b90-0c9aee199e5d",          // unbalanced brace
           "(886313e1-3b8a-5372-9b90-0c9aee199e5d)",         // wrong brackets
           "uri:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d",  // wrong prefix
           "886313e13b8a53729b900c9aee199e5d00",             // too long
           " 886313e1-3b8a-5372-9b90-0c9aee199e5d",          // padded
           "886313e1+3b8a+5372+9b90+0c9aee199e5d",           // other separators
       })
    EXPECT_FALSE(parse_uuid(text).has_value()) << text;
}

}  // namespace
}  // namespace tavolet::core

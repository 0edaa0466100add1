/*
 * Checks the reader and writer of a navigation page, the JSON in which catalogue records travel.
 * One valid page text is the base: most checks swap a single member of it or build a positional
 * array by hand, read the result, and look at the fields or at the refusal. Reading starts from
 * raw text or from JSON that is already parsed, and the two differ on repeated members, so the
 * entry point matters in each check. Written output is compared as text, which pins the order of
 * members as well as their values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "navigation/records.h"
#include "support/deep_json.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// A page of one record, with one member replaced by the given text (or added when it is new).
std::string page_text(std::string_view replace = {}, std::string_view with = {}) {
  std::string text =
      R"({"records":[{"entry":{"id":"e1","name":"A","url":"https://a.com","note":"","cat":"x"},"revision":3}],)"
      R"("categories":["x"],"total":1,"page":1,"pageSize":100,"revision":7,"initialized":true,)"
      R"("cleanupNotice":false,"source":"remote"})";
  // The text to replace must occur in the page, because find would otherwise give npos and replace
  // would throw. Only the first occurrence changes, so callers pick the record's revision by its
  // closing brace and the page's by its value 7.
  if (!replace.empty()) text.replace(text.find(replace), replace.size(), with);
  return text;
}

TEST(NavigationRecords, ReadsAPageAndWritesItBackInItsOrder) {
  auto page = navigation_page_from_text(
      page_text(R"("revision":3})", R"("revision":3,"published":null,"groups":[1,{"a":2}]})"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].entry.id, "e1");
  EXPECT_FALSE(page->records[0].published);
  EXPECT_FALSE(page->records[0].initial);
  EXPECT_EQ(page->revision, 7u);
  // Unknown members and a null flag are not written back.
  EXPECT_EQ(*navigation_page_to_json(*page), page_text());

  auto flagged = navigation_page_from_json(
      json::parse(page_text(R"("revision":3})", R"("revision":3,"published":false,"initial":true})")));
  ASSERT_TRUE(flagged);
  // Comparing with false also proves that the flag is present, as an empty optional does not equal
  // false.
  EXPECT_EQ(flagged->records[0].published, false);
  EXPECT_EQ(flagged->records[0].initial, true);
  EXPECT_NE(navigation_page_to_json(*flagged)->find(R"("revision":3,"published":false,"initial":true})"),
            std::string::npos);
  // Non-ASCII text is written as it stands.
  flagged->source = "本地";
  EXPECT_NE(navigation_page_to_json(*flagged)->find(R"("source":"本地")"), std::string::npos);
}

TEST(NavigationRecords, ArrayForms) {
  const std::string entry = R"({"id":"e","name":"n","url":"u","note":"","cat":"c"})";
  // A record may be an array of entry and revision alone, here with revision 3; the flags are then
  // absent.
  auto two = navigation_page_from_text(
      page_text(R"({"entry":{"id":"e1","name":"A","url":"https://a.com","note":"","cat":"x"},"revision":3})",
                "[" + entry + ",3]"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->records[0].revision, 3u);
  EXPECT_FALSE(two->records[0].published);
  // In the array form a page is nine values by position: records, categories, total, page, page
  // size, revision, initialized, cleanup notice and source. The record here has four, the last of
  // them null.
  auto four = navigation_page_from_json(
      json::parse("[[[" + entry + R"(,1,true,null]],["c"],1,1,100,2,false,true,"cache"])"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->records[0].published, true);
  EXPECT_EQ(four->source, "cache");
  EXPECT_TRUE(four->cleanup_notice);
}

TEST(NavigationRecords, Refusals) {
  const std::string entry = R"({"id":"e","name":"n","url":"u","note":"","cat":"c"})";
  struct Case {
    const char* why;
    std::string text;
  };
  // Each text breaks one rule. Whole numbers must be written without point or exponent, so 1.0 and
  // 1e0 fail; page ends at 2^32-1 and revision at 2^64-1. The deep case puts 127 nested arrays
  // inside page, records and record, 130 levels against the 128 allowed.
  for (const auto& c : std::vector<Case>{
           {"null source", page_text(R"("source":"remote")", R"("source":null)")},
           {"no source", page_text(R"(,"source":"remote")", "")},
           {"entry without id", page_text(R"("id":"e1",)", "")},
           {"name twice", page_text(R"("name":"A")", R"("name":"A","name":"B")")},
           {"total 1.0", page_text(R"("total":1)", R"("total":1.0)")},
           {"total 1e0", page_text(R"("total":1)", R"("total":1e0)")},
           {"revision -1", page_text(R"("revision":7)", R"("revision":-1)")},
           {"page 2^32", page_text(R"("page":1)", R"("page":4294967296)")},
           {"revision 2^64", page_text(R"("revision":7)", R"("revision":18446744073709551616)")},
           {"five-element record", "[[[" + entry + R"(,1,true,null,1]],[],1,1,100,2,false,true,"cache"])"},
           {"one-element record", "[[[" + entry + R"(]],[],1,1,100,2,false,true,"cache"])"},
           {"entry as array", R"([[[["e","n","u","","c"],1]],[],1,1,100,2,false,true,"cache"])"},
           {"eight-element page", "[[],[],1,1,100,2,false,true]"},
           {"string published", page_text(R"("revision":3})", R"("revision":3,"published":"yes"})")},
           {"number category", page_text(R"("categories":["x"])", R"("categories":[1])")},
           {"trailing text", page_text() + "x"},
           {"not json", "{"},
           {"too deep", page_text(R"("revision":3})",
                                  R"("revision":3,"deep":)" + test_support::nested_json(127, '[') + "}")},
       }) {
    EXPECT_FALSE(navigation_page_from_text(c.text)) << c.why;
  }
  // 2^64-1 and 2^32-1 are in range; whitespace around the text is fine; 128 levels in all still read.
  EXPECT_TRUE(navigation_page_from_text(page_text(R"("revision":7)", R"("revision":18446744073709551615)")));
  EXPECT_TRUE(navigation_page_from_text(page_text(R"("page":1)", R"("page":4294967295)")));
  EXPECT_TRUE(navigation_page_from_text(" \n" + page_text() + "\t "));
  EXPECT_TRUE(navigation_page_from_text(
      page_text(R"("revision":3})", R"("revision":3,"deep":)" + test_support::nested_json(125, '[') + "}")));
  // A parsed reply has kept the last of a repeated member already.
  EXPECT_TRUE(navigation_page_from_json(json::parse(page_text(R"("name":"A")", R"("name":"A","name":"B")"))));
  // Parsing keeps the later null here, and a null name is refused.
  EXPECT_FALSE(
      navigation_page_from_json(json::parse(page_text(R"("name":"A")", R"("name":"A","name":null)"))));
}

TEST(NavigationRecords, SnapshotMembersInOrder) {
  NavigationSnapshot snapshot;
  snapshot.namespace_name = "guest";
  // One record is added while total stays 0, and the expected text says 0 too: the writer copies
  // total and does not count. The two empty flags leave no member, unlike the empty user id, which
  // is written as null.
  snapshot.page.records.push_back({{"i", "n", "u", "o", "c"}, 1, std::nullopt, std::nullopt});
  snapshot.page.source = "local";
  EXPECT_EQ(navigation_snapshot_json(snapshot).dump(),
            R"({"namespace":"guest","generation":0,"signedIn":false,"userId":null,)"
            R"("records":[{"entry":{"id":"i","name":"n","url":"u","note":"o","cat":"c"},"revision":1}],)"
            R"("categories":[],"total":0,"page":1,"pageSize":100,"revision":0,"initialized":false,)"
            R"("cleanupNotice":false,"source":"local"})");
  snapshot.user_id = 42;
  EXPECT_EQ(navigation_snapshot_json(snapshot)["userId"], 42);
}

}  // namespace
}  // namespace tavolet::navigation

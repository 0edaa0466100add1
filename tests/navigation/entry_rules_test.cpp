/*
 * Table-driven checks of the rules that turn typed or generated text into a navigation entry:
 * address normalisation, text cleanup, category names, draft validation and reading drafts from
 * JSON. Most tables pair an input with its exact result or error code, and stream the input so
 * that a failing row names itself. The functions are called directly on values, with no store or
 * service behind them. validate_navigation_draft brings the other rules together, so a change to
 * the address, cleanup or category rules can also show up in its test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "navigation/entry_rules.h"

namespace tavolet::navigation {
namespace {

// Builds long inputs for the length limits. The count is of pieces, not bytes, so 80 copies of a
// three-byte character give 80 characters in 240 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NavigationAddress, CanonicalForms) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  for (const auto& c : std::vector<Case>{
           {" Example.COM/Path/ ", "https://example.com/Path"},
           {"www.x.com:443/?q#f", "https://x.com?q"},
           {"a.com///", "https://a.com"},
           {"HTTPS://a.com/x", "https://a.com/x"},
           {"localhost", "https://localhost"},
           {"[::1]:8080", "https://[::1]:8080"},
           {"a.com:8443/b//?x=1", "https://a.com:8443/b?x=1"},
           {"\u3000a.com\u3000", "https://a.com"},
       }) {
    auto result = normalize_navigation_url(c.input);
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(result) << c.input;
    EXPECT_EQ(*result, c.canonical) << c.input;
  }
}

TEST(NavigationAddress, Refusals) {
  // Plain http is refused rather than upgraded, and a single-label host such as "intranet" fails
  // although "localhost" is accepted above. The accented path is 706 characters as typed, but each
  // é becomes the six characters %C3%A9, so 700 of them alone take 4200.
  for (const auto& input : std::vector<std::string>{
           "u@x.com", "u:p@x.com", "x.com\\a", "x%41.com", "intranet", "a,b.com", "a\uFF0Cb.com",
           "http://x.com", "ftp://x.com", "   ", "", "www.", "a.com\x01", "a.com\x7F",
           "a.com/" + repeat("a", 2043),      // 2049 characters
           "a.com/" + repeat("\u00E9", 700),  // short enough as typed, past 2048 once encoded
       }) {
    auto result = normalize_navigation_url(input);
    // The streamed *result is evaluated only when the assertion fails, which is exactly when a
    // value is present.
    ASSERT_FALSE(result) << input << " -> " << *result;
    EXPECT_EQ(result.error().code(), "navigation_invalid_url") << input;
  }
  // 2048 characters in all still pass; the same path without the scheme grows past the limit.
  EXPECT_TRUE(normalize_navigation_url("https://a.com/" + repeat("a", 2034)));
  EXPECT_FALSE(normalize_navigation_url("a.com/" + repeat("a", 2042)));
}

TEST(GeneratedTextCleanup, RemovesMarkupMarksAndLeadIns) {
  struct Case {
    std::string input;
    std::string cleaned;
  };
  // Markup goes but its readable text stays: a link keeps its label and a code fence keeps its
  // code without the language tag. A source line or an AI lead-in is dropped up to the line break,
  // so a lead-in with nothing after it leaves an empty string. "a,b" passes unchanged, while a
  // separator with spaces around it collapses to one space.
  for (const auto& c : std::vector<Case>{
           {"[Alpha](https://a.com) `beta` <b>gamma</b>[1]【2】^3 (citation: 4)", "Alpha beta gamma"},
           {"```js\ncode here\n```\nrest", "code here rest"},
           {"来源：某处\n正文 内容", "正文 内容"},
           {"As an AI Language Model I think", ""},
           {"作为一个AI模型\n结论", "结论"},
           {"a\u3000\u3000b\u0085c  \t d", "a b c d"},
           {"a,b", "a,b"},
           {"a \uFF0C b", "a b"},
           {"; start : end ;", "start end"},
           {"[ Citation : \u0663 ]done", "done"},  // an Arabic-Indic digit is a digit too
           {"line one\r\nline two", "line one line two"},
       }) {
    EXPECT_EQ(clean_generated_text(c.input), c.cleaned) << c.input;
  }
}

TEST(NavigationCategory, CanonicalNames) {
  struct Case {
    std::string input;
    std::string category;
  };
  // The first non-empty part between slashes decides, so " / AI办公 /x" is read as "AI办公" and "///"
  // falls back to the default. The inner space goes from "AI 助手" but stays in "办公 软件", and the
  // case of "ai" is kept as typed.
  for (const auto& c : std::vector<Case>{
           {"AI 编程/其他", "AI编程工具"},
           {"ai 助手", "ai助手"},
           {"AI 助手", "AI助手"},
           {"办公 软件", "办公 软件"},
           {"///", "未分类"},
           {"", "未分类"},
           {"设计", "设计类"},
           {"AI 聊天", "AI聊天助手"},
           {" / AI办公 /x", "AI办公工具"},
           {"**Ai编程**", "**Ai编程**"},
       }) {
    EXPECT_EQ(canonical_navigation_category(c.input), c.category) << c.input;
  }
}

TEST(NavigationDraftCheck, NamesFromTheHostAndFieldLimits) {
  auto docs = validate_navigation_draft({"", "docs.example.com/", "[n](x)", ""});
  ASSERT_TRUE(docs);
  // An empty name is filled from the first host label, the note goes through the text cleanup, and
  // an empty category becomes the default one.
  EXPECT_EQ(*docs, (NavigationDraft{"docs", "https://docs.example.com", "n", "未分类"}));
  auto www = validate_navigation_draft({" ", "www.example.com", "", "AI 编程"});
  ASSERT_TRUE(www);
  // A leading www is not taken as the name, so the label after it is used.
  EXPECT_EQ(www->name, "example");
  EXPECT_EQ(www->cat, "AI编程工具");
  EXPECT_EQ(validate_navigation_draft({"", "[::1]:8080", "", ""})->name, "[::1]");

  EXPECT_TRUE(validate_navigation_draft({repeat("汉", 80), "a.com", "", ""}));
  struct Case {
    NavigationDraft draft;
    const char* code;
  };
  // Each of the first three rows breaks one limit by a single character: 81 for the name, 1001 for
  // the note, 41 for the category. The 80-character name accepted just above shows that the name
  // is counted in characters, not bytes.
  for (const auto& c : std::vector<Case>{
           {{repeat("汉", 81), "a.com", "", ""}, "navigation_field_too_long"},
           {{"n", "a.com", repeat("x", 1001), ""}, "navigation_field_too_long"},
           {{"n", "a.com", "", repeat("类", 41)}, "navigation_field_too_long"},
           {{repeat("汉", 81), "intranet", "", ""},
            "navigation_invalid_url"},  // the address is checked first
       }) {
    auto result = validate_navigation_draft(c.draft);
    ASSERT_FALSE(result) << c.draft.name.size();
    EXPECT_EQ(result.error().code(), c.code);
  }
}

TEST(NavigationDraftCheck, ReadsObjectsAndFourStringArrays) {
  using nlohmann::json;
  const NavigationDraft expected{"n", "u", "o", "c"};
  // The extra "id" key is ignored, so an object with more fields than a draft needs can still be
  // read.
  EXPECT_EQ(*navigation_draft_from_json(
                json{{"name", "n"}, {"url", "u"}, {"note", "o"}, {"cat", "c"}, {"id", 3}}, "bad"),
            expected);
  EXPECT_EQ(*navigation_draft_from_json(json::array({"n", "u", "o", "c"}), "bad"), expected);
  // The bridge's parser keeps the last of a repeated key.
  EXPECT_EQ(navigation_draft_from_json(
                json::parse(R"({"name":"x","name":"n","url":"u","note":"o","cat":"c"})"), "bad")
                ->name,
            "n");
  // No field is optional: a missing or null note is refused, not read as empty. The array form
  // must hold exactly four strings, so three, five or a number in the last place all fail.
  for (const auto& value : std::vector<json>{
           json{{"name", "n"}, {"url", "u"}, {"cat", "c"}},
           json{{"name", "n"}, {"url", "u"}, {"note", nullptr}, {"cat", "c"}},
           json::array({"n", "u", "o"}),
           json::array({"n", "u", "o", "c", "e"}),
           json::array({"n", "u", "o", 1}),
           json("n"),
       }) {
    // The caller chooses the error code, and every refusal here must return that code unchanged.
    auto result = navigation_draft_from_json(value, "bad_draft");
    ASSERT_FALSE(result) << value.dump();
    EXPECT_EQ(result.error().code(), "bad_draft");
  }
}

TEST(NavigationDraftCheck, Separators) {
  // Full-width punctuation, the ideographic space and the no-break space count as separators as
  // well as the ASCII ones. The zero-width space, the dot and the colon do not, as the second loop
  // shows.
  for (const auto* text : {"a b", "a,b", "a;b", "a{b", "a}b", "a，b", "a；b", "a、b", "a\u3000b", "a\u00A0b"})
    EXPECT_TRUE(contains_navigation_separator(text)) << text;
  for (const auto* text : {"ab", "a.b", "a:b", "a\u200Bb"})
    EXPECT_FALSE(contains_navigation_separator(text)) << text;
}

}  // namespace
}  // namespace tavolet::navigation

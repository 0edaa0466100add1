/*
 * Runs a table of Markdown snippets through markdown_to_plain_text and compares each result with
 * the exact text expected, line breaks and tabs included. The rows do not depend on one another,
 * so another kind of markup needs just another row.
 */
#include "ai/markdown_text.h"

#include <gtest/gtest.h>

namespace tavolet::ai {
namespace {

TEST(MarkdownToPlainText, FlattensEachKindOfMarkup) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string plain;
  };
  // A paragraph or code block is followed by a blank line, but a heading, list item or table row
  // by a single newline. The end of the result is trimmed: the first table row keeps its closing
  // tab and newline, while the last is expected as "1\t2".
  const Case cases[] = {
      {"empty", "", ""},
      {"blank lines only", "  \n\n \t\n", ""},
      {"heading and paragraph", "# Title\n\nSome **bold** and *italic* text.",
       "Title\nSome bold and italic text."},
      {"soft break", "a\nb", "a\nb"},
      {"hard break", "a  \nb", "a\nb"},
      {"bullet list", "- one\n- two", "- one\n- two"},
      {"ordered list loses its numbers", "1. one\n2. two", "- one\n- two"},
      {"task list", "- [x] done\n- [ ] open", "- [x] done\n- [ ] open"},
      {"link keeps its destination first", "[guide](guide.md)", "(guide.md) guide"},
      {"image keeps its description", "![logo](logo.png)", "logo"},
      {"inline code", "run `x = 1` now", "run x = 1 now"},
      {"fenced code block", "```\nx = 1\n```", "x = 1"},
      {"code block before a paragraph", "```\nx = 1\n```\nnext", "x = 1\n\nnext"},
      {"inline HTML", "a <b>bold</b> c", "a bold c"},
      {"HTML block", "<div>hi <span>there</span></div>", "hi there"},
      {"HTML comment", "<!-- note -->", ""},
      {"strikethrough", "~~old~~ new", "old new"},
      {"table rows end with a newline, cells with a tab", "| a | b |\n|---|---|\n| 1 | 2 |", "a\tb\t\n1\t2"},
      {"entities and escapes are resolved", "&amp; &lt;x&gt; \\*not emphasis\\*", "& <x> *not emphasis*"},
      {"thematic break", "above\n\n---\n\nbelow", "above\n\nbelow"},
      {"math and footnotes stay text", "$x$ and [^1]", "$x$ and [^1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_plain_text(c.markdown), c.plain) << c.name;
}

}  // namespace
}  // namespace tavolet::ai

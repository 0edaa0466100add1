// Flattening of Markdown (model answers, meeting minutes) for places that show plain text: CommonMark with
// tables, strikethrough and task lists; markup dropped, link destinations kept in parentheses before the link
// text, embedded HTML reduced to its text.
#pragma once

#include <string>
#include <string_view>

namespace tavolet::ai {

// Pure; never fails. The result has no leading or trailing white space.
std::string markdown_to_plain_text(std::string_view markdown);

}  // namespace tavolet::ai

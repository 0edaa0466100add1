// Unicode text helpers: white space is Unicode White_Space, lengths are counted in scalar values and case
// mapping is ICU's full mapping in the root locale. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavolet::core {

// The Unicode White_Space property (ASCII blanks, NEL, NBSP, the U+2000 spaces, line and paragraph
// separators, ideographic space...). Zero-width space and the byte-order mark are not white space.
bool is_white_space(char32_t code_point);

// Strips White_Space from both ends; the result views the input. An ill-formed sequence stops the trim.
std::string_view trim_white_space(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values; each byte of an ill-formed sequence counts as one.
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most max_scalars scalar values, never cutting a sequence in two.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Full lower-case mapping of the root locale (so "İ" becomes "i̇" and a final capital sigma "ς").
std::string to_lower(std::string_view text);

}  // namespace tavolet::core

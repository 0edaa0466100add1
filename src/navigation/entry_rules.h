// The rules every catalogue entry passes before it is stored or shown, wherever it comes from: the one
// address rule (also the launcher's, before it opens an address or fetches an icon), the cleanup of text
// pasted from AI answers, the category rule, and the draft check that combines them with the field limits.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavolet::navigation {

inline constexpr std::string_view kNavigationInvalidUrl = "navigation_invalid_url";
inline constexpr std::string_view kNavigationFieldTooLong = "navigation_field_too_long";
inline constexpr std::string_view kUncategorised = "未分类";

// Counted in Unicode scalar values.
inline constexpr std::size_t kMaxUrlChars = 2048;
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxNoteChars = 1000;
inline constexpr std::size_t kMaxCategoryChars = 40;

// The four texts of an entry as the page sends them.
struct NavigationDraft {
  std::string name;
  std::string url;
  std::string note;
  std::string cat;
  bool operator==(const NavigationDraft&) const = default;
};

// An object with the four keys as strings (other keys ignored; a parsed value keeps the last of a
// repeated key), or an array of exactly four strings in the order name, url, note, cat. Anything else
// answers error_code, which each reader of drafts names.
core::Result<NavigationDraft> navigation_draft_from_json(const nlohmann::json& value,
                                                         std::string_view error_code);

// The canonical https address ("https://example.com/Path", "https://x.com?q"), or "navigation_invalid_url".
core::Result<std::string> normalize_navigation_url(std::string_view text);

// Markdown, tags, citation and footnote marks, source lines and AI lead-ins removed; white space collapsed.
std::string clean_generated_text(std::string_view text);

// Never empty: at least "未分类".
std::string canonical_navigation_category(std::string_view text);

// The draft with its canonical values, or "navigation_invalid_url" / "navigation_field_too_long".
core::Result<NavigationDraft> validate_navigation_draft(const NavigationDraft& draft);

// Unicode white space or one of , ; { } ， ； 、
bool contains_navigation_separator(std::string_view text);

}  // namespace tavolet::navigation

/*
 * Turns raw navigation entries into one canonical form or refuses them with an error code. JSON
 * first becomes a draft by shape alone; validation then normalizes the address, strips chat markup
 * from the texts and reduces the category to a single label. The address goes first, because an
 * empty name is derived from its host. Text is walked as UTF-8 throughout, so that white space of
 * any script counts. The compiled patterns are the only shared state; otherwise results depend on
 * the arguments alone.
 */
#include "navigation/entry_rules.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.h"
#include "core/url.h"

namespace tavolet::navigation {
namespace {

// RE2's own "\s" and "\d" are ASCII; pasted text carries ideographic spaces, NEL and other digits, so the
// patterns spell out the White_Space set of core/text and the decimal digits of every script.
#define WS                \
  "[\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define DIGIT "\\p{Nd}"

// Markup that chat answers leave in text. The patterns build on each other's output, so
// clean_generated_text must apply them in its fixed order.
struct CleanupPatterns {
  RE2 code_fence{"```[^\\r\\n`]*\\r?\\n?"};
  RE2 link{"\\[([^\\]]+)\\]\\([^)]*\\)"};
  RE2 tag{"<[^>]*>"};
  RE2 citation{"(?i)(?:\\[|【|\\()" WS "*citation" WS "*:" WS "*" DIGIT "+" WS "*(?:\\]|】|\\))"};
  RE2 footnote{"\\[" DIGIT "+\\]|【" DIGIT "+】|\\^" DIGIT "+"};
  RE2 lead_in{"(?i)^" WS "*(?:来源" WS "*[:：]|作为(?:一个|一名)?" WS
              "*AI(?:语言)?模型|as an ai(?: language)? model)"};
  // Matches marks standing alone between white space or text ends, so the comma in "a, b" stays
  // while the one in "a , b" goes. Both neighbours are captured so that the replacement can put
  // them back.
  RE2 stray_punctuation{"(^|" WS ")[,，;；:：]+(" WS "|$)"};
};

#undef WS
#undef DIGIT

// Compiled once, on first use, and shared read-only afterwards.
const CleanupPatterns& patterns() {
  static const CleanupPatterns compiled;
  return compiled;
}

// One scalar value at text[at]; an ill-formed byte reads as itself, length 1, and is never white space.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0, which the next
  // check treats as ill-formed, like a sequence cut off by the end of the text.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() - at < length) {
    out = 0xFFFD;
    return 1;
  }
  // The shift leaves just the payload bits of the lead byte. E3 80 80 has length 3 and mask 0x0F,
  // giving 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  out = cp;
  return length;
}

// The pieces between runs of white space, joined with one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const auto length = decode_at(text, at, cp);
    if (core::is_white_space(cp)) {
      // Leading white space finds the output empty and leaves no space; a trailing run sets the
      // flag, but no later character writes it out.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const auto length = decode_at(text, at, cp);
    if (!core::is_white_space(cp)) out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::Result<NavigationDraft> invalid_url() {
  return core::fail(std::string(kNavigationInvalidUrl));
}

}  // namespace

// Accepts an array of exactly four strings in the order name, url, note, cat, or an object with
// those keys, whose extra keys are ignored. Only the shape is checked here; the content is left to
// validate_navigation_draft.
core::Result<NavigationDraft> navigation_draft_from_json(const nlohmann::json& value,
                                                         std::string_view error_code) {
  const auto refuse = [&] { return core::fail(std::string(error_code)); };
  NavigationDraft draft;
  std::array<std::string*, 4> fields{&draft.name, &draft.url, &draft.note, &draft.cat};
  if (value.is_array()) {
    if (value.size() != fields.size()) return refuse();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!value[i].is_string()) return refuse();
      *fields[i] = value[i].get<std::string>();
    }
    return draft;
  }
  if (!value.is_object()) return refuse();
  static constexpr std::array<std::string_view, 4> kKeys{"name", "url", "note", "cat"};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto found = value.find(kKeys[i]);
    if (found == value.end() || !found->is_string()) return refuse();
    *fields[i] = found->get<std::string>();
  }
  return draft;
}

bool contains_navigation_separator(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    at += decode_at(text, at, cp);
    if (core::is_white_space(cp)) return true;
    switch (cp) {
      case U',':
      case U';':
      case U'{':
      case U'}':
      case U'，':
      case U'；':
      case U'、':
        return true;
      default:
        break;
    }
  }
  return false;
}

core::Result<std::string> normalize_navigation_url(std::string_view text) {
  const auto refuse = [] { return core::fail(std::string(kNavigationInvalidUrl)); };
  if (core::scalar_count(text) > kMaxUrlChars) return refuse();
  // Runs before trimming, so a trailing newline or tab is refused too, not trimmed away.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7F) return refuse();

  const auto trimmed = core::trim_white_space(text);
  std::string address =
      starts_with_ascii_ci(trimmed, "https://") ? std::string(trimmed) : "https://" + std::string(trimmed);
  // Percent escapes in the authority would let one host pass for another once decoded.
  const auto after_scheme = address.find("://") + 3;
  // The authority ends at the first slash, question mark or hash, so escapes in the path or query
  // remain allowed.
  const auto authority_end = address.find_first_of("/?#", after_scheme);
  const auto authority = std::string_view(address).substr(
      after_scheme, authority_end == std::string::npos ? std::string::npos : authority_end - after_scheme);
  if (authority.find('%') != std::string_view::npos) return refuse();

  auto parsed = core::Url::parse(address);
  if (!parsed) return refuse();
  auto& url = *parsed;
  if (url.scheme() != "https") return refuse();
  if (url.has_userinfo() || !url.has_host()) return refuse();

  const auto host = ascii_lower(url.host());
  // A colon lets IPv6 literals through, which have no dot; of the plain single-word hosts only
  // localhost passes.
  if (host.find_first_of(".:") == std::string::npos && host != "localhost") return refuse();
  if (contains_navigation_separator(host)) return refuse();
  if (host.starts_with("www.")) {
    if (!url.set_host(std::string_view(host).substr(4))) return refuse();
    if (url.host().empty()) return refuse();
  }
  url.clear_fragment();

  // Trailing slashes make no difference: "/docs//" splits into "docs" and two empty segments, and
  // only "docs" is kept.
  auto segments = url.path_segments();
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  const bool path_empty = segments.empty();
  url.set_path_segments(std::move(segments));

  auto result = url.href();
  if (path_empty) {
    const auto query = result.find('?');
    const auto before = query == std::string::npos ? result.size() : query;
    if (before > 0 && result[before - 1] == '/') result.erase(before - 1, 1);
  }
  // Counted again because the added scheme or the parser's escaping can lengthen the address.
  if (core::scalar_count(result) > kMaxUrlChars) return refuse();
  return result;
}

std::string clean_generated_text(std::string_view text) {
  const auto& p = patterns();
  std::string s(text);
  // Fences go before single backticks, since their pattern needs the backticks to take a language
  // tag such as "json" along. Links go before footnotes: "[1](x)" becomes "1", whereas the
  // footnote pattern would leave "(x)".
  RE2::GlobalReplace(&s, p.code_fence, "");
  std::erase(s, '`');
  RE2::GlobalReplace(&s, p.link, "\\1");
  RE2::GlobalReplace(&s, p.tag, "");
  RE2::GlobalReplace(&s, p.citation, "");
  RE2::GlobalReplace(&s, p.footnote, "");

  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line = std::string_view(s).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A matching lead-in drops its whole line, so this must happen while line breaks still exist.
    if (!RE2::PartialMatch(line, p.lead_in)) {
      if (!first) joined += ' ';
      joined.append(line);
      first = false;
    }
    start = end + 1;
  }

  s = collapse_white_space(joined);
  // "a , b" becomes "a", three spaces and "b", which is why white space is collapsed once more.
  RE2::GlobalReplace(&s, p.stray_punctuation, "\\1 \\2");
  return collapse_white_space(s);
}

// Keeps the first non-blank piece between slashes, so " / 设计 / 工具" yields "设计" and then "设计类".
std::string canonical_navigation_category(std::string_view text) {
  const auto cleaned = clean_generated_text(text);
  std::string label;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    auto end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    const auto piece = core::trim_white_space(std::string_view(cleaned).substr(start, end - start));
    if (!piece.empty()) {
      label = std::string(piece);
      break;
    }
    start = end + 1;
  }
  if (label.empty()) label = std::string(kUncategorised);

  // Comparing without white space lets "AI 编程" match "AI编程". The compact form is returned only for
  // labels starting with "ai" in either case; others keep their inner spaces.
  const auto compact = remove_white_space(label);
  if (compact == "设计") return "设计类";
  if (compact == "AI编程") return "AI编程工具";
  if (compact == "AI聊天") return "AI聊天助手";
  if (compact == "AI办公") return "AI办公工具";
  if (starts_with_ascii_ci(compact, "ai")) return compact;
  return label;
}

core::Result<NavigationDraft> validate_navigation_draft(const NavigationDraft& draft) {
  NavigationDraft out;
  out.url = TRY(normalize_navigation_url(draft.url));
  out.name = clean_generated_text(draft.name);
  if (out.name.empty()) {
    auto parsed = core::Url::parse(out.url);
    if (!parsed) return invalid_url();
    std::string host = parsed->host().empty() ? std::string("网站") : parsed->host();
    out.name = host.substr(0, host.find('.'));
  }
  out.note = clean_generated_text(draft.note);
  out.cat = canonical_navigation_category(draft.cat);
  if (out.cat.empty()) out.cat = std::string(kUncategorised);
  // Lengths are measured after cleanup, so removed markup does not count. An overlong field
  // refuses the whole draft; nothing is cut short.
  if (core::scalar_count(out.name) > kMaxNameChars || core::scalar_count(out.note) > kMaxNoteChars ||
      core::scalar_count(out.cat) > kMaxCategoryChars)
    return core::fail(std::string(kNavigationFieldTooLong));
  return out;
}

}  // namespace tavolet::navigation

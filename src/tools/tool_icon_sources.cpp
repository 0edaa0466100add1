/*
 * Finds a site's icon by trying addresses in order of likelihood until one downloads and can be
 * fitted. fetch_web_icon starts with the address from first_icon_candidate, then downloads the
 * home page and hands it to parse_icon_links, which repairs the text, walks the Gumbo tree and
 * ranks the links it accepts. A failed attempt leads to the next one, so the caller sees a single
 * general error once the list is used up. No state is kept between calls.
 */
#include "tools/tool_icon_sources.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>

#include "core/encoding.h"
#include "core/text.h"

namespace tavolet::tools {
namespace {

// The origins are compared as whole strings with a parsed address's origin, so an entry has no
// trailing slash or path, and a www host needs an entry of its own.
constexpr KnownIconOrigin kKnownOrigins[] = {
    {"https://kimi.moonshot.cn", "https://kimi.moonshot.cn/android-chrome-192x192.png"},
    {"https://www.kimi.moonshot.cn", "https://kimi.moonshot.cn/android-chrome-192x192.png"},
    {"https://doubao.com", "https://lf-flow-web-cdn.doubao.com/obj/flow-doubao/doubao/web/favicon-64x64.png"},
    {"https://www.doubao.com",
     "https://lf-flow-web-cdn.doubao.com/obj/flow-doubao/doubao/web/favicon-64x64.png"},
    {"https://claude.ai", "https://assets.claude.ai/images/claude-app-icon.png?size=32x32"},
    {"https://chat.deepseek.com", "https://cdn.deepseek.com/chat/icon-180x180.png"},
    {"https://gemini.google.com", "https://www.gstatic.com/lamda/images/gemini_sparkle_512px.png"},
};

// An address that does not parse and one that is not allowed give the same code.
core::Result<core::Url> parse_allowed(std::string_view address) {
  auto url = core::Url::parse(address);
  if (!url || !is_icon_address_allowed(*url)) return core::fail("tool_icon_url_invalid");
  return std::move(*url);
}

core::Url with_path(core::Url url, std::vector<std::string> segments) {
  url.set_path_segments(std::move(segments));
  url.clear_query();
  url.clear_fragment();
  return url;
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal bad prefix.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    // Length promised by the lead byte. C0, C1 and F5 to FF cannot begin a valid sequence, and 80
    // to BF are continuation bytes, so these get 0 and are replaced one by one.
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    std::size_t good = len ? 1 : 0;
    while (good && good < len && i + good < in.size()) {
      auto n = static_cast<unsigned char>(in[i + good]);
      // The second byte has narrower bounds after four lead bytes: E0 and F0 would otherwise allow
      // overlong forms, ED surrogates, and F4 values above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (good == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (n < lo || n > hi) break;
      ++good;
    }
    if (len && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just the bytes that fitted. E2 82 41 stops with good at 2, gives one U+FFFD and goes
      // on at 41, so the letter A survives. For a bad lead byte good is 0, and the step of 1 keeps
      // the loop moving.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// Expects well-formed UTF-8, which lossy_utf8 provides before the page is parsed. Runs of white
// space give no empty tokens.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    // Keeps the payload bits of the lead byte; the loop adds six bits for each further byte. C2 A0
    // gives 02, then 02 shifted by six plus 20, which is A0.
    char32_t cp = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (core::is_white_space(cp)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A string that was moved from has an unspecified value, so it is emptied before the next
      // token.
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Gathers link elements that have an href and lie below a head element, in document order. in_head
// is updated after the test and passed by value, so it holds for descendants and not for later
// siblings. The pointers belong to the Gumbo tree and are valid only while that tree lives.
void collect_links(const GumboNode* node, bool in_head, std::vector<const GumboElement*>& links) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector* children = nullptr;
  if (node->type == GUMBO_NODE_ELEMENT) {
    const GumboElement& element = node->v.element;
    if (in_head && element.tag == GUMBO_TAG_LINK && gumbo_get_attribute(&element.attributes, "href"))
      links.push_back(&element);
    in_head = in_head || element.tag == GUMBO_TAG_HEAD;
    children = &element.children;
  } else {
    children = &node->v.document.children;
  }
  for (unsigned i = 0; i < children->length; ++i)
    collect_links(static_cast<const GumboNode*>(children->data[i]), in_head, links);
}

}  // namespace

std::span<const KnownIconOrigin> known_icon_origins() {
  return kKnownOrigins;
}

core::Result<std::string> first_icon_candidate(std::string_view tool_address) {
  auto url = TRY(parse_allowed(tool_address));
  auto favicon = with_path(std::move(url), {"favicon.ico"});
  auto origin = favicon.origin();
  for (const auto& known : kKnownOrigins) {
    if (known.origin != origin) continue;
    auto fixed = core::Url::parse(known.icon);
    if (!fixed) return core::fail("tool_icon_url_invalid");
    return fixed->href();
  }
  return origin + "/favicon.ico";
}

std::vector<std::string> parse_icon_links(std::string_view page, const core::Url& base) {
  std::string text = lossy_utf8(page);
  // The tree points into the parsed buffer, so text must stay unchanged and alive for as long as
  // output does.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::vector<const GumboElement*> links;
  if (output) collect_links(output->document, false, links);

  std::vector<std::pair<int, std::string>> ranked;
  for (const GumboElement* link : links) {
    const GumboAttribute* rel_attr = gumbo_get_attribute(&link->attributes, "rel");
    std::string rel = rel_attr ? rel_attr->value : "";
    // Lowers ASCII letters only. Bytes of longer UTF-8 sequences stay as they are, so the
    // splitting below still reads whole characters.
    std::ranges::transform(rel, rel.begin(), [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    auto tokens = split_white_space(rel);
    // Whole tokens are compared: "shortcut icon" is accepted for its second token, while
    // "mask-icon" is not.
    bool accepted = std::ranges::any_of(tokens, [](const std::string& t) {
      return t == "icon" || t == "apple-touch-icon" || t == "apple-touch-icon-precomposed";
    });
    if (!accepted) continue;
    // The href is not null here, because collect_links takes no element without one.
    auto resolved = core::resolve_reference(base, gumbo_get_attribute(&link->attributes, "href")->value);
    if (!resolved || !is_icon_address_allowed(*resolved)) continue;
    // Done before the comparison below, so links that differ only in their fragment count as one.
    // The first of them sets the rank.
    resolved->clear_fragment();
    int rank = rel.find("apple-touch") != std::string::npos ? 0 : resolved->path().ends_with(".png") ? 1 : 2;
    std::string href = resolved->href();
    if (std::ranges::any_of(ranked, [&](const auto& r) { return r.second == href; })) continue;
    ranked.emplace_back(rank, std::move(href));
  }
  // Stability keeps document order within a rank. Links to /b.ico, /a.png and an apple-touch icon,
  // in that order, rank 2, 1 and 0 and come out reversed.
  std::ranges::stable_sort(ranked, {}, [](const auto& r) { return r.first; });
  std::vector<std::string> out;
  for (auto& [rank, href] : ranked) {
    if (out.size() == 3) break;
    out.push_back(std::move(href));
  }
  return out;
}

core::Result<std::vector<std::uint8_t>> fetch_icon_candidate(const IconDownloader& downloader,
                                                             std::string_view address, std::stop_token stop) {
  auto downloaded = TRY(download_tool_icon(downloader, address, stop));
  return fit_icon_png(core::as_bytes(downloaded.body));
}

core::Result<std::vector<std::uint8_t>> fetch_web_icon(const IconDownloader& downloader,
                                                       std::string_view tool_address, std::stop_token stop) {
  auto first = TRY(first_icon_candidate(tool_address));
  if (auto icon = fetch_icon_candidate(downloader, first, stop)) return icon;

  // A single empty segment makes the path "/", the site's home page, whatever page the tool itself
  // opens.
  auto home = with_path(TRY(parse_allowed(tool_address)), {""});
  std::vector<std::string> candidates;
  if (!stop.stop_requested()) {
    if (auto page = download_tool_icon(downloader, home.href(), stop)) {
      // Links are resolved against the address the page finally came from, so after a redirect
      // relative links refer to the right host.
      if (auto final_url = core::Url::parse(page->url)) candidates = parse_icon_links(page->body, *final_url);
    }
  }
  // Reached both when the page could not be had and when it offered no acceptable link.
  if (candidates.empty()) {
    for (std::string_view fallback : {"/favicon.png", "/apple-touch-icon.png"})
      if (auto url = core::resolve_reference(home, fallback)) candidates.push_back(url->href());
  }
  for (const auto& candidate : candidates) {
    if (stop.stop_requested()) break;
    // The first candidate has already failed in this call, and a page often links to that same
    // address.
    if (candidate == first) continue;
    if (auto icon = fetch_icon_candidate(downloader, candidate, stop)) return icon;
  }
  return core::fail("tool_icon_download_failed");
}

}  // namespace tavolet::tools

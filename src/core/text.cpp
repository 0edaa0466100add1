/*
 * Decodes UTF-8 by hand, one sequence at a time, and leaves the Unicode tables (white space, lower
 * case) to ICU. Forward decoding serves validation, counting, truncation and the front of a trim;
 * the back of a trim first steps back over continuation bytes and decodes from there. An
 * ill-formed sequence is reported as length 0, and the callers decide what that means: invalid
 * text, one counted byte or the end of the trim.
 */
#include "core/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace tavolet::core {
namespace {

// Decodes one well-formed sequence at text[at]; answers its length, or 0 when it is ill-formed.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and miss the
  // ranges below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // Needs at < text.size(), which the callers ensure; the subtraction then cannot wrap, and the
  // loop stays inside the text.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum of 0x800, so it is overlong; F4 90 80 80 gives
  // 0x110000, past the last code point.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return length;
}

// Start of the well-formed sequence that ends exactly at `end`, or npos.
std::size_t sequence_before(std::string_view text, std::size_t end, char32_t& out) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    // The sequence must reach exactly to end. For "A" followed by a stray 0x80 the lead decodes to
    // length 1, not 2, so the answer is npos.
    return decode_at(text, start, out) == length ? start : std::string_view::npos;
  }
  return std::string_view::npos;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t length = decode_at(text, begin, cp);
    if (length == 0 || !is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_before(text, end, cp);
    if (start == std::string_view::npos || start < begin || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = decode_at(text, at, cp);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const std::size_t length = decode_at(text, at, cp);
    at += length == 0 ? 1 : length;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t at = 0;
  char32_t cp = 0;
  for (std::size_t count = 0; count < max_scalars && at < text.size(); ++count) {
    const std::size_t length = decode_at(text, at, cp);
    // Steps as scalar_count does, so the result counts at most max_scalars there.
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // "" names the root locale (a null locale would mean the process default, which could be Turkish).
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  // Failures hand back the text unchanged, with no sign to the caller.
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt fits. A buffer filled
      // exactly has no terminator, which ICU reports as a warning that U_FAILURE ignores.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

}  // namespace tavolet::core

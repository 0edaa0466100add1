// The character error rate the OCR benchmarks report against the text they rendered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tavolet::bench {

inline std::u32string without_space(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) v = (v << 6) | (text[i + k] & 0x3F);
    i += len;
    if (v > U' ' && v != 0x3000) out += v;
  }
  return out;
}

// Character error rate that ignores white space and the order of lines and columns (tesseract joins the
// two columns of a row into one line): missing or extra characters counted as a multiset, over the expected
// count. For text read in the right order this equals the edit distance when errors are substitutions.
inline double cer(std::string_view expected, std::string_view actual) {
  std::map<char32_t, long> counts;
  const auto a = without_space(expected), b = without_space(actual);
  for (char32_t c : a) ++counts[c];
  for (char32_t c : b) --counts[c];
  long missing = 0, extra = 0;
  for (const auto& [c, n] : counts) (n > 0 ? missing : extra) += n > 0 ? n : -n;
  return double(std::max(missing, extra)) / double(std::max<std::size_t>(a.size(), 1));
}

}  // namespace tavolet::bench

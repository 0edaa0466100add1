/*
 * Turns the text of a drag's URI list into paths, keeping the order of the entries.
 * paths_from_uri_list cuts the text into lines and passes each to local_path_of, whose empty
 * result means "not a local file", so the line's own text is used instead. A broken limit discards
 * the whole list, not just the entry.
 */
#include "platform/drag_to_convert.h"

#include <cctype>

namespace tavolet::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a local file URI, or empty when the entry is not one.
std::string local_path_of(std::string_view uri, std::string_view hostname) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return {};
  std::string_view rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost" && host != hostname) return {};
  std::string_view encoded = rest.substr(slash);
  // A raw "?" or "#" would start a query or fragment; in a file name they must come as %3F or %23.
  if (encoded.find_first_of("?#") != std::string_view::npos) return {};
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // Both digits must exist: "/%4" has size 3, and at i = 1 the sum 3 is refused.
    if (i + 2 >= encoded.size()) return {};
    const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return {};
    const char byte = static_cast<char>(high * 16 + low);
    // A zero byte would end the path early wherever it is used as a C string.
    if (byte == '\0') return {};
    path.push_back(byte);
    i += 2;
  }
  return path;
}

}  // namespace

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list, std::string_view hostname) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Tested before adding, so the 100th entry is kept and a 101st empties the result; blank and
    // "#" lines don't count.
    if (out.size() == kMaxDroppedFiles) return {};
    std::string path = local_path_of(line, hostname);
    // Not a local file: kept as the entry's own text, which is never an absolute path.
    if (path.empty()) path = std::string(line.front() == '/' ? line.substr(1) : line);
    if (path.empty() || path.size() > kMaxDroppedNameLength) return {};
    out.emplace_back(path);
  }
  return out;
}

}  // namespace tavolet::platform

#pragma once
// The kind of a file as its name says it, shared by the host (format inspection) and the converter worker,
// so both key "pack.tar.gz" as "tar.gz" and never disagree on what a file is. Header-only: the worker is a
// program of its own and links nothing of the library.
#include <algorithm>
#include <string>
#include <string_view>

namespace tavolet::conversion {

inline constexpr std::string_view kCompoundExtensions[] = {"kepub.epub", "tar.bz2", "tar.gz", "tar.bz",
                                                           "tar.xz",     "tar.7z",  "tar.lz", "tar.z"};

// A known compound extension ("tar.gz", "kepub.epub", ...), otherwise the text after the last dot of the
// name, lowercased (ASCII); empty for a name without one.
inline std::string extension_key_of_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  for (auto compound : kCompoundExtensions) {
    const std::string suffix = "." + std::string(compound);
    if (name.size() > suffix.size() && name.ends_with(suffix)) return std::string(compound);
  }
  if (name == "..") return "";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

// The name without its key: "pack.tar.gz" gives "pack", so an output is named "pack.zip", not "pack.tar.zip".
inline std::string stem_of_name(const std::string& name) {
  const std::string key = extension_key_of_name(name);
  if (key.empty()) return name;
  return name.substr(0, name.size() - key.size() - 1);
}

}  // namespace tavolet::conversion

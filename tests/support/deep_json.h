// Text of JSON values nested deeper than anyone writes by hand, for the readers' depth bound.
#pragma once

#include <cstddef>
#include <string>

namespace tavolet::test_support {

// `levels` (at least one) arrays ("[[[]]]") or objects ({"a":{"a":{}}}) nested in one another, the outermost
// counting as one.
inline std::string nested_json(std::size_t levels, char open) {
  std::string text;
  text.reserve(levels * 6);
  if (open == '[') {
    text.append(levels, '[');
    text.append(levels, ']');
  } else {
    for (std::size_t i = 1; i < levels; ++i) text += "{\"a\":";
    text += "{}";
    text.append(levels - 1, '}');
  }
  return text;
}

}  // namespace tavolet::test_support

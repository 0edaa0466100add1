/*
 * Splits error text into code and detail: "a:b:c" gives code "a" and detail "b:c".
 */
#include "core/error.h"

namespace tavolet::core {

Error Error::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return Error(std::string(text));
  return Error(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

}  // namespace tavolet::core

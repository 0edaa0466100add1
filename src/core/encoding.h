// Byte encodings used at the edges of the system: strict padded base64 and hexadecimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::core {

using Bytes = std::vector<std::uint8_t>;

// Views text as its bytes, for the byte-oriented helpers below.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard alphabet (RFC 4648 section 4), always padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(as_bytes(text));
}

// Strict decoding: the length is a multiple of four, padding is present and only at the end, every other
// character is in the standard alphabet (no white space, no URL-safe letters), and the unused bits of the
// last group are zero, so that every byte sequence has exactly one accepted text. Nothing on failure.
std::optional<Bytes> base64_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view text) {
  return hex_encode(as_bytes(text));
}

// Accepts digits of either case; an odd length or any other character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace tavolet::core

// UUIDs: random version 4 from the kernel's secure source, name-based version 5, and parsing of the
// standard text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavolet::core {

using Uuid = std::array<std::uint8_t, 16>;

// The name-space ids of RFC 4122 appendix C.
inline constexpr Uuid kUuidNamespaceDns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kUuidNamespaceUrl{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Fills the buffer from getrandom(2); "random_source_failed" when the kernel cannot deliver.
Status fill_random(std::span<std::uint8_t> out);

// The 36-character hyphenated lower-case text.
std::string format_uuid(const Uuid& id);

// Accepts the four standard forms: 32 hexadecimal digits, the 36-character hyphenated form, that form in
// braces, and "urn:uuid:" followed by it. Digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

// A random version 4 UUID (RFC 4122 variant), hyphenated lower-case text.
Result<std::string> uuid_v4();

// The version 5 UUID (SHA-1 of the name-space id followed by the name's bytes), hyphenated lower-case text.
std::string uuid_v5(const Uuid& name_space, std::string_view name);

}  // namespace tavolet::core

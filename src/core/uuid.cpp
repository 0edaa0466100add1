/*
 * Makes random and name-based UUIDs and turns them into text and back. Both makers fill a plain
 * 16-byte array, stamp the version and variant bits on it and then format it, so those bits
 * overwrite whatever the random source or the hash put there. Parsing strips each accepted form
 * down to 32 digits and decodes them in one place.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/encoding.h"

namespace tavolet::core {
namespace {

// Keeps the low four bits of byte 6 and the low six of byte 8. With version 4, 0xAB in byte 6
// becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
Uuid with_version(Uuid id, std::uint8_t version) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | (version << 4));
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits += text[i];
  // Exactly 32 characters are left here, so parse_uuid takes its first branch and the mutual
  // recursion ends.
  return parse_uuid(digits);
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("random_source_failed", std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // filled.
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

std::string format_uuid(const Uuid& id) {
  const std::string hex = hex_encode(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) {
    const auto bytes = hex_decode(text);
    if (!bytes) return std::nullopt;
    Uuid id{};
    std::memcpy(id.data(), bytes->data(), id.size());
    return id;
  }
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

Result<std::string> uuid_v4() {
  Uuid id{};
  TRY(fill_random(id));
  return format_uuid(with_version(id, 4));
}

std::string uuid_v5(const Uuid& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input += name;
  const Sha1Digest digest = sha1(input);
  Uuid id{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::memcpy(id.data(), digest.data(), id.size());
  return format_uuid(with_version(id, 5));
}

}  // namespace tavolet::core

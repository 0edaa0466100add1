// SHA-1 and SHA-256 over OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.h"

namespace tavolet::core {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::span<const std::uint8_t> bytes);
inline Sha1Digest sha1(std::string_view text) {
  return sha1(as_bytes(text));
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(as_bytes(text));
}

// Lower-case hexadecimal of a digest, the form manifests and model lists carry.
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_encode(sha256(bytes));
}
inline std::string sha256_hex(std::string_view text) {
  return hex_encode(sha256(text));
}

// Streaming SHA-256 for files too large to hold in memory: update() any number of times, then finish() once.
// After finish() the hasher starts over, as if newly made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tavolet::core

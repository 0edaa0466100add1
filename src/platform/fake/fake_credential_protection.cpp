/*
 * Encodes a secret as a blob: the version byte 1, the secret XORed with the user key, then a
 * 32-bit check value, low byte first. unprotect recomputes that value before decoding, so it needs
 * the same entropy and user key as protect. A 2-byte secret gives 7 bytes.
 */
#include "platform/fake/fake_credential_protection.h"

namespace tavolet::platform::fake {

std::uint32_t FakeCredentialProtection::check_value(std::span<const std::uint8_t> body,
                                                    std::span<const std::uint8_t> entropy) const {
  // FNV-1a over the user key, the entropy and the body: enough to notice a changed byte in a test.
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
  mix(user_key_);
  for (auto byte : entropy) mix(byte);
  // Marks where the entropy ends; without it, entropy "ab" with body "c" would hash like "a" with
  // "bc".
  mix(0xff);
  for (auto byte : body) mix(byte);
  return hash;
}

core::Result<std::vector<std::uint8_t>> FakeCredentialProtection::protect(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> entropy) {
  // Counted before the failure switch, so refused calls show up too.
  ++protect_calls_;
  if (fail_protect_) return core::fail("credential_encrypt_failed");
  std::vector<std::uint8_t> blob;
  blob.reserve(secret.size() + kOverhead);
  blob.push_back(1);
  for (auto byte : secret) blob.push_back(static_cast<std::uint8_t>(byte ^ user_key_));
  // Covers the encoded bytes without the version byte, the same range unprotect checks.
  const auto check = check_value(std::span(blob).subspan(1), entropy);
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(check >> shift));
  return blob;
}

core::Result<std::vector<std::uint8_t>> FakeCredentialProtection::unprotect(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy) {
  ++unprotect_calls_;
  // The size test comes first: it guards blob[0] and keeps the subtraction below from wrapping.
  if (blob.size() < kOverhead || blob[0] != 1) return core::fail("credential_decrypt_failed");
  const auto body = blob.subspan(1, blob.size() - kOverhead);
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= std::uint32_t{blob[blob.size() - 4 + i]} << (8 * i);
  if (stored != check_value(body, entropy)) return core::fail("credential_decrypt_failed");
  std::vector<std::uint8_t> secret;
  secret.reserve(body.size());
  for (auto byte : body) secret.push_back(static_cast<std::uint8_t>(byte ^ user_key_));
  return secret;
}

}  // namespace tavolet::platform::fake

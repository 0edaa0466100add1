// The one way secrets reach the disk: protected for the current user and bound to a purpose label, so that a
// blob made for one use cannot be opened as another.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/credential_protection.h"

namespace tavolet::settings {

inline constexpr std::size_t kMaxCredentialSecretBytes = 16384;
inline constexpr std::size_t kMaxCredentialPurposeBytes = 128;

// The entropy of a purpose label: the label trimmed of white space, as UTF-16 code units in little-endian
// order. "credential_purpose_invalid" when the trimmed label is empty, over 128 bytes or not UTF-8.
core::Result<std::vector<std::uint8_t>> check_credential_purpose(std::string_view purpose);

// "credential_secret_invalid" (checked first), "credential_purpose_invalid", "credential_encrypt_failed".
core::Result<std::vector<std::uint8_t>> protect_credential(platform::CredentialProtection& protection,
                                                           std::string_view purpose,
                                                           std::span<const std::uint8_t> secret);

// "credential_decrypt_failed" (also for a blob no protect can have made, without asking the system),
// "credential_purpose_invalid". The caller wipes the secret with wipe_credential_buffer when done.
core::Result<std::vector<std::uint8_t>> unprotect_credential(platform::CredentialProtection& protection,
                                                             std::string_view purpose,
                                                             std::span<const std::uint8_t> blob);

// Zero-fills the whole allocation, spare capacity included, then releases it.
template <class Alloc>
void wipe_credential_buffer(std::vector<std::uint8_t, Alloc>&& buffer) {
  std::vector<std::uint8_t, Alloc> owned(std::move(buffer));
  if (owned.capacity() == 0) return;
  sodium_memzero(owned.data(), owned.size());
  owned.clear();
  // The storage stays allocated after clear(); its spare bytes may hold an earlier, longer secret.
  sodium_memzero(owned.data(), owned.capacity());
}

inline void wipe_credential_buffer(std::string&& buffer) {
  std::string owned(std::move(buffer));
  sodium_memzero(owned.data(), owned.size());
  owned.clear();
  sodium_memzero(owned.data(), owned.capacity());
}

}  // namespace tavolet::settings

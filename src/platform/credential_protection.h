// Protection of secrets for the current user: what the data-protection API of the desktop offers. The
// entropy (the caller's purpose label, already encoded) is bound into every blob, so a blob made for one
// purpose cannot be opened for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

class CredentialProtection {
 public:
  virtual ~CredentialProtection() = default;

  // Answers the protected blob, or "credential_encrypt_failed".
  virtual core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret,
                                                          std::span<const std::uint8_t> entropy) = 0;
  // Answers the secret, or "credential_decrypt_failed" (another user, another entropy, a damaged blob).
  virtual core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                            std::span<const std::uint8_t> entropy) = 0;
  // The most a blob can exceed its secret by, so that callers can bound blobs without refusing any that
  // protect() can make.
  virtual std::size_t blob_overhead() const = 0;
};

// Authenticated encryption under a random per-user key kept in a 0600 file inside data_folder (the roaming
// application-data folder). The key file is created on the first protect().
std::unique_ptr<CredentialProtection> make_linux_credential_protection(std::filesystem::path data_folder);

}  // namespace tavolet::platform

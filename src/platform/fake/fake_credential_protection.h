// An in-memory stand-in for credential protection: a reversible, user-bound encoding that checks the entropy
// and the integrity of the blob like the real one, and can be told to fail.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/credential_protection.h"

namespace tavolet::platform::fake {

class FakeCredentialProtection final : public CredentialProtection {
 public:
  explicit FakeCredentialProtection(std::uint8_t user_key = 0x5a) : user_key_(user_key) {}

  core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret,
                                                  std::span<const std::uint8_t> entropy) override;
  core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy) override;
  std::size_t blob_overhead() const override { return kOverhead; }

  void fail_protect(bool fail) { fail_protect_ = fail; }
  // How often the system was asked; tests check that bounds are enforced before any call.
  int protect_calls() const { return protect_calls_; }
  int unprotect_calls() const { return unprotect_calls_; }

  static constexpr std::size_t kOverhead = 5;  // version byte and a 32-bit check value

 private:
  std::uint32_t check_value(std::span<const std::uint8_t> body, std::span<const std::uint8_t> entropy) const;

  std::uint8_t user_key_;
  std::atomic<bool> fail_protect_{false};
  std::atomic<int> protect_calls_{0};
  std::atomic<int> unprotect_calls_{0};
};

}  // namespace tavolet::platform::fake

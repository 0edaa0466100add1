// A minisign key pair made at test time, signing layered manifests as the release tooling does (prehashed
// Ed25519 over BLAKE2b-512, the version in the trusted comment).
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "update_core/minisign.h"

namespace tavolet::test_support {

// A minisign key pair made for the test.
class MinisignKey {
 public:
  MinisignKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Standard base64 of the public-key file's text.
  std::string public_key_text() const {
    std::string raw = "Ed" + bytes(key_id_) + bytes(public_key_);
    std::string file = "untrusted comment: minisign public key\n" + core::base64_encode(raw) + "\n";
    return core::base64_encode(file);
  }

  // Standard base64 of a signature file over message; prehashed unless legacy is asked for.
  std::string sign(std::string_view message, std::string_view trusted_comment, bool legacy = false) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (legacy) {
      crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), secret_key_.data());
    } else {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    }
    std::string global_message = bytes(signature) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         secret_key_.data());
    std::string raw = std::string(legacy ? "Ed" : "ED") + bytes(key_id_) + bytes(signature);
    std::string file = "untrusted comment: signature from minisign secret key\n" + core::base64_encode(raw) +
                       "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                       core::base64_encode(bytes(global)) + "\n";
    return core::base64_encode(file);
  }

  update_core::SignedManifest envelope(std::string_view manifest_json,
                                       std::string_view trusted_comment) const {
    return {core::base64_encode(manifest_json), sign(manifest_json, trusted_comment)};
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& data) {
    return std::string(reinterpret_cast<const char*>(data.data()), N);
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace tavolet::test_support

// The signed envelope of a layered manifest and its minisign check (prehashed Ed25519 over BLAKE2b-512).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "update_core/lib.h"

namespace tavolet::update_core {

struct SignedManifest {
  std::string manifest;   // standard base64 of the manifest's JSON bytes
  std::string signature;  // standard base64 of a minisign signature file
  bool operator==(const SignedManifest&) const = default;
};

inline constexpr std::size_t kMaxManifestText = 22'369'629;
inline constexpr std::size_t kMaxSignatureText = 4'096;

// Strict reading of the envelope (object with exactly the two keys, or a two-element array):
// "update_manifest_invalid".
Result<SignedManifest> read_signed_manifest(std::string_view json_text);
Result<SignedManifest> read_signed_manifest_value(const nlohmann::json& value);
// The object form, "manifest" first.
nlohmann::ordered_json signed_manifest_to_json(const SignedManifest& envelope);

// public_key_text: standard base64 of a minisign public-key file.
Result<Manifest> verify_signed_manifest(const SignedManifest& envelope, std::string_view public_key_text);

}  // namespace tavolet::update_core

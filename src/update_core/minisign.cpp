/*
 * Reads a signed envelope and yields its manifest only once the signatures over it hold.
 * verify_signed_manifest drives the work: it decodes the texts, parses the key and signature
 * files, checks both signatures, and only then parses the JSON, compares the signed version and
 * validates the records. That order keeps unsigned bytes away from the manifest parser. The
 * internal helpers answer with an empty optional or false, and the public functions turn this into
 * error codes.
 */
#include "update_core/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"

namespace tavolet::update_core {
namespace {

using core::fail;

// The trailing space belongs to the prefix, so a comment line without it is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

std::optional<core::Bytes> decode_base64(std::string_view text) {
  return core::base64_decode(text);
}

// The base64 is nested: the outer layer wraps the whole text file, whose key and signature lines
// are base64 themselves.
std::optional<std::string> decode_utf8_file(std::string_view base64_text) {
  auto bytes = decode_base64(base64_text);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The lines of a minisign file; a trailing line break and carriage returns at line ends are tolerated.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // but "a\n\n" gives "a" and an empty line, so an extra blank line fails the callers' exact line
  // counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The first signature covers the digest of the manifest, the global one covers that signature plus
// the trusted comment. The untrusted comment is not kept, as neither covers it.
struct Signature {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::optional<PublicKey> parse_public_key(std::string_view base64_text) {
  auto text = decode_utf8_file(base64_text);
  if (!text) return std::nullopt;
  auto lines = file_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  auto raw = decode_base64(lines[1]);
  // The decoded line is 2 algorithm bytes, 8 id bytes and a 32-byte key, 42 in all. The exact size
  // check comes before the indexing and copying that rely on it.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd') {
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::optional<Signature> parse_signature(std::string_view base64_text) {
  auto text = decode_utf8_file(base64_text);
  if (!text) return std::nullopt;
  auto lines = file_lines(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // Here the first blob is 2 + 8 + 64 = 74 bytes, while the global signature is a bare 64 bytes
  // without algorithm or id.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  Signature sig;
  // Copied unchecked; signature_verifies decides which algorithm is accepted.
  std::memcpy(sig.algorithm.data(), raw->data(), 2);
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, sig.signature.size());
  // Copied into an owned string, because the line views die with the local text on return.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

bool signature_verifies(const Signature& sig, const PublicKey& key, const core::Bytes& message) {
  // The id only tells which key the signature names; equality proves nothing until the checks
  // below pass.
  if (sig.key_id != key.key_id) return false;
  // Only the prehashed form; a legacy signature over the raw bytes is refused.
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return false;
  // The signature was made over the 64-byte digest, so the maximum length is part of the format
  // and a shorter one would never verify.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return false;
  }
  // The signed bytes are the 64 signature bytes followed by the comment without its prefix, so a
  // 20-byte comment gives 84. A comment moved over from another signature file therefore fails.
  std::vector<unsigned char> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                     global_message.size(), key.key.data()) == 0;
}

// Splits the comment at tabs and wants exactly one version item with the same text.
// "timestamp:1\tversion:1.2.3" matches 1.2.3; two version items fail even when both are equal.
bool trusted_version_matches(std::string_view comment, std::string_view version) {
  int found = 0;
  bool equal = false;
  for (;;) {
    std::size_t tab = comment.find('\t');
    std::string_view item = comment.substr(0, tab);
    if (item.starts_with("version:")) {
      ++found;
      equal = item.substr(8) == version;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return found == 1 && equal;
}

}  // namespace

Result<SignedManifest> read_signed_manifest_value(const nlohmann::json& value) {
  SignedManifest out;
  const nlohmann::json* manifest = nullptr;
  const nlohmann::json* signature = nullptr;
  if (value.is_array() && value.size() == 2) {
    manifest = &value[0];
    signature = &value[1];
  } else if (value.is_object() && value.size() == 2 && value.contains("manifest") &&
             value.contains("signature")) {
    manifest = &value["manifest"];
    signature = &value["signature"];
  }
  // Both pointers are set together, so testing one for null covers the other.
  if (!manifest || !manifest->is_string() || !signature->is_string()) return fail("update_manifest_invalid");
  out.manifest = manifest->get<std::string>();
  out.signature = signature->get<std::string>();
  return out;
}

Result<SignedManifest> read_signed_manifest(std::string_view json_text) {
  return read_signed_manifest_value(
      TRY_OR(core::parse_strict_json(json_text, "update_manifest_invalid"), "update_manifest_invalid"));
}

nlohmann::ordered_json signed_manifest_to_json(const SignedManifest& envelope) {
  nlohmann::ordered_json out;
  out["manifest"] = envelope.manifest;
  out["signature"] = envelope.signature;
  return out;
}

Result<Manifest> verify_signed_manifest(const SignedManifest& envelope, std::string_view public_key_text) {
  // Measured on the encoded text, before any decoding allocates memory for it. A text exactly at
  // its limit is still accepted.
  if (envelope.manifest.size() > kMaxManifestText || envelope.signature.size() > kMaxSignatureText) {
    return fail("update_manifest_too_large");
  }
  // A repeated call returns 1, not an error, so only a negative result counts as failure.
  if (sodium_init() < 0) return fail("update_signature_invalid");
  auto manifest_bytes = decode_base64(envelope.manifest);
  if (!manifest_bytes) return fail("update_signature_invalid");
  auto key = parse_public_key(public_key_text);
  if (!key) return fail("update_signature_invalid");
  auto signature = parse_signature(envelope.signature);
  if (!signature) return fail("update_signature_invalid");
  if (!signature_verifies(*signature, *key, *manifest_bytes)) return fail("update_signature_invalid");
  Manifest manifest = TRY(read_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size())));
  // Compares the version as exact text, and has to wait for the parsed manifest. It ties the
  // signed comment to this manifest's own version.
  if (!trusted_version_matches(signature->trusted_comment, manifest.version)) {
    return fail("update_signed_version_mismatch");
  }
  TRY(validate_manifest(manifest));
  return manifest;
}

}  // namespace tavolet::update_core

/*
 * Turns a purpose label into entropy bytes and passes them with the secret or blob to the
 * platform's CredentialProtection. Both directions check the size of their data first, then derive
 * the entropy through check_credential_purpose, so the same trimmed label must be used to protect
 * and to unprotect.
 */
#include "settings/credential.h"

#include <unicode/ustring.h>

#include "core/text.h"

namespace tavolet::settings {

core::Result<std::vector<std::uint8_t>> check_credential_purpose(std::string_view purpose) {
  const auto trimmed = core::trim_white_space(purpose);
  if (trimmed.empty() || trimmed.size() > kMaxCredentialPurposeBytes || !core::is_valid_utf8(trimmed))
    return core::fail("credential_purpose_invalid");
  // UTF-16 never needs more units than UTF-8 needs bytes (a four-byte character becomes two
  // units), so the byte count is a sufficient buffer size.
  std::u16string units(trimmed.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()), &length,
                trimmed.data(), static_cast<int32_t>(trimmed.size()), &status);
  // An ASCII label fills the buffer exactly and leaves no room for a terminator; ICU reports that
  // as a warning, which U_FAILURE lets pass.
  if (U_FAILURE(status)) return core::fail("credential_purpose_invalid");
  std::vector<std::uint8_t> entropy;
  entropy.reserve(static_cast<std::size_t>(length) * 2);
  for (int32_t i = 0; i < length; ++i) {
    // Low byte first, whatever the machine's byte order: "A" gives 41 00 in hex.
    entropy.push_back(static_cast<std::uint8_t>(units[i] & 0xff));
    entropy.push_back(static_cast<std::uint8_t>(units[i] >> 8));
  }
  return entropy;
}

core::Result<std::vector<std::uint8_t>> protect_credential(platform::CredentialProtection& protection,
                                                           std::string_view purpose,
                                                           std::span<const std::uint8_t> secret) {
  if (secret.empty() || secret.size() > kMaxCredentialSecretBytes)
    return core::fail("credential_secret_invalid");
  auto entropy = TRY(check_credential_purpose(purpose));
  return TRY_OR(protection.protect(secret, entropy), "credential_encrypt_failed");
}

core::Result<std::vector<std::uint8_t>> unprotect_credential(platform::CredentialProtection& protection,
                                                             std::string_view purpose,
                                                             std::span<const std::uint8_t> blob) {
  // The bound follows what protect can produce, so that the largest secret can still be read back.
  if (blob.empty() || blob.size() > kMaxCredentialSecretBytes + protection.blob_overhead())
    return core::fail("credential_decrypt_failed");
  auto entropy = TRY(check_credential_purpose(purpose));
  return TRY_OR(protection.unprotect(blob, entropy), "credential_decrypt_failed");
}

}  // namespace tavolet::settings

/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed CA and a server certificate
 * signed by it. create() makes the keys, then the CA, then the server certificate, which needs the
 * CA's name, key and key identifier. Only the CA certificate is written to disk, for clients to
 * load as their trust root. The object owns both keys and both certificates, and its destructor
 * also cleans up after an early return from create().
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tavolet::test_support {

namespace {

EVP_PKEY* new_key() {
  return EVP_EC_gen("P-256");
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL the certificates some values are computed from: "hash" uses the
  // public key of cert, "keyid:always" the key identifier of issuer. The public key must therefore
  // be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      bool ca) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, which extensions require. From here the first
  // failure skips the later steps through ok, leaving one cleanup at the end.
  bool ok = X509_set_version(cert, 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  // Without an issuer the certificate is its own signer, so its subject name has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert;
  ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1;
  if (ca) {
    ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this list rather than the common name, so a test using
    // another host name must add it here.
    ok = ok && add_extension(cert, signer, NID_subject_alt_name,
                             "IP:127.0.0.1,DNS:localhost,DNS:icons.test,DNS:cdn.test");
    ok = ok && add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert, issuer_key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

std::unique_ptr<TestPki> TestPki::create(const std::filesystem::path& folder) {
  std::unique_ptr<TestPki> pki(new TestPki());
  pki->ca_key_ = new_key();
  pki->server_key_ = new_key();
  if (pki->ca_key_ == nullptr || pki->server_key_ == nullptr) return nullptr;
  pki->ca_cert_ = new_certificate(pki->ca_key_, "Tavolet Test CA", nullptr, pki->ca_key_, 1, true);
  if (pki->ca_cert_ == nullptr) return nullptr;
  pki->server_cert_ = new_certificate(pki->server_key_, "127.0.0.1", pki->ca_cert_, pki->ca_key_, 2, false);
  if (pki->server_cert_ == nullptr) return nullptr;
  pki->ca_file_ = folder / "test-ca.pem";
  FILE* file = std::fopen(pki->ca_file_.c_str(), "wb");
  if (file == nullptr) return nullptr;
  bool written = PEM_write_X509(file, pki->ca_cert_) == 1;
  // fclose is called first, so the file is closed even after a failed write, and an error while
  // flushing counts as failure too.
  if (std::fclose(file) != 0 || !written) return nullptr;
  return pki;
}

// The OpenSSL free functions accept null, so a partly built object can be destroyed.
TestPki::~TestPki() {
  X509_free(server_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(server_key_);
  EVP_PKEY_free(ca_key_);
}

}  // namespace tavolet::test_support

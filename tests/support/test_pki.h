// A certificate authority made at test time (OpenSSL), and a server certificate it signed for 127.0.0.1,
// localhost, icons.test and cdn.test (the last two for tests that map names to the loopback server). Nothing
// is checked in: the keys exist only for the life of the object, and the CA's certificate is written to a
// file in the folder the test gives, for clients that take a CA file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavolet::test_support {

class TestPki {
 public:
  // Answers null when OpenSSL refuses a step (the test should fail on that).
  static std::unique_ptr<TestPki> create(const std::filesystem::path& folder);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Owned by this object; valid while it lives.
  X509* server_certificate() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  TestPki() = default;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::filesystem::path ca_file_;
};

}  // namespace tavolet::test_support

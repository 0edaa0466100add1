#include "core/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tavolet::core {
namespace {

// libcrypto fails these calls only when it cannot allocate or its default provider is missing; the
// program cannot verify anything then, so it stops rather than answer a wrong digest.
[[noreturn]] void digest_unavailable(const char* what) {
  std::fprintf(stderr, "libcrypto digest failure: %s\n", what);
  std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    digest_unavailable("EVP_Digest");
  return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  return one_shot<20>(EVP_sha1(), bytes);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return one_shot<32>(EVP_sha256(), bytes);
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) digest_unavailable("EVP_MD_CTX_new");
    restart();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void restart() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_unavailable("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!context_) context_ = std::make_unique<Context>();
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    digest_unavailable("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  if (!context_) context_ = std::make_unique<Context>();
  Sha256Digest out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &size) != 1 || size != out.size())
    digest_unavailable("EVP_DigestFinal_ex");
  context_->restart();
  return out;
}

}  // namespace tavolet::core

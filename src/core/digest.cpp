#include "core/digest.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tavolet::core {
namespace {

// libcrypto fails these calls only when it cannot be loaded, cannot allocate or its default provider is
// missing; the program cannot verify anything then, so it stops rather than answer a wrong digest.
[[noreturn]] void digest_unavailable(const char* what) {
  std::fprintf(stderr, "libcrypto digest failure: %s\n", what);
  std::abort();
}

// libcrypto is loaded at the first digest instead of at every start: nothing digests while the pet idles
// (downloads, updates and name-based identifiers do, later), and the loader's relocation of the library
// alone kept about 1.4 MB resident all day. It is never unloaded. The names are the library's, so the
// calls below read as they would linked.
struct Crypto {
#define TAVOLET_CRYPTO_FUNCTIONS(X) \
  X(EVP_sha1)                       \
  X(EVP_sha256)                     \
  X(EVP_Digest)                     \
  X(EVP_MD_CTX_new)                 \
  X(EVP_MD_CTX_free)                \
  X(EVP_DigestInit_ex)              \
  X(EVP_DigestUpdate)               \
  X(EVP_DigestFinal_ex)
#define TAVOLET_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  TAVOLET_CRYPTO_FUNCTIONS(TAVOLET_CRYPTO_MEMBER)
#undef TAVOLET_CRYPTO_MEMBER
};

const Crypto& lib() {
  static const Crypto* loaded = [] {
    // A soname: the system's own library search, as linking would have found it.
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) digest_unavailable("libcrypto.so.3 cannot be loaded");
    auto* api = new Crypto;
    auto bind = [&](auto& member, const char* name) {
      member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
      if (!member) digest_unavailable(name);
    };
#define TAVOLET_CRYPTO_BIND(name) bind(api->name, #name);
    TAVOLET_CRYPTO_FUNCTIONS(TAVOLET_CRYPTO_BIND)
#undef TAVOLET_CRYPTO_BIND
    return api;
  }();
  return *loaded;
}
#undef TAVOLET_CRYPTO_FUNCTIONS

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (lib().EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    digest_unavailable("EVP_Digest");
  return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  return one_shot<20>(lib().EVP_sha1(), bytes);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return one_shot<32>(lib().EVP_sha256(), bytes);
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  Context() : ctx(lib().EVP_MD_CTX_new()) {
    if (ctx == nullptr) digest_unavailable("EVP_MD_CTX_new");
    restart();
  }
  ~Context() { lib().EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void restart() {
    if (lib().EVP_DigestInit_ex(ctx, lib().EVP_sha256(), nullptr) != 1)
      digest_unavailable("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!context_) context_ = std::make_unique<Context>();
  if (bytes.empty()) return;
  if (lib().EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    digest_unavailable("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  if (!context_) context_ = std::make_unique<Context>();
  Sha256Digest out{};
  unsigned int size = 0;
  if (lib().EVP_DigestFinal_ex(context_->ctx, out.data(), &size) != 1 || size != out.size())
    digest_unavailable("EVP_DigestFinal_ex");
  context_->restart();
  return out;
}

}  // namespace tavolet::core

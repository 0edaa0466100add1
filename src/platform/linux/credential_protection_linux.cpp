// Credential protection on Linux: XChaCha20-Poly1305 under a random 32-byte key that belongs to the user
// (a 0600 file in the roaming data folder). The entropy is the associated data, so another purpose label,
// another user's key or a changed byte all fail authentication alike.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/credential_protection.h"

namespace tavolet::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr const char* kKeyFileName = "credential_protection.key";
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// A blob is the version byte, the nonce, then the ciphertext with its tag at the end: 1 + 24 + 16
// = 41 bytes on top of the secret, so even an empty secret yields 41 bytes.
constexpr std::size_t kOverhead = 1 + kNonceBytes + kTagBytes;

// The key lives in locked, guarded memory and is wiped when the object goes.
class SecretKey {
 public:
  // sodium_malloc returns null on failure, which operator bool reports; load_key tests it before
  // touching data().
  SecretKey() : bytes_(static_cast<std::uint8_t*>(sodium_malloc(kKeyBytes))) {}
  ~SecretKey() {
    if (bytes_) sodium_free(bytes_);
  }
  // A copy would free the same allocation twice.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  std::uint8_t* data() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  std::uint8_t* bytes_;
};

// Loops because read may return fewer bytes than asked for. End of file before size bytes counts
// as failure, so a truncated key is refused.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // The file must hold the key and nothing else.
  std::uint8_t extra;
  return ::read(fd, &extra, 1) == 0;
}

bool write_exact(int fd, const std::uint8_t* in, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::write(fd, in + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class LinuxCredentialProtection final : public CredentialProtection {
 public:
  explicit LinuxCredentialProtection(std::filesystem::path folder)
      : key_path_(std::move(folder) / kKeyFileName) {}

  core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret,
                                                  std::span<const std::uint8_t> entropy) override {
    // Held until return, because load_key may set key_ and the cipher call below still reads it.
    std::lock_guard lock(mutex_);
    if (!load_key(/*create=*/true)) return core::fail("credential_encrypt_failed");
    std::vector<std::uint8_t> blob(kOverhead + secret.size());
    blob[0] = kBlobVersion;
    // A fresh nonce for each call, stored in the clear because unprotect needs it. Protecting the
    // same secret twice therefore gives different blobs.
    randombytes_buf(blob.data() + 1, kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceBytes, &written, secret.data(),
                                                   secret.size(), entropy.data(), entropy.size(), nullptr,
                                                   blob.data() + 1, key_->data()) != 0) {
      return core::fail("credential_encrypt_failed");
    }
    // written counts ciphertext and tag: a 10-byte secret gives 26, and the blob ends at 1 + 24 +
    // 26 = 51 bytes.
    blob.resize(1 + kNonceBytes + written);
    return blob;
  }

  core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy) override {
    std::lock_guard lock(mutex_);
    // The size test must come first: it keeps blob[0] in bounds for an empty blob and stops the
    // subtraction below from wrapping round.
    if (blob.size() < kOverhead || blob[0] != kBlobVersion) return core::fail("credential_decrypt_failed");
    // A user without a key file has never protected anything: nothing can open.
    if (!load_key(/*create=*/false)) return core::fail("credential_decrypt_failed");
    std::vector<std::uint8_t> secret(blob.size() - kOverhead);
    unsigned long long produced = 0;
    const auto* cipher = blob.data() + 1 + kNonceBytes;
    // The length passed includes the tag: for a 51-byte blob it is 26, of which 10 come out as
    // plaintext.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(secret.data(), &produced, nullptr, cipher,
                                                   blob.size() - 1 - kNonceBytes, entropy.data(),
                                                   entropy.size(), blob.data() + 1, key_->data()) != 0) {
      sodium_memzero(secret.data(), secret.size());
      return core::fail("credential_decrypt_failed");
    }
    secret.resize(produced);
    return secret;
  }

  std::size_t blob_overhead() const override { return kOverhead; }

 private:
  // Expects the caller to hold mutex_. key_ is set only after full success, so a failed attempt
  // leaves it null and the next call tries again.
  bool load_key(bool create) {
    if (key_) return true;
    // Must run before sodium_malloc and randombytes_buf. It returns 1 when already initialised, so
    // only a negative result is a failure.
    if (sodium_init() < 0) return false;
    auto key = std::make_unique<SecretKey>();
    if (!*key) return false;
    // With O_NOFOLLOW a symbolic link at this path fails with ELOOP rather than ENOENT, so it is
    // neither read nor replaced by a new key.
    int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      // O_EXCL lets just one process create the file; a loser gets EEXIST and goes on to read the
      // winner's key.
      fd = ::open(key_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        randombytes_buf(key->data(), kKeyBytes);
        // Synced before the key is used: a blob sealed under a key that a crash then lost could
        // never be opened again.
        const bool written = write_exact(fd, key->data(), kKeyBytes) && ::fsync(fd) == 0;
        ::close(fd);
        // A partial file left behind would be refused by read_exact on later calls and would also
        // block creation, so it is removed.
        if (!written) {
          ::unlink(key_path_.c_str());
          return false;
        }
        key_ = std::move(key);
        return true;
      }
      // Another process created it first: use theirs.
      if (errno == EEXIST) fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return false;
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read next.
    struct stat info {};
    // A key that others can read protects nothing; refuse it rather than use it.
    const bool private_file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                              info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    const bool read = private_file && read_exact(fd, key->data(), kKeyBytes);
    ::close(fd);
    if (!read) return false;
    key_ = std::move(key);
    return true;
  }

  std::filesystem::path key_path_;
  std::mutex mutex_;
  // Null until load_key succeeds, then kept for the object's lifetime; guarded by mutex_.
  std::unique_ptr<SecretKey> key_;
};

}  // namespace

// Touches no file: the key is read or created on first use. The folder must exist by then, since
// opening the key file does not create it.
std::unique_ptr<CredentialProtection> make_linux_credential_protection(std::filesystem::path data_folder) {
  return std::make_unique<LinuxCredentialProtection>(std::move(data_folder));
}

}  // namespace tavolet::platform

/*
 * Checks how secrets are encrypted under a purpose label: which labels and sizes are accepted,
 * which error code each failure gives, and that a blob opens only with the same label, user and
 * bytes. The bounds are tested on a fake that counts its calls, and the round trips run on both
 * the fake and the Linux protection. The rest covers the Linux key file and the wiping of buffers
 * that held a secret.
 */
#include "settings/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "platform/fake/fake_credential_protection.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using testing::TempFolder;

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t fill = 0x41) {
  return std::vector<std::uint8_t>(size, fill);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CredentialPurposeTest, TrimsAndEncodesAsLittleEndianUtf16) {
  // Outer blanks and the newline go, and each remaining character becomes two bytes, low byte
  // first. The accented letter takes two bytes in UTF-8 but is the single unit 0x00e9 here.
  EXPECT_EQ(check_credential_purpose("  ab\u00e9 \n"), (std::vector<std::uint8_t>{'a', 0, 'b', 0, 0xe9, 0}));
  // A character outside the basic plane becomes a surrogate pair.
  EXPECT_EQ(check_credential_purpose("\U0001F600"), (std::vector<std::uint8_t>{0x3d, 0xd8, 0x00, 0xde}));
}

TEST(CredentialPurposeTest, LengthIsMeasuredInBytesAfterTrimming) {
  struct Case {
    std::string label;
    bool valid;
  };
  // The limit is 128 bytes of UTF-8. The Chinese character takes three, so 42 of them and "ab"
  // make 126 + 2 = 128, and 43 make 129. The ideographic space U+3000 is trimmed like a blank, and
  // text that isn't valid UTF-8 is refused.
  const Case cases[] = {
      {repeat("a", 128), true},
      {"\u3000 " + repeat("a", 128) + " \u3000", true},
      {repeat("a", 129), false},
      {repeat("\u4e2d", 42) + "ab", true},  // 128 bytes
      {repeat("\u4e2d", 43), false},        // 129 bytes
      {" \t\u3000", false},
      {"", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) {
    auto entropy = check_credential_purpose(c.label);
    EXPECT_EQ(entropy.has_value(), c.valid) << c.label;
    if (!entropy) {
      EXPECT_EQ(entropy.error().code(), "credential_purpose_invalid");
    }
  }
}

TEST(CredentialBoundsTest, SecretAndBlobSizesAreCheckedBeforeTheSystemIsAsked) {
  platform::fake::FakeCredentialProtection protection;
  // Both the label and the secret are invalid here, so the code shows which is checked first.
  EXPECT_EQ(protect_credential(protection, "  ", {}).error().code(), "credential_secret_invalid")
      << "the secret is judged before the label";
  EXPECT_EQ(protect_credential(protection, "token", bytes(16385)).error().code(),
            "credential_secret_invalid");
  EXPECT_EQ(unprotect_credential(protection, "token", {}).error().code(), "credential_decrypt_failed");
  // A blob may be as long as the largest secret, 16384 bytes, plus what the protection adds. This
  // is one byte more.
  const auto too_long = bytes(16384 + protection.blob_overhead() + 1);
  EXPECT_EQ(unprotect_credential(protection, "token", too_long).error().code(), "credential_decrypt_failed");
  // The refusals above came from the bounds alone, and the protection was not called.
  EXPECT_EQ(protection.protect_calls(), 0);
  EXPECT_EQ(protection.unprotect_calls(), 0);
  EXPECT_EQ(protect_credential(protection, "", bytes(1)).error().code(), "credential_purpose_invalid");
}

TEST(CredentialBoundsTest, FailureOfTheSystemIsTheEncryptCode) {
  platform::fake::FakeCredentialProtection protection;
  protection.fail_protect(true);
  EXPECT_EQ(protect_credential(protection, "token", bytes(3)).error().code(), "credential_encrypt_failed");
}

// The same rules hold for the fake and for the real Linux protection.
class CredentialRoundTripTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<platform::CredentialProtection> make(const std::filesystem::path& folder) {
    if (GetParam()) return platform::make_linux_credential_protection(folder);
    // Static, so each fake made gets another user number and two of them in one test can't open
    // each other's blobs. For the Linux protection the folder plays that part.
    static std::uint8_t next_user = 1;
    return std::make_unique<platform::fake::FakeCredentialProtection>(next_user++);
  }
  TempFolder folder;
  TempFolder other_user;
};

TEST_P(CredentialRoundTripTest, LargestSecretComesBackUnderTheSameLabel) {
  auto protection = make(folder.path());
  // The two ends of the accepted range: one byte and the full 16384.
  for (std::size_t size : {std::size_t{1}, std::size_t{16384}}) {
    const auto secret = bytes(size, 0x7e);
    auto blob = protect_credential(*protection, "account.session", secret);
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_NE(*blob, secret);
    // The label is padded with a tab and U+3000. Trimming has to make it equal to the one used for
    // encrypting.
    auto back = unprotect_credential(*protection, " \taccount.session\u3000", *blob);
    ASSERT_TRUE(back) << "size " << size << ": " << back.error().text();
    EXPECT_EQ(*back, secret);
  }
}

TEST_P(CredentialRoundTripTest, AnotherLabelUserOrByteFailsToOpen) {
  auto protection = make(folder.path());
  auto stranger = make(other_user.path());
  const auto secret = bytes(40, 0x33);
  auto blob = protect_credential(*protection, "voice.provider", secret);
  ASSERT_TRUE(blob);
  // Without this call the stranger might fail to open the blob just for having no key, which would
  // prove nothing about a wrong one.
  ASSERT_TRUE(protect_credential(*stranger, "voice.provider", secret))
      << "the other user gets a key of their own";

  EXPECT_EQ(unprotect_credential(*protection, "voice.providers", *blob).error().code(),
            "credential_decrypt_failed");
  EXPECT_EQ(unprotect_credential(*stranger, "voice.provider", *blob).error().code(),
            "credential_decrypt_failed");
  // Flips a single bit in the first, middle and last byte, so damage has to be noticed wherever it
  // lies in the blob.
  for (std::size_t at : {std::size_t{0}, blob->size() / 2, blob->size() - 1}) {
    auto damaged = *blob;
    damaged[at] ^= 0x01;
    EXPECT_EQ(unprotect_credential(*protection, "voice.provider", damaged).error().code(),
              "credential_decrypt_failed")
        << "byte " << at;
  }
}

// The parameter picks the backend in make(), and the lambda turns it into a readable end of the
// test name.
INSTANTIATE_TEST_SUITE_P(Backends, CredentialRoundTripTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Linux" : "Fake"; });

TEST(LinuxCredentialProtectionTest, KeyFileIsPrivateAndSurvivesANewInstance) {
  TempFolder folder;
  auto first = platform::make_linux_credential_protection(folder.path());
  auto blob = protect_credential(*first, "guest", bytes(8));
  ASSERT_TRUE(blob);
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "credential_protection.key").c_str(), &info), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // A new instance on the same folder has to read the key from the file, as nothing is shared with
  // the first one in memory.
  auto second = platform::make_linux_credential_protection(folder.path());
  EXPECT_EQ(unprotect_credential(*second, "guest", *blob), bytes(8));
}

TEST(LinuxCredentialProtectionTest, KeyReadableByOthersIsRefused) {
  TempFolder folder;
  // Creates the key file, so that there is something to loosen with chmod and then refuse.
  ASSERT_TRUE(
      protect_credential(*platform::make_linux_credential_protection(folder.path()), "guest", bytes(8)));
  ::chmod((folder.path() / "credential_protection.key").c_str(), 0644);
  auto later = platform::make_linux_credential_protection(folder.path());
  EXPECT_EQ(protect_credential(*later, "guest", bytes(8)).error().code(), "credential_encrypt_failed");
}

TEST(LinuxCredentialProtectionTest, NoKeyFileMeansNothingOpensAndNoneIsCreated) {
  TempFolder folder;
  TempFolder maker;
  // Made in another folder, so the blob is well formed and only the missing key can stop it from
  // opening.
  auto blob =
      protect_credential(*platform::make_linux_credential_protection(maker.path()), "guest", bytes(8));
  ASSERT_TRUE(blob);
  auto fresh = platform::make_linux_credential_protection(folder.path());
  EXPECT_EQ(unprotect_credential(*fresh, "guest", *blob).error().code(), "credential_decrypt_failed");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "credential_protection.key"));
}

// Keeps a copy of every block at the moment it is given back, so the test can see what was left in it.
template <class T>
struct RecordingAllocator {
  using value_type = T;
  // Containers keep their own copy of an allocator. Sharing the list lets the test's object see
  // the blocks released through those copies.
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> released =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  RecordingAllocator() = default;
  template <class U>
  RecordingAllocator(const RecordingAllocator<U>& other) : released(other.released) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // The bytes are copied before the block is freed, since reading them afterwards would be
  // undefined. n covers the whole capacity, not just the elements in use.
  void deallocate(T* p, std::size_t n) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(p);
    released->emplace_back(raw, raw + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const RecordingAllocator&) const = default;
};

TEST(WipeCredentialBufferTest, ZeroesTheSpareCapacityToo) {
  RecordingAllocator<std::uint8_t> allocator;
  std::vector<std::uint8_t, RecordingAllocator<std::uint8_t>> buffer(allocator);
  // Allocates the full 64 bytes at once. The assign fits into them and the resize doesn't shrink
  // the block, so only one block is ever released.
  buffer.reserve(64);
  buffer.assign(64, 0xab);
  buffer.resize(10);  // the other 54 bytes still hold the longer secret
  wipe_credential_buffer(std::move(buffer));
  ASSERT_EQ(allocator.released->size(), 1u);
  // All 64 bytes must be zero. Wiping only the ten elements still in use would leave 0xab in the
  // other 54.
  EXPECT_EQ(allocator.released->front(), std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace tavolet::settings

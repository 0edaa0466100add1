/*
 * Compares SHA-1 and SHA-256 results with known digests, first in one call, then through a
 * streaming hasher fed in pieces. The same table serves each test, and the last one relies on its
 * order: entry 0 is the empty message and entry 1 is "abc".
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolet::core {
namespace {

struct DigestVector {
  std::string message;
  std::string sha1;
  std::string sha256;
};

// The FIPS 180 examples: the empty message, "abc", the 448-bit message and one million "a".
const std::vector<DigestVector> kVectors = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(DigestTest, PublishedVectors) {
  for (const auto& v : kVectors) {
    // Cut to 16 characters so that a failure does not print a million letters.
    const auto label = v.message.substr(0, 16);
    EXPECT_EQ(hex_encode(sha1(v.message)), v.sha1) << label;
    EXPECT_EQ(hex_encode(sha256(v.message)), v.sha256) << label;
    EXPECT_EQ(sha256_hex(as_bytes(v.message)), v.sha256) << label;
  }
}

TEST(DigestTest, StreamingMatchesOneShotWhateverTheChunking) {
  for (const auto& v : kVectors) {
    // SHA-256 works on 64-byte blocks, so the sizes fall just below, on and just above a block,
    // plus one byte and many blocks at a time.
    for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u}) {
      // Saves time: the million-byte message runs with 64, 65 and 4096 only, while the short ones
      // take all five sizes.
      if (v.message.size() > 100000 && chunk < 64) continue;
      Sha256 hasher;
      for (std::size_t at = 0; at < v.message.size(); at += chunk)
        hasher.update(std::string_view(v.message).substr(at, chunk));
      EXPECT_EQ(hex_encode(hasher.finish()), v.sha256) << v.message.size() << " in chunks of " << chunk;
    }
  }
}

TEST(DigestTest, StreamingHasherStartsOverAfterFinishAndAfterAMove) {
  Sha256 hasher;
  hasher.update("ab");
  Sha256 moved = std::move(hasher);
  moved.update("c");
  // The "ab" fed before the move and the "c" fed after it must add up to "abc", so a move carries
  // the partly filled state.
  EXPECT_EQ(hex_encode(moved.finish()), kVectors[1].sha256);
  // finish also resets the hasher, so a second finish with nothing fed gives the digest of the
  // empty message.
  EXPECT_EQ(hex_encode(moved.finish()), kVectors[0].sha256);
  moved.update("abc");
  EXPECT_EQ(hex_encode(moved.finish()), kVectors[1].sha256);
}

}  // namespace
}  // namespace tavolet::core

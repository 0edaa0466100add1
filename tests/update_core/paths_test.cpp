/*
 * Checks the path and digest functions of the update core. A relative path goes through two
 * stages: a syntax check that needs no disk, then resolution under a root, which applies the
 * syntax check again and refuses links on the way. The digest tests hash files and then compare
 * size and digest with expected values. Failures are told apart by their error code, and success
 * reads as "ok".
 */
#include <gtest/gtest.h>

#include "update_core/fixture.h"
#include "update_core/lib.h"

namespace tavolet::update_core {
namespace {

using testing::TempDir;
using testing::write_file;

using testing::code_of;

TEST(RelativeUpdatePath, AcceptsAndRefusesBySyntax) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::string three_byte = "\xe4\xb8\xad";  // one CJK character, three UTF-8 bytes
  // 77 characters of three bytes make 231 bytes, one above the limit of 230, so the limit counts
  // bytes and not characters.
  std::string seventy_seven;
  for (int i = 0; i < 77; ++i) seventy_seven += three_byte;
  // Device names are matched without regard to case or extension, also below a folder, but only as
  // whole names: Nul.txt is refused while COM10, COM0 and console pass. The U+0085 literal is
  // split because \x85b would be read as one longer hex escape. The embedded NUL needs the
  // explicit length 3, or the string would end after the a.
  const std::vector<Case> cases = {
      {"a/b.txt", true},
      {".config/x", true},
      {"a..b", true},
      {"COM10/x", true},
      {"COM0", true},
      {"LPT", true},
      {"console", true},
      {"my folder/\xc3\xa9t\xc3\xa9.txt", true},
      {std::string(230, 'a'), true},
      {std::string(231, 'a'), false},
      {seventy_seven, false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"a.", false},
      {"a /b", false},
      {"a\\b", false},
      {"C:/x", false},
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\tb", false},
      {"a\xc2\x85"
       "b",
       false},  // U+0085
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"con", false},
      {"aux.txt", false},
      {"LPT9.log", false},
      {"dir/nul", false},
      {"Nul.txt", false},
      {"com1.tar.gz", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_update_relative_path(c.path)), c.valid ? "ok" : "update_path_invalid")
        << c.path;
  }
}

TEST(ResolveUpdatePath, JoinsMissingFoldersUnderRoot) {
  TempDir dir;
  auto resolved = resolve_update_path(dir.path(), "not/yet/there.txt");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, dir.path() / "not" / "yet" / "there.txt");
  EXPECT_EQ(resolve_update_path(dir.path(), "a/../b").error().code(), "update_path_invalid");
}

TEST(ResolveUpdatePath, RefusesLinksAnywhereOnTheWay) {
  TempDir dir;
  // The links made below point at existing targets, so the refusal can come only from their being
  // links.
  write_file(dir / "real/file.txt", "x");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked-dir");
  std::filesystem::create_symlink(dir / "real/file.txt", dir / "real/link.txt");
  std::filesystem::create_directory_symlink(dir / "real", dir / "root-link");
  struct Case {
    std::filesystem::path root;
    std::string relative;
  };
  const std::vector<Case> cases = {
      {dir.path(), "linked-dir/file.txt"},
      {dir.path(), "real/link.txt"},
      {dir / "root-link", "new.txt"},  // the root itself is a link, the file does not exist
  };
  for (const Case& c : cases) {
    auto resolved = resolve_update_path(c.root, c.relative);
    ASSERT_FALSE(resolved) << c.relative;
    EXPECT_EQ(resolved.error().code(), "update_reparse_point_forbidden") << c.relative;
  }
  // A file standing where a folder is expected is a missing entry, not an unreadable one.
  EXPECT_TRUE(resolve_update_path(dir.path(), "real/file.txt/below"));
}

TEST(ResolveUpdatePath, UnreadableComponentIsNotTreatedAsMissing) {
  TempDir dir;
  // A root component longer than the system's name limit cannot be examined at all.
  auto resolved = resolve_update_path(dir.path() / std::string(300, 'n'), "a.txt");
  ASSERT_FALSE(resolved);
  // Only a clear not-found may count as missing; taking this error for one would let a component
  // pass that could not be checked for links.
  EXPECT_EQ(resolved.error().code(), "update_path_unreadable");
}

TEST(FileDigest, HashesWholeFilesIncludingBufferMultiples) {
  TempDir dir;
  // Two full buffers end exactly on a read boundary, while the odd content leaves 7 bytes for its
  // last read. The empty string below covers a file with nothing to read.
  const std::string exact(2 * kDigestBufferBytes, 'q');
  const std::string odd(kDigestBufferBytes + 7, 'r');
  for (const std::string& content : {std::string(), exact, odd, std::string("abc")}) {
    write_file(dir / "f", content);
    auto digest = sha256_file_hex(dir / "f");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, testing::sha_of(content));
  }
  EXPECT_EQ(sha256_file_hex(dir / "missing").error().code(), "update_file_read_failed");
}

TEST(FileDigest, VerifiesSizeAndDigest) {
  TempDir dir;
  write_file(dir / "f.bin", "content");
  write_file(dir / "folder/inside", "x");
  const std::string good = testing::sha_of("content");
  // The expected digest must be lower-case hex, so the same digest in capitals is a mismatch. The
  // cast is needed because toupper is not defined for negative char values.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::string sha;
    std::string expected;
  };
  // "content" is 7 bytes long. A missing file or a folder in its place counts as a mismatch, not
  // as a read failure.
  const std::vector<Case> cases = {
      {"f.bin", 7, good, "ok"},
      {"f.bin", 8, good, "update_content_hash_mismatch"},
      {"f.bin", 7, testing::sha_of("other"), "update_content_hash_mismatch"},
      {"f.bin", 7, upper, "update_content_hash_mismatch"},
      {"missing", 7, good, "update_content_hash_mismatch"},
      {"folder", 7, good, "update_content_hash_mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(verify_file_digest(dir / c.name, c.bytes, c.sha)), c.expected)
        << c.name << " " << c.bytes;
  }
}

TEST(FileDigest, ReadFailureOfRightSizedFileIsReported) {
  TempDir dir;
  write_file(dir / "f.bin", "content");
  testing::StepFileOps ops;
  ops.unreadable_name = "f.bin";
  EXPECT_EQ(code_of(verify_file_digest(dir / "f.bin", 7, testing::sha_of("content"), ops)),
            "update_file_read_failed");
  // The size check comes first: a file of another size is refused without being read.
  EXPECT_EQ(code_of(verify_file_digest(dir / "f.bin", 6, testing::sha_of("content"), ops)),
            "update_content_hash_mismatch");
}

}  // namespace
}  // namespace tavolet::update_core

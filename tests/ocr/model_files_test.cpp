// The size-and-digest check of model files and the runtime library, the path rule, and the runtime library
// written out from the stored image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/encoding.h"
#include "ocr/local_ocr/models.h"
#include "ocr/local_ocr/runtime.h"
#include "ocr/ocr_fixture.h"

namespace tavolet::ocr {
namespace {

namespace fs = std::filesystem;

// The cases differ in what lies on disk, the path handed over, or the size and digest expected.
// Each one names the exact code it must give, so a refused path, an unreadable file and wrong
// content stay distinguishable to callers.
TEST(ModelFileCheck, AcceptsOnlyTheExactFileOnAPathWithoutLinks) {
  const std::string content(70000, 'x');  // more than one read piece
  const std::string digest = core::sha256_hex(content);
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;
    std::uint64_t size;
    std::string sha256;
    const char* code;  // "" for success
  };
  const auto plain = [&](const fs::path& root) {
    testing::write_file(root / "model.onnx", content);
    return root / "model.onnx";
  };
  // The same digest in other letters: its refusal shows that the comparison is made on the
  // lower-case hex text, not on the decoded bytes.
  std::string upper = digest;
  for (char& c : upper) c = char(std::toupper(c));
  const std::vector<Case> cases = {
      {"the right file", plain, content.size(), digest, ""},
      {"one changed byte",
       [&](const fs::path& root) {
         std::string changed = content;
         // Index 69999 is the last of the 70000 bytes. The length still matches, so only a digest
         // taken over the whole file can notice the change.
         changed[69999] = 'y';
         testing::write_file(root / "m", changed);
         return root / "m";
       },
       content.size(), digest, "local_ocr_hash_mismatch"},
      {"one byte shorter", plain, content.size() + 1, digest, "local_ocr_hash_mismatch"},
      {"an upper-case digest", plain, content.size(), upper, "local_ocr_hash_mismatch"},
      {"missing", [](const fs::path& root) { return root / "absent.onnx"; }, 1, digest,
       "local_ocr_cache_io_failed"},
      {"a directory",
       [](const fs::path& root) {
         fs::create_directory(root / "model.onnx");
         return root / "model.onnx";
       },
       0, digest, "local_ocr_cache_io_failed"},
      {"a relative path", [](const fs::path&) { return fs::path("model.onnx"); }, 1, digest,
       "local_ocr_cache_path_invalid"},
      {"below a symbolic link",
       [&](const fs::path& root) {
         // Size and digest are both right here, which leaves the link in the middle of the path as
         // the only ground for refusal.
         fs::create_directory(root / "real");
         testing::write_file(root / "real" / "model.onnx", content);
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link" / "model.onnx";
       },
       content.size(), digest, "local_ocr_cache_path_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, because several use the name model.onnx; the directory case
    // would otherwise meet a regular file of that name.
    testing::TempDir dir;
    const fs::path path = c.arrange(dir.path());
    auto file = verify_ocr_model_file(path, c.size, c.sha256);
    if (!*c.code) {
      ASSERT_TRUE(file.has_value()) << file.error().text();
      // Read without a seek: a handle left at the end after hashing would deliver nothing and
      // leave the four NULs in place.
      std::string first(4, '\0');
      (*file)->read(first.data(), 4);
      EXPECT_EQ(first, "xxxx");  // handed back at its start
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().code(), c.code);
    }
  }
}

// Only the temporary folder itself exists. The runtime tests below likewise start from a model
// folder that has not been created yet.
TEST(ModelFileCheck, LetsAPathWhoseLastPartsDoNotExistYetPass) {
  testing::TempDir dir;
  EXPECT_TRUE(validate_ocr_cache_path(dir.path() / "ocr-models" / "paddle" / "file").has_value());
}

// A model-set file names three plain, distinct files; a NUL in a name or a name given twice is refused.
TEST(ModelSetFile, RefusesNamesThatAreNoPlainDistinctFiles) {
  // Right in shape but belonging to no file. The accepted case passes although none of its models
  // exists, so reading a set judges the description alone.
  const std::string digest(64, 'a');
  const auto entry = [&](const std::string& name) {
    return nlohmann::json{
        {"file", name}, {"url", "https://models.test/" + name}, {"size", 10}, {"sha256", digest}};
  };
  // The explicit length keeps the bytes after the NUL; built from a plain C string, the name would
  // end at "rec".
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"det.onnx", "rec.onnx", "rec.yml"}, true},
      {{"det.onnx", std::string("rec\0.onnx", 10), "rec.yml"}, false},
      {{"det.onnx", "det.onnx", "rec.yml"}, false},
      {{"det.onnx", "sub/rec.onnx", "rec.yml"}, false},
      {{"det.onnx", "..", "rec.yml"}, false},
      {{"det.onnx", "", "rec.yml"}, false},
  };
  testing::TempDir dir;
  for (const auto& [names, accepted] : cases) {
    nlohmann::json set{{"files", nlohmann::json::array()}, {"dictionary_entries", 3}};
    for (const auto& name : names) set["files"].push_back(entry(name));
    testing::write_file(dir.path() / "set.json", set.dump());
    EXPECT_EQ(read_ocr_model_set_file(dir.path() / "set.json").has_value(), accepted) << set.dump();
  }
}

TEST(RuntimeLibrary, IsWrittenOutVerifiedAndReplacedWhenDamaged) {
  testing::TempDir dir;
  const fs::path model_folder = dir.path() / "ocr-models" / kOcrModelId;
  // The library goes into a sibling of the model folder: the caller passes the model folder and
  // the runtime's place is derived from it.
  const fs::path library = dir.path() / "ocr-models" / kRuntimeFolderName / kRuntimeLibraryName;
  {
    // The result holds the verified file open; the enclosing block ends its life before the
    // library is damaged below.
    auto prepared = prepare_runtime_library(model_folder);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    EXPECT_EQ(prepared->library, library);
  }
  EXPECT_EQ(fs::file_size(library), embedded_runtime_size());
  EXPECT_EQ(embedded_runtime_image().size(), embedded_runtime_size());

  {
    // Opening for both reading and writing does not truncate, so one byte is overwritten and the
    // size stays right.
    std::fstream f(library, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123456);
    f.put('\x01');
  }
  // Proves that the damage took effect. Had the stored byte already been 1, the file would still
  // verify and the next step would test nothing.
  ASSERT_FALSE(
      verify_ocr_model_file(library, embedded_runtime_size(), embedded_runtime_sha256()).has_value());
  ASSERT_TRUE(prepare_runtime_library(model_folder).has_value());
  EXPECT_TRUE(verify_ocr_model_file(library, embedded_runtime_size(), embedded_runtime_sha256()).has_value());
  for (const auto& entry : fs::directory_iterator(library.parent_path()))
    EXPECT_EQ(entry.path().filename(), kRuntimeLibraryName);  // no temporary file left behind
}

// What gets loaded is the open file that was verified: a file moved onto the library's name afterwards, or
// the name removed, changes nothing about it.
TEST(RuntimeLibrary, TheFileToLoadIsTheOneVerifiedEvenWhenItsNameIsSwappedAfterwards) {
  testing::TempDir dir;
  const fs::path model_folder = dir.path() / "ocr-models" / kOcrModelId;
  auto prepared = prepare_runtime_library(model_folder);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  // A path under /proc/self/fd leads to the open descriptor, not to a folder entry, so it works
  // only while the prepared result is alive.
  ASSERT_TRUE(prepared->load_path().starts_with("/proc/self/fd/")) << prepared->load_path();
  const fs::path swapped = prepared->library.parent_path() / "swapped";
  {
    std::ofstream out(swapped, std::ios::binary);
    out << "not the runtime";
  }
  // The rename puts other content under the library's name. The verified file loses its name but
  // lives on through the open descriptor.
  fs::rename(swapped, prepared->library);
  const auto digest_at_load_path = [&] {
    // Each open through this path starts a new read position at 0, so the second call hashes the
    // whole file again.
    std::ifstream in(prepared->load_path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    core::Sha256 hasher;
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return core::hex_encode(hasher.finish());
  };
  EXPECT_EQ(digest_at_load_path(), embedded_runtime_sha256());
  // This removes the swapped-in file, the only one still carrying the name.
  fs::remove(prepared->library);
  EXPECT_EQ(digest_at_load_path(), embedded_runtime_sha256());
}

// Pages of the range mapped into this process, from /proc/self/pagemap (bit 63: present).
std::size_t mapped_pages(std::span<const std::uint8_t> range) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(range.data()) / page;
  // The last byte's page, inclusive; the range must not be empty. With 4096-byte pages, 4 bytes
  // starting at 8190 end at 8193 and give pages 1 to 2, two entries.
  const auto last = (reinterpret_cast<std::uintptr_t>(range.data()) + range.size() - 1) / page;
  std::ifstream pagemap("/proc/self/pagemap", std::ios::binary);
  // The pagemap holds one 64-bit entry per virtual page, so the entry of page 2 starts at byte 16.
  pagemap.seekg(std::streamoff(first * sizeof(std::uint64_t)));
  std::vector<std::uint64_t> entries(last - first + 1);
  pagemap.read(reinterpret_cast<char*>(entries.data()),
               std::streamsize(entries.size() * sizeof(std::uint64_t)));
  // After a failed read the entries would remain zero and count as "nothing mapped", which would
  // let the caller's check pass for the wrong reason.
  EXPECT_TRUE(pagemap) << "pagemap unreadable";
  std::size_t mapped = 0;
  for (auto entry : entries) mapped += (entry >> 63) & 1;
  return mapped;
}

TEST(RuntimeLibrary, WritingItOutGivesTheStoredImagePagesBack) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "runtime";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_embedded_runtime(fd).has_value());
  ::close(fd);
  // Only the address and size of the image may be used from here on: reading its bytes would map
  // the pages again before they are counted.
  const auto image = embedded_runtime_image();
  EXPECT_EQ(fs::file_size(path), image.size());
  // Only the partial pages at either end may stay; the 35 MB between them must not.
  EXPECT_LE(mapped_pages(image), 2u);
}

TEST(RuntimeLibrary, RefusesARuntimeFolderReachedThroughALink) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  // The real folder exists, so the refusal comes from the link above it and not from a missing
  // parent.
  fs::create_directories(dir.path() / "real" / "ocr-models");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto prepared = prepare_runtime_library(dir.path() / "link" / "ocr-models" / kOcrModelId);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code(), "local_ocr_cache_path_invalid");
}

TEST(RuntimeLibrary, ChecksTheElfHeaderOfAnX8664Image) {
  const auto image = embedded_runtime_image();
  EXPECT_TRUE(is_x86_64_elf(image.first(64)));
  std::vector<std::uint8_t> header(image.begin(), image.begin() + 64);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Each case alters one header byte: the E of the magic, the class, the byte order, and the low
  // byte of the machine number, which is 62 for x86-64.
  const Case cases[] = {{"not ELF", 1, 'X'}, {"32-bit", 4, 1}, {"big-endian", 5, 2}, {"AArch64", 18, 183}};
  for (const auto& c : cases) {
    auto changed = header;
    changed[c.offset] = c.value;
    EXPECT_FALSE(is_x86_64_elf(changed)) << c.name;
  }
  // Ten bytes end before the machine field at offset 18; a short input must be refused without
  // reading past it.
  EXPECT_FALSE(is_x86_64_elf(std::span(header).first(10)));
}

}  // namespace
}  // namespace tavolet::ocr

#include "update_core/packages.h"

#include <zip.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tavolet::update_core {
namespace {

using core::fail;
using core::ok;

constexpr std::size_t kBlockBytes = 8192;
constexpr zip_uint32_t kUnixFileTypeMask = 0xF000;
constexpr zip_uint32_t kUnixSymlinkType = 0xA000;
constexpr zip_uint32_t kUnixOwnerExecute = 0100;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Closes the descriptor on every path out of a scope.
class FdGuard {
 public:
  FdGuard(core::FileOps& fs, int fd) : fs_(fs), fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  std::error_code release_and_close() {
    int fd = fd_;
    fd_ = -1;
    return fs_.close(fd);
  }

 private:
  core::FileOps& fs_;
  int fd_;
};

// A new file in place of whatever the path names. Writing through an existing name would also write every
// hard link to it, which may sit outside the folder; removing the name first leaves such a file untouched.
Result<int> create_output_file(const std::filesystem::path& path, core::FileOps& fs) {
  if (fs.lstat(path) && fs.remove(path)) return fail("update_staging_failed");
  return TRY_OR(fs.create_exclusive(path), "update_staging_failed");
}

Status append_part(core::FileOps& fs, const std::filesystem::path& part_path, int joined) {
  FdGuard part(fs, TRY_OR(fs.open_read(part_path), "update_file_read_failed"));
  std::vector<std::byte> block(kBlockBytes);
  for (;;) {
    const std::size_t n = TRY_OR(fs.read(part.get(), block), "update_staging_failed");
    if (n == 0) return ok();
    if (core::write_all(fs, joined, std::span<const std::byte>(block.data(), n)))
      return fail("update_staging_failed");
  }
}

Status join_parts(const Package& package, const std::filesystem::path& parts_folder,
                  const std::filesystem::path& joined_path, core::FileOps& fs) {
  FdGuard joined(fs, TRY(create_output_file(joined_path, fs)));
  for (const Part& part : package.parts) {
    std::filesystem::path part_path = TRY(resolve_update_path(parts_folder, part.name, fs));
    TRY(verify_file_digest(part_path, part.bytes, part.sha256, fs));
    TRY(append_part(fs, part_path, joined.get()));
  }
  if (fs.sync(joined.get()) || joined.release_and_close()) return fail("update_staging_failed");
  return ok();
}

// Streams the entry into the file, reading at most expected + 1 bytes; answers the byte count written.
Result<std::uint64_t> extract_entry(zip_file_t* entry, int out, std::uint64_t expected, core::FileOps& fs) {
  std::vector<std::byte> block(kBlockBytes);
  std::uint64_t written = 0;
  std::uint64_t limit = expected + 1;
  while (written < limit) {
    std::uint64_t want = std::min<std::uint64_t>(block.size(), limit - written);
    zip_int64_t n = zip_fread(entry, block.data(), want);
    if (n < 0) return fail("update_archive_invalid");
    if (n == 0) break;
    if (core::write_all(fs, out, std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)))) {
      return fail("update_staging_failed");
    }
    written += static_cast<std::uint64_t>(n);
  }
  return written;
}

// Fills the created file with the entry and checks it against its manifest entry; closes the file.
Status extract_to(zip_file_t* entry, int created, const std::filesystem::path& destination,
                  const FileEntry& expected, core::FileOps& fs) {
  std::uint64_t written = 0;
  {
    FdGuard out(fs, created);
    written = TRY(extract_entry(entry, out.get(), expected.bytes, fs));
  }
  if (written != expected.bytes) return fail("update_archive_contents_invalid");
  return verify_file_digest(destination, expected.bytes, expected.sha256, fs);
}

// Opens the joined archive with every central record checked against its local header (name, sizes,
// ZIP64 sizes, method, offsets): the reader extracts by the central names and sizes, and an archive whose
// two views disagree is refused rather than trusted on one of them.
Result<std::unique_ptr<zip_t, ArchiveCloser>> open_archive(const std::filesystem::path& path) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  // The check also refuses a name that occurs twice, but only once every record has passed it; such an
  // archive is read on so that the repeated entry is refused as repeated, as an archive's contents are.
  if (!archive && error == ZIP_ER_EXISTS) archive.reset(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) return fail("update_archive_invalid");
  return archive;
}

Status extract_archive(zip_t* archive, const Package& package, const std::vector<FileEntry>& layer_files,
                       const std::filesystem::path& content_folder, core::FileOps& fs) {
  std::unordered_map<std::string_view, const FileEntry*> by_path;
  for (const FileEntry& file : layer_files) by_path.emplace(file.path, &file);
  std::unordered_set<std::string_view> listed(package.files.begin(), package.files.end());
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != listed.size())
    return fail("update_archive_contents_invalid");

  std::unordered_set<std::string> seen;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return fail("update_archive_invalid");
    }
    if (((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      return fail("update_archive_invalid");
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return fail("update_archive_invalid");

    std::string name = st.name;
    TRY(validate_update_relative_path(name));
    auto file = by_path.find(name);
    if (file == by_path.end() || !listed.contains(name) || !seen.insert(name).second) {
      return fail("update_archive_contents_invalid");
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    const bool unix_entry = zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
                            opsys == ZIP_OPSYS_UNIX;
    if (unix_entry && ((attributes >> 16) & kUnixFileTypeMask) == kUnixSymlinkType) {
      return fail("update_archive_contents_invalid");
    }
    // A program stays runnable: an entry its owner may execute becomes 0755; every other file stays 0644.
    const bool executable = unix_entry && ((attributes >> 16) & kUnixOwnerExecute) != 0;
    const FileEntry& expected = *file->second;
    if (st.size != expected.bytes) return fail("update_archive_contents_invalid");

    std::filesystem::path destination = TRY(resolve_update_path(content_folder, name, fs));
    if (fs.create_directories(destination.parent_path())) return fail("update_staging_failed");
    const int created = TRY(create_output_file(destination, fs));
    if (executable && fs.make_executable(created)) {
      (void)fs.close(created);
      (void)fs.remove(destination);  // the entry has failed already
      return fail("update_staging_failed");
    }
    if (auto extracted = extract_to(entry.get(), created, destination, expected, fs); !extracted) {
      // No half-written or unverified file is left behind under a listed name.
      (void)fs.remove(destination);  // the entry has failed already
      return extracted;
    }
  }
  return ok();
}

}  // namespace

Status stage_package(const Package& package, const std::vector<FileEntry>& layer_files,
                     const std::filesystem::path& parts_folder, const std::filesystem::path& content_folder,
                     core::FileOps& fs) {
  std::filesystem::path joined_path = TRY(resolve_update_path(parts_folder, kJoinedArchiveName, fs));
  TRY(join_parts(package, parts_folder, joined_path, fs));

  // Reopening checks that the joined file can be read at all before the ZIP reader takes it.
  fs.close(TRY_OR(fs.open_read(joined_path), "update_staging_failed"));
  auto archive = TRY(open_archive(joined_path));
  TRY(extract_archive(archive.get(), package, layer_files, content_folder, fs));
  archive.reset();

  if (fs.remove(joined_path)) return fail("update_staging_failed");
  return ok();
}

}  // namespace tavolet::update_core

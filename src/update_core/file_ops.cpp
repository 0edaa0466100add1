/*
 * Implements the FileOps interface with POSIX calls and turns their errno results into error
 * codes. Open, read and write start again after an interruption, so callers do not see EINTR from
 * them. Reads and writes may still be partial, which write_all handles for writing. The one shared
 * instance keeps no state; descriptors belong to the caller until closed.
 */
#include "update_core/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/durable_write.h"

namespace tavolet::update_core {
namespace {

// Must run right after the failed call, before another one can change errno. The generic category
// lets callers compare with std::errc.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

FileMeta meta_of(const struct stat& st) {
  FileMeta meta;
  meta.is_regular = S_ISREG(st.st_mode);
  meta.is_directory = S_ISDIR(st.st_mode);
  meta.is_symlink = S_ISLNK(st.st_mode);
  meta.owner_executable = (st.st_mode & S_IXUSR) != 0;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  return meta;
}

// The mode matters just when O_CREAT is given, and the umask can reduce it. O_CLOEXEC keeps the
// descriptor from programs started later.
IoResult<int> open_fd(const std::filesystem::path& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

// Unlike the mode given to open, fchmod ignores the umask, so the result is exactly 0755.
std::error_code FileOps::make_executable(int fd) {
  return ::fchmod(fd, 0755) == 0 ? std::error_code{} : std::error_code(errno, std::generic_category());
}

namespace {

class RealFileOps final : public FileOps {
 public:
  IoResult<FileMeta> lstat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return meta_of(st);
  }
  IoResult<FileMeta> stat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return meta_of(st);
  }
  IoResult<int> open_read(const std::filesystem::path& path) override { return open_fd(path, O_RDONLY); }
  IoResult<int> create_exclusive(const std::filesystem::path& path) override {
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  }
  IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }
  IoResult<std::size_t> write(int fd, std::span<const std::byte> data) override {
    for (;;) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }
  std::error_code sync(int fd) override { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); }
  // Not retried after an interruption: Linux has released the descriptor by then, and a second
  // close could hit one opened since.
  std::error_code close(int fd) override { return ::close(fd) == 0 ? std::error_code{} : last_error(); }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
  }
  std::error_code remove_file(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
  }
  // Directories that already exist are no error.
  std::error_code create_directories(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec;
  }
  // Does not flush the copy; a caller that needs it on disk must sync it.
  std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec;
  }
  core::Status write_state_file(const std::filesystem::path& target,
                                const nlohmann::ordered_json& value) override {
    return core::write_json_state_file(target, value);
  }
};

}  // namespace

// Built on first use, so it also works during the initialisation of other static objects.
FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

// Continues after partial writes: if 5000 of 8192 bytes are accepted, the next call gets the
// remaining 3192. Without the zero test, a write that accepts nothing would loop forever.
std::error_code write_all(FileOps& fs, int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto written = fs.write(fd, data);
    if (!written) return written.error();
    if (*written == 0) return std::make_error_code(std::errc::io_error);
    data = data.subspan(*written);
  }
  return {};
}

}  // namespace tavolet::update_core

/*
 * Carries out file operations through system calls, and offers a second set that injects faults
 * before handing calls to the first. Failures come back as error codes taken from errno. write_all
 * turns single write calls into a complete write, over either set. The private folder and file
 * helpers do not go through FileOps: they open the path without following a link and then change
 * the mode through the descriptor, so the object inspected is the one changed. The faulty set
 * keeps its plan and counters under one mutex, which it releases before each real operation.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/durable_write.h"

namespace tavolet::core {
namespace {

// Call it right after the failing call, before another one can overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// is_symlink can only come out true for data from lstat, since stat reports what the link leads
// to.
FileMeta meta_of(const struct stat& st) {
  FileMeta meta;
  meta.is_regular = S_ISREG(st.st_mode);
  meta.is_directory = S_ISDIR(st.st_mode);
  meta.is_symlink = S_ISLNK(st.st_mode);
  meta.owner_executable = (st.st_mode & S_IXUSR) != 0;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  return meta;
}

// The mode counts only when the flags include O_CREAT; open_read passes none. O_CLOEXEC keeps the
// descriptor out of programs started later.
IoResult<int> open_retrying(const std::filesystem::path& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

class RealFileOps final : public FileOps {
 public:
  std::expected<int, std::error_code> create_new(const std::filesystem::path& path) override {
    // O_EXCL makes the check for the name and the creation one step. The umask trims 0666, so 022
    // gives 0644.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }

  std::expected<int, std::error_code> open_truncate(const std::filesystem::path& path) override {
    // 0600 applies only to a file created here; one that already exists is emptied but keeps its
    // mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }

  std::expected<std::size_t, std::error_code> write_some(int fd, std::span<const std::byte> bytes) override {
    // An interrupted call is reported rather than retried, unlike in read below; write_all does
    // the retrying.
    const ::ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(written);
  }

  std::error_code sync(int fd) override { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); }

  std::error_code close(int fd) override { return ::close(fd) == 0 ? std::error_code{} : last_error(); }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
  }

  std::error_code remove(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
  }

  std::error_code sync_directory(const std::filesystem::path& folder) override {
    // fsync needs a descriptor, so the folder is opened for reading; O_DIRECTORY makes anything
    // else fail.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code result = ::fsync(fd) == 0 ? std::error_code{} : last_error();
    ::close(fd);
    return result;
  }

  std::error_code create_directories(const std::filesystem::path& folder) override {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return error;
  }

  bool exists(const std::filesystem::path& path) override {
    struct ::stat info {};
    // A link whose target is gone counts as absent, and so does a path that cannot be looked up
    // for another reason.
    return ::stat(path.c_str(), &info) == 0;
  }

  std::error_code copy_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return error;
  }

  IoResult<FileMeta> lstat(const std::filesystem::path& path) override {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return meta_of(st);
  }

  IoResult<FileMeta> stat(const std::filesystem::path& path) override {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return meta_of(st);
  }

  IoResult<int> open_read(const std::filesystem::path& path) override {
    return open_retrying(path, O_RDONLY);
  }

  IoResult<int> create_exclusive(const std::filesystem::path& path) override {
    return open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  }

  IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) override {
    for (;;) {
      const ::ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }
};

}  // namespace

std::error_code FileOps::make_executable(int fd) {
  return ::fchmod(fd, 0755) == 0 ? std::error_code{} : last_error();
}

Status FileOps::write_state_file(const std::filesystem::path& target, const nlohmann::ordered_json& value) {
  return write_json_state_file(target, value, *this);
}

// Goes on from where the last call stopped: 10 bytes with 4 accepted per call go out as 4, 4 and
// 2. Empty input succeeds without a call.
std::error_code write_all(FileOps& ops, int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto written = ops.write_some(fd, bytes);
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return written.error();
    }
    // Zero bytes accepted would leave the span unchanged and the loop endless, so it becomes an
    // I/O error.
    if (*written == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(*written);
  }
  return {};
}

namespace {

// Group and other access off, the owner's kept.
std::error_code restrict_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if ((st.st_mode & 077) == 0) return {};
  // Masking with 0700 keeps just the owner's bits: 0755 becomes 0700 and 0644 becomes 0600.
  return ::fchmod(fd, st.st_mode & 0700) == 0 ? std::error_code{} : last_error();
}

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // A bare relative name has no parent to create, and error then stays clear.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return error;
  // EEXIST does not say what is there; the open below accepts only a real folder, refusing a file
  // or a link.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  error = restrict_to_owner(fd);
  ::close(fd);
  return error;
}

std::error_code make_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. Reading access is
  // enough, as fstat and fchmod need no write access. What turns out not to be a regular file
  // keeps its mode and gives no error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  struct stat st {};
  std::error_code error;
  if (::fstat(fd, &st) != 0)
    error = last_error();
  else if (S_ISREG(st.st_mode))
    error = restrict_to_owner(fd);
  ::close(fd);
  return error;
}

FileOps& real_file_ops() {
  // Built on first use and shared by all callers; it has no fields, so it needs no lock of its
  // own.
  static RealFileOps ops;
  return ops;
}

void FaultyFileOps::fail(Step step, std::errc error, int times) {
  std::lock_guard guard(mutex_);
  // Replaces an earlier plan for the same step; times 0 turns the fault off.
  failures_[step] = Failure{error, times};
}

void FaultyFileOps::limit_writes_to(std::size_t bytes) {
  std::lock_guard guard(mutex_);
  write_limit_ = bytes;
}

void FaultyFileOps::interrupt_writes(int times) {
  std::lock_guard guard(mutex_);
  // Both are set so that the very next write is already interrupted; write_some refills the second
  // from the first.
  interrupts_per_write_ = times;
  interrupts_left_ = times;
}

void FaultyFileOps::accept_no_bytes() {
  std::lock_guard guard(mutex_);
  accept_no_bytes_ = true;
}

int FaultyFileOps::calls(Step step) const {
  std::lock_guard guard(mutex_);
  const auto found = calls_.find(step);
  return found == calls_.end() ? 0 : found->second;
}

// Counts first, so injected failures show in calls() too. A plan of 2 fails twice and then rests
// at 0, while a negative count is never lowered and so never runs out.
std::error_code FaultyFileOps::take(Step step) {
  std::lock_guard guard(mutex_);
  ++calls_[step];
  const auto found = failures_.find(step);
  if (found == failures_.end() || found->second.remaining == 0) return {};
  if (found->second.remaining > 0) --found->second.remaining;
  return std::make_error_code(found->second.error);
}

std::expected<int, std::error_code> FaultyFileOps::create_new(const std::filesystem::path& path) {
  if (auto error = take(Step::create_new)) return std::unexpected(error);
  return real_file_ops().create_new(path);
}

std::expected<int, std::error_code> FaultyFileOps::open_truncate(const std::filesystem::path& path) {
  if (auto error = take(Step::open_truncate)) return std::unexpected(error);
  return real_file_ops().open_truncate(path);
}

std::expected<std::size_t, std::error_code> FaultyFileOps::write_some(int fd,
                                                                      std::span<const std::byte> bytes) {
  // take locks mutex_ itself, so it must finish before the block below locks it again; std::mutex
  // is not recursive.
  if (auto error = take(Step::write_some)) return std::unexpected(error);
  {
    std::lock_guard guard(mutex_);
    if (accept_no_bytes_) return 0;
    if (interrupts_left_ > 0) {
      --interrupts_left_;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    // Reached once the interruptions are used up: with 2 set, two calls answer interrupted, the
    // third writes, and the next write starts again at 2.
    interrupts_left_ = interrupts_per_write_;
    // A limit of 0 means no limit.
    if (write_limit_ > 0) bytes = bytes.first(std::min(bytes.size(), write_limit_));
  }
  return real_file_ops().write_some(fd, bytes);
}

std::error_code FaultyFileOps::sync(int fd) {
  if (auto error = take(Step::sync)) return error;
  return real_file_ops().sync(fd);
}

std::error_code FaultyFileOps::close(int fd) {
  // The descriptor is closed even when the close is reported as failed, as the system does.
  const auto error = take(Step::close);
  const auto real = real_file_ops().close(fd);
  return error ? error : real;
}

std::error_code FaultyFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto error = take(Step::rename)) return error;
  return real_file_ops().rename(from, to);
}

std::error_code FaultyFileOps::remove(const std::filesystem::path& path) {
  if (auto error = take(Step::remove)) return error;
  return real_file_ops().remove(path);
}

std::error_code FaultyFileOps::sync_directory(const std::filesystem::path& folder) {
  if (auto error = take(Step::sync_directory)) return error;
  return real_file_ops().sync_directory(folder);
}

std::error_code FaultyFileOps::create_directories(const std::filesystem::path& folder) {
  if (auto error = take(Step::create_directories)) return error;
  return real_file_ops().create_directories(folder);
}

// Has no Step, so it is neither counted nor made to fail.
bool FaultyFileOps::exists(const std::filesystem::path& path) {
  return real_file_ops().exists(path);
}

std::error_code FaultyFileOps::copy_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (auto error = take(Step::copy_replace)) return error;
  return real_file_ops().copy_replace(from, to);
}

Status FaultyFileOps::write_state_file(const std::filesystem::path& target,
                                       const nlohmann::ordered_json& value) {
  // The qualified call skips the version in PassThroughFileOps, which would hand the write to the
  // inner operations and past the injected faults.
  return FileOps::write_state_file(target, value);
}

}  // namespace tavolet::core

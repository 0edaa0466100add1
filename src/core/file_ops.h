// The file operations behind the durable writers, as a seam: the real one calls the system, and the
// fault-injecting one lets a test fail any chosen step (tests run as root, so permissions cannot make a
// write fail).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

namespace tavolet::core {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates a new file for reading and writing; fails with file_exists when the name is taken.
  virtual std::expected<int, std::error_code> create_new(const std::filesystem::path& path) = 0;
  // Opens a file for writing, creating it or truncating what is there.
  virtual std::expected<int, std::error_code> open_truncate(const std::filesystem::path& path) = 0;
  // One write call: may accept fewer bytes than given, or fail with interrupted (the caller retries).
  virtual std::expected<std::size_t, std::error_code> write_some(int fd,
                                                                 std::span<const std::byte> bytes) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual std::error_code sync(int fd) = 0;
  virtual std::error_code close(int fd) = 0;
  // Replaces `to` when it exists.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // Makes a rename inside the folder durable.
  virtual std::error_code sync_directory(const std::filesystem::path& folder) = 0;
  virtual std::error_code create_directories(const std::filesystem::path& folder) = 0;
  // True when the file's metadata can be read (following links).
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Copies `from` to `to`, replacing an older `to`.
  virtual std::error_code copy_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) = 0;
};

// The process's real file operations. Files they create for writing whole (open_truncate: the program's own
// state files) are the user's alone (0600); create_new follows the umask, for files the user saves where
// they chose.
FileOps& real_file_ops();

// The program keeps what it stores for the user alone, whatever the umask: its folders 0700, its stores,
// logs and state files 0600. Folders above the last one (the user's own data folders) are made as usual
// when missing and never changed.
//
// Creates the folder with its parents, and takes group and other access away from the folder itself when
// it already had any (a folder left by an older version). A link in its place is refused.
std::error_code make_private_folder(const std::filesystem::path& folder);
// Creates the file empty (0600) when missing, or takes group and other access away from it. A link in its
// place is left alone.
std::error_code make_private_file(const std::filesystem::path& path);

// Passes every call to the real operations, except those a test told to fail.
class FaultyFileOps final : public FileOps {
 public:
  enum class Step {
    create_new,
    open_truncate,
    write_some,
    sync,
    close,
    rename,
    remove,
    sync_directory,
    create_directories,
    copy_replace,
  };

  // The next `times` calls of `step` fail with `error` (times < 0: every call).
  void fail(Step step, std::errc error = std::errc::io_error, int times = -1);
  // Writes accept at most this many bytes per call (a short write every time).
  void limit_writes_to(std::size_t bytes);
  // Before each real write, this many calls answer interrupted.
  void interrupt_writes(int times);
  // Writes accept nothing (answer 0 bytes) from now on.
  void accept_no_bytes();
  // How often the step was asked for, failed or not.
  int calls(Step step) const;

  std::expected<int, std::error_code> create_new(const std::filesystem::path& path) override;
  std::expected<int, std::error_code> open_truncate(const std::filesystem::path& path) override;
  std::expected<std::size_t, std::error_code> write_some(int fd, std::span<const std::byte> bytes) override;
  std::error_code sync(int fd) override;
  std::error_code close(int fd) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code remove(const std::filesystem::path& path) override;
  std::error_code sync_directory(const std::filesystem::path& folder) override;
  std::error_code create_directories(const std::filesystem::path& folder) override;
  bool exists(const std::filesystem::path& path) override;
  std::error_code copy_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;

 private:
  struct Failure {
    std::errc error;
    int remaining;
  };
  // Counts the call and answers the injected error, if any.
  std::error_code take(Step step);

  mutable std::mutex mutex_;
  std::map<Step, Failure> failures_;
  std::map<Step, int> calls_;
  std::size_t write_limit_ = 0;
  int interrupts_per_write_ = 0;
  int interrupts_left_ = 0;
  bool accept_no_bytes_ = false;
};

}  // namespace tavolet::core

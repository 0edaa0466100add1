// The file operations behind the durable writers and the update engine, as one seam: the real one calls the
// system, and tests put their own in its place to fail or stop at any chosen step (tests run as root, so
// permissions cannot make an operation fail, and Linux lets a rename replace an open file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tavolet::core {

template <class T>
using IoResult = std::expected<T, std::error_code>;

struct FileMeta {
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  // Its owner may execute it (a program must stay runnable through staging, replacement and rollback).
  bool owner_executable = false;
  std::uint64_t size = 0;
};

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

  // What the update engine reads and stages files with.
  // Metadata of the entry itself (a link is reported as a link).
  virtual IoResult<FileMeta> lstat(const std::filesystem::path& path) = 0;
  // Metadata of what the path leads to (links followed).
  virtual IoResult<FileMeta> stat(const std::filesystem::path& path) = 0;
  virtual IoResult<int> open_read(const std::filesystem::path& path) = 0;
  // Creates a file for writing; fails when anything exists at the path, a link included: what is written
  // never lands in a file that another name also reaches.
  virtual IoResult<int> create_exclusive(const std::filesystem::path& path) = 0;
  // Interrupted calls are retried inside; 0 means the end of the file.
  virtual IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) = 0;
  // Gives the open file the mode 0755, for a program the package marks as one (owner may execute).
  virtual std::error_code make_executable(int fd);
  // The durable state-file write (write_json_state_file), through these same operations so that a step
  // made to fail fails it too. A wrapper that counts or stops at whole writes hands it on instead.
  virtual Status write_state_file(const std::filesystem::path& target, const nlohmann::ordered_json& value);
};

// Writes all of the bytes: retries interrupted calls and short writes, fails on a write that accepts none.
std::error_code write_all(FileOps& ops, int fd, std::span<const std::byte> bytes);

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

// Hands every call to other operations (the real ones unless told): what a fake that changes a few steps
// derives from, so that it names only those.
class PassThroughFileOps : public FileOps {
 public:
  explicit PassThroughFileOps(FileOps& inner = real_file_ops()) : inner_(inner) {}
  // Not copied: a wrapper made from a fake derived from this one would copy that fake's inner operations
  // instead of wrapping the fake.
  PassThroughFileOps(const PassThroughFileOps&) = delete;
  PassThroughFileOps& operator=(const PassThroughFileOps&) = delete;

  IoResult<int> create_new(const std::filesystem::path& path) override { return inner_.create_new(path); }
  IoResult<int> open_truncate(const std::filesystem::path& path) override {
    return inner_.open_truncate(path);
  }
  IoResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    return inner_.write_some(fd, bytes);
  }
  std::error_code sync(int fd) override { return inner_.sync(fd); }
  std::error_code close(int fd) override { return inner_.close(fd); }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  std::error_code remove(const std::filesystem::path& path) override { return inner_.remove(path); }
  std::error_code sync_directory(const std::filesystem::path& folder) override {
    return inner_.sync_directory(folder);
  }
  std::error_code create_directories(const std::filesystem::path& folder) override {
    return inner_.create_directories(folder);
  }
  bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  std::error_code copy_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.copy_replace(from, to);
  }
  IoResult<FileMeta> lstat(const std::filesystem::path& path) override { return inner_.lstat(path); }
  IoResult<FileMeta> stat(const std::filesystem::path& path) override { return inner_.stat(path); }
  IoResult<int> open_read(const std::filesystem::path& path) override { return inner_.open_read(path); }
  IoResult<int> create_exclusive(const std::filesystem::path& path) override {
    return inner_.create_exclusive(path);
  }
  IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) override { return inner_.read(fd, buffer); }
  std::error_code make_executable(int fd) override { return inner_.make_executable(fd); }
  // Handed on whole: the inner operations make each of its steps.
  Status write_state_file(const std::filesystem::path& target, const nlohmann::ordered_json& value) override {
    return inner_.write_state_file(target, value);
  }

 private:
  FileOps& inner_;
};

// Passes every call to the real operations, except those a test told to fail.
class FaultyFileOps final : public PassThroughFileOps {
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
  // Through this object's own steps, so that the faults told reach a state file's write too.
  Status write_state_file(const std::filesystem::path& target, const nlohmann::ordered_json& value) override;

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

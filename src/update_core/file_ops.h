// The file operations the update engine performs, behind one interface, so that tests can make any single
// operation fail or stop the process at it. CI runs as root (permissions cannot make an operation fail) and
// Linux lets a rename replace an open file, so such failures can only be injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tavolet::update_core {

struct FileMeta {
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  // Its owner may execute it (a program must stay runnable through staging, replacement and rollback).
  bool owner_executable = false;
  std::uint64_t size = 0;
};

template <class T>
using IoResult = std::expected<T, std::error_code>;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Metadata of the entry itself (a link is reported as a link).
  virtual IoResult<FileMeta> lstat(const std::filesystem::path& path) = 0;
  // Metadata of what the path leads to (links followed).
  virtual IoResult<FileMeta> stat(const std::filesystem::path& path) = 0;

  virtual IoResult<int> open_read(const std::filesystem::path& path) = 0;
  // Fails when anything exists at the path, a link included: what is written never lands in a file that
  // another name also reaches.
  virtual IoResult<int> create_exclusive(const std::filesystem::path& path) = 0;
  // Interrupted calls are retried inside; 0 from read means the end of the file.
  virtual IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) = 0;
  virtual IoResult<std::size_t> write(int fd, std::span<const std::byte> data) = 0;
  virtual std::error_code sync(int fd) = 0;
  virtual std::error_code close(int fd) = 0;

  // Replaces an existing destination.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  virtual std::error_code create_directories(const std::filesystem::path& path) = 0;
  // Copies the contents, replacing an existing destination file.
  virtual std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

  // Gives the open file the mode 0755, for a program the package marks as one (owner may execute).
  virtual std::error_code make_executable(int fd);

  // The durable state-file write of the core library.
  virtual core::Status write_state_file(const std::filesystem::path& target,
                                        const nlohmann::ordered_json& value) = 0;
};

// The real file system.
FileOps& real_file_ops();

// Writes all of data, failing on a write that accepts no byte.
std::error_code write_all(FileOps& fs, int fd, std::span<const std::byte> data);

}  // namespace tavolet::update_core

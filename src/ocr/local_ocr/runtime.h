// The ONNX Runtime library the program carries: written out into the runtime folder beside the model
// folder, checked by size, SHA-256 and its ELF header, and loaded once per process by absolute path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ocr/paddle/lib.h"

namespace tavolet::ocr {

inline constexpr const char* kRuntimeFolderName = "runtime-1.24.2";
inline constexpr const char* kRuntimeLibraryName = "libonnxruntime.so.1";

// The library image stored in the program, with its pinned size and digest.
std::span<const std::uint8_t> embedded_runtime_image();
std::uint64_t embedded_runtime_size();
const char* embedded_runtime_sha256();

// The runtime library in the runtime folder beside the model folder, written out again when missing or
// different from the stored image, verified, and with every folder from it up to the root held open (and
// refused when one is a symbolic link) until this value is dropped. The library is opened once and that
// open file is what was verified and what gets loaded (through load_path()), so a file swapped in at the
// library's name after the check is never the one loaded.
class PreparedRuntime {
 public:
  PreparedRuntime() = default;
  PreparedRuntime(PreparedRuntime&& other) noexcept;
  PreparedRuntime& operator=(PreparedRuntime&&) = delete;
  ~PreparedRuntime();
  // "/proc/self/fd/N" of the verified open file.
  std::string load_path() const;
  // Hands the open file over (to the process's runtime cell, which keeps it for good).
  int release_library_fd() { return std::exchange(library_fd, -1); }
  std::filesystem::path library;
  int library_fd = -1;
  std::vector<int> pinned_folders;
};
core::Result<PreparedRuntime> prepare_runtime_library(const std::filesystem::path& model_folder);

// Loads the runtime for the model folder once per process and answers it; later calls answer the same
// runtime without touching the disk.
core::Result<OcrRuntime> load_onnx_runtime(const std::filesystem::path& model_folder);

// Writes the stored image to an open file descriptor and flushes it to the disk.
core::Status write_embedded_runtime(int fd);

// A 64-bit little-endian x86-64 ELF image, judged by its first bytes.
bool is_x86_64_elf(std::span<const std::uint8_t> header);

}  // namespace tavolet::ocr

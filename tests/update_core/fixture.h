// Helpers of the update engine's tests: a fresh folder per test, files, minisign keys made at test time,
// small manifests, and a file-system seam that fails or stops at a chosen mutating step.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/durable_write.h"
#include "core/encoding.h"
#include "core/file_ops.h"
#include "support/minisign_key.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"

namespace tavolet::update_core::testing {

namespace fs = std::filesystem;

// "ok" for a success, else the error's code.
template <class R>
std::string code_of(const R& result) {
  return result ? "ok" : result.error().code();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavolet-update-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string sha_of(std::string_view content) {
  return core::sha256_hex(content);
}

inline FileEntry entry_for(const std::string& path, std::string_view content) {
  return {path, content.size(), sha_of(content)};
}

// Every regular file under root, by relative path, with its content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file())
      files[fs::relative(item.path(), root).generic_string()] = read_file(item.path());
  }
  return files;
}

using test_support::MinisignKey;

inline Part part_for(const std::string& name, std::string_view content) {
  return {name, "https://updates.example/" + name, content.size(), sha_of(content)};
}

// A layer listing the files, with a full package of one part that names them all.
inline Layer layer_of(const std::string& id, const std::vector<FileEntry>& files,
                      const std::string& part_name) {
  Layer layer;
  layer.id = id;
  layer.files = files;
  for (const FileEntry& file : files) layer.full.files.push_back(file.path);
  layer.full.parts.push_back({part_name, "https://updates.example/" + part_name, 1, std::string(64, 'a')});
  return layer;
}

inline Manifest manifest_of(const std::string& version, std::vector<Layer> layers) {
  return {1, std::string(kManifestLayout), version, "notes", std::move(layers)};
}

inline Manifest app_manifest(const std::string& version, const std::map<std::string, std::string>& files) {
  std::vector<FileEntry> entries;
  for (const auto& [path, content] : files) entries.push_back(entry_for(path, content));
  return manifest_of(version, {layer_of("app", entries, "app-" + version + ".zip.001")});
}

// Passes every call to the real file system and counts the calls that change the disk. At the chosen
// step it either fails the call (an I/O error) or runs `at_step` first (a test stops the process there).
// The journal writes of the core library go through the same counter.
class StepFileOps final : public core::PassThroughFileOps {
 public:
  std::optional<int> fail_at;
  std::function<void(int)> at_step;
  // Read failures: every read of a path with this file name fails.
  std::optional<std::string> unreadable_name;

  int steps() const { return steps_; }

  core::IoResult<int> open_read(const fs::path& path) override {
    auto fd = PassThroughFileOps::open_read(path);
    if (fd && unreadable_name && path.filename() == *unreadable_name) unreadable_.insert(*fd);
    return fd;
  }
  core::IoResult<int> create_exclusive(const fs::path& path) override {
    if (auto ec = step()) return std::unexpected(ec);
    return PassThroughFileOps::create_exclusive(path);
  }
  core::IoResult<std::size_t> read(int fd, std::span<std::byte> buffer) override {
    if (unreadable_.contains(fd)) return std::unexpected(std::make_error_code(std::errc::io_error));
    return PassThroughFileOps::read(fd, buffer);
  }
  core::IoResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    if (auto ec = step()) return std::unexpected(ec);
    return PassThroughFileOps::write_some(fd, bytes);
  }
  std::error_code sync(int fd) override {
    return step_then([&] { return PassThroughFileOps::sync(fd); });
  }
  std::error_code close(int fd) override {
    unreadable_.erase(fd);
    return PassThroughFileOps::close(fd);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    return step_then([&] { return PassThroughFileOps::rename(from, to); });
  }
  std::error_code remove(const fs::path& path) override {
    return step_then([&] { return PassThroughFileOps::remove(path); });
  }
  std::error_code create_directories(const fs::path& path) override {
    return step_then([&] { return PassThroughFileOps::create_directories(path); });
  }
  std::error_code copy_replace(const fs::path& from, const fs::path& to) override {
    return step_then([&] { return PassThroughFileOps::copy_replace(from, to); });
  }
  // The step at which each state-file write began.
  std::vector<int> state_write_starts;

  // The core library's durable write, counted step by step.
  core::Status write_state_file(const fs::path& target, const nlohmann::ordered_json& value) override {
    state_write_starts.push_back(steps_);
    return core::write_json_state_file(target, value, *this);
  }
  core::IoResult<int> create_new(const fs::path& path) override {
    if (auto ec = step()) return std::unexpected(ec);
    return PassThroughFileOps::create_new(path);
  }
  core::IoResult<int> open_truncate(const fs::path& path) override {
    if (auto ec = step()) return std::unexpected(ec);
    return PassThroughFileOps::open_truncate(path);
  }
  std::error_code sync_directory(const fs::path& folder) override {
    return step_then([&] { return PassThroughFileOps::sync_directory(folder); });
  }

 private:
  std::error_code step() {
    int index = steps_++;
    if (at_step) at_step(index);
    if (fail_at && *fail_at == index) return std::make_error_code(std::errc::io_error);
    return {};
  }
  template <class F>
  std::error_code step_then(F&& call) {
    if (auto ec = step()) return ec;
    return call();
  }

  int steps_ = 0;
  std::set<int> unreadable_;
};

}  // namespace tavolet::update_core::testing

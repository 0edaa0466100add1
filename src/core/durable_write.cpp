#include "core/durable_write.h"

#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace tavolet::core {
namespace {

namespace fs = std::filesystem;

// Temporary names drawn before giving up; with 62^6 names a collision is rare, so a long run of them
// means something else answers "exists" (and more draws would not help).
constexpr int kTemporaryNameAttempts = 64;

// The folder a file of `target` is created in, or nothing when the path names no file inside a folder
// (empty, or a bare root).
std::optional<fs::path> parent_folder(const fs::path& target) {
  if (target.empty() || target.relative_path().empty()) return std::nullopt;
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

std::string random_temporary_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(engine)];
  return name;
}

bool write_all(FileOps& ops, int fd, std::string_view content) {
  return !core::write_all(ops, fd, std::as_bytes(std::span(content.data(), content.size())));
}

template <class Json>
Status write_json_state(const fs::path& target, const Json& value, FileOps& ops) {
  const auto parent = parent_folder(target);
  if (!parent) return fail("update_state_path_invalid");
  if (ops.create_directories(*parent)) return fail("update_state_write_failed");
  const fs::path pending = json_state_pending_path(target);

  std::string bytes;
  try {
    bytes = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("update_state_invalid");
  }

  const int fd = TRY_OR(ops.open_truncate(pending), "update_state_write_failed");
  const bool written = write_all(ops, fd, bytes) && !ops.sync(fd);
  const bool closed = !ops.close(fd);
  if (!written || !closed) return fail("update_state_write_failed");

  if (ops.exists(target) && ops.copy_replace(target, json_state_previous_path(target))) {
    return fail("update_state_write_failed");
  }
  if (ops.rename(pending, target)) return fail("update_state_write_failed");
  // The new content is in place; a failed folder flush only weakens crash durability and is not reported
  // as a failure of a write that did take effect.
  (void)ops.sync_directory(*parent);
  return ok();
}

// The temporary file of an export in the user's folder: closed and removed on every way out but the rename
// onto the target, thrown errors included, so that a failed save leaves no hidden copy behind.
class ExportTemporary {
 public:
  ExportTemporary(FileOps& ops, fs::path path, int fd) : ops_(ops), path_(std::move(path)), fd_(fd) {}
  ExportTemporary(const ExportTemporary&) = delete;
  ExportTemporary& operator=(const ExportTemporary&) = delete;
  ~ExportTemporary() {
    if (!renamed_) (void)ops_.remove(path_);
    (void)ops_.close(fd_);
  }
  int fd() const { return fd_; }
  bool rename_to(const fs::path& target) {
    renamed_ = !ops_.rename(path_, target);
    return renamed_;
  }

 private:
  FileOps& ops_;
  fs::path path_;
  int fd_;
  bool renamed_ = false;
};

Status write_export(std::string_view content, const fs::path& target, const fs::path& parent, FileOps& ops) {
  std::optional<ExportTemporary> temporary;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !temporary; ++attempt) {
    fs::path name = parent / random_temporary_name();
    auto created = ops.create_new(name);
    if (created) {
      temporary.emplace(ops, std::move(name), *created);
    } else if (created.error() != std::errc::file_exists) {
      return fail("text_export_write_failed");
    }
  }
  if (!temporary) return fail("text_export_write_failed");
  if (!write_all(ops, temporary->fd(), content) || ops.sync(temporary->fd()) || !temporary->rename_to(target))
    return fail("text_export_write_failed");
  // Renamed and flushed: the export is in place, whatever the close and the folder flush say.
  temporary.reset();
  (void)ops.sync_directory(parent);
  return ok();
}

}  // namespace

Status write_text_export(std::string_view content, const fs::path& target, FileOps& ops) {
  const auto parent = parent_folder(target);
  if (!parent) return fail("text_export_path_invalid");
  try {
    return write_export(content, target, *parent, ops);
  } catch (const std::exception&) {
    return fail("text_export_write_failed");
  }
}

Status write_json_state_file(const fs::path& target, const nlohmann::ordered_json& value, FileOps& ops) {
  return write_json_state(target, value, ops);
}

Status write_json_state_file(const fs::path& target, const nlohmann::json& value, FileOps& ops) {
  return write_json_state(target, value, ops);
}

fs::path json_state_pending_path(const fs::path& target) {
  return fs::path(target).replace_extension("json.pending");
}

fs::path json_state_previous_path(const fs::path& target) {
  return fs::path(target).replace_extension("json.previous");
}

}  // namespace tavolet::core

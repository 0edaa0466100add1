#include "ocr/local_ocr/runtime.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/log.h"
#include "ocr/local_ocr/models.h"

extern "C" const std::uint8_t tavolet_onnxruntime_image_start[];
extern "C" const std::uint8_t tavolet_onnxruntime_image_end[];

namespace tavolet::ocr {
namespace {

// libonnxruntime.so.1 of onnxruntime-node@1.24.2 (linux x64). scripts/setup checks the npm package against
// this digest too.
constexpr std::uint64_t kRuntimeSize = 35066072;
constexpr const char* kRuntimeSha256 = "828f6c7ba0488d63a4342d5bf43e011f023182e95da74df6a51b5f5480b4f87e";

struct RuntimeCell {
  ort::LoadedLibrary library;
  OcrRuntime runtime;
  int library_fd = -1;  // the verified file the library was loaded from, open for the rest of the process
};

std::mutex& runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<RuntimeCell>& runtime_cell() {
  static std::optional<RuntimeCell> cell;
  return cell;
}

void log_native_ocr_diagnostic(void*, ort::LoggingLevel severity, const char*, const char*, const char*,
                               const char*) {
  // The native message itself stays out of our log.
  if (severity < ort::LoggingLevel::error) return;
  core::log::debug("tavolet_lib::local_ocr::engine")
      .kv("target", "local_ocr")
      .kv("action", "runtime")
      .kv("code", "local_ocr_native_diagnostic");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes the stored library next to its final name under a fresh temporary name, then moves it into place.
core::Status write_out_runtime(const std::filesystem::path& folder, const std::filesystem::path& library) {
  TRY(validate_ocr_cache_path(library));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    const auto temporary = folder / name;
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return core::fail("local_ocr_runtime_failed");
    }
    if (!write_embedded_runtime(fd.get()) || std::rename(temporary.c_str(), library.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return core::fail("local_ocr_runtime_failed");
    }
    return core::ok();
  }
  return core::fail("local_ocr_runtime_failed");
}

// Opens every folder from the runtime folder up to the root without following links and refuses any link.
core::Result<std::vector<Fd>> pin_folder_chain(const std::filesystem::path& folder) {
  std::vector<Fd> chain;
  for (std::filesystem::path p = folder;; p = p.parent_path()) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
      return core::fail("local_ocr_runtime_path_failed");
    chain.push_back(std::move(fd));
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return chain;
}

}  // namespace

std::span<const std::uint8_t> embedded_runtime_image() {
  return {tavolet_onnxruntime_image_start,
          std::size_t(tavolet_onnxruntime_image_end - tavolet_onnxruntime_image_start)};
}
std::uint64_t embedded_runtime_size() {
  return kRuntimeSize;
}
const char* embedded_runtime_sha256() {
  return kRuntimeSha256;
}

namespace {

void release_embedded_runtime_pages() {
  // The image is read-only file data: dropping its pages from this process costs nothing but a re-read
  // should it be written out again, while keeping them would hold 35 MB for the rest of the run.
  const auto image = embedded_runtime_image();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(image.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(image.data()) + image.size()) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

core::Status write_embedded_runtime(int fd) {
  const auto image = embedded_runtime_image();
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += std::size_t(n);
  }
  release_embedded_runtime_pages();
  if (written < image.size() || ::fsync(fd) != 0) return core::fail("local_ocr_runtime_failed");
  return core::ok();
}

bool is_x86_64_elf(std::span<const std::uint8_t> h) {
  constexpr std::uint16_t kMachineX86_64 = 62;
  if (h.size() < 20) return false;
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return false;
  if (h[4] != 2 /* 64-bit */ || h[5] != 1 /* little-endian */) return false;
  const std::uint16_t machine = std::uint16_t(h[18] | (h[19] << 8));
  return machine == kMachineX86_64;
}

PreparedRuntime::PreparedRuntime(PreparedRuntime&& other) noexcept
    : library(std::move(other.library)),
      library_fd(std::exchange(other.library_fd, -1)),
      pinned_folders(std::exchange(other.pinned_folders, {})) {}

PreparedRuntime::~PreparedRuntime() {
  if (library_fd >= 0) ::close(library_fd);
  for (int fd : pinned_folders) ::close(fd);
}

std::string PreparedRuntime::load_path() const {
  return "/proc/self/fd/" + std::to_string(library_fd);
}

namespace {

// Opens the library once and checks that open file: a regular file of the stored size and digest whose
// header is an x86-64 ELF image. Non-blocking, so a FIFO put at the name cannot stall the open.
core::Result<Fd> open_verified_runtime(const std::filesystem::path& library) {
  TRY(validate_ocr_cache_path(library));
  Fd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return core::fail("local_ocr_cache_io_failed");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("local_ocr_cache_io_failed");
  if (std::uint64_t(st.st_size) != kRuntimeSize) return core::fail("local_ocr_hash_mismatch");
  core::Sha256 hasher;
  std::vector<std::uint8_t> piece(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), piece.data(), piece.size(), off_t(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail("local_ocr_cache_io_failed");
    if (n == 0) break;
    hasher.update(std::span(piece.data(), std::size_t(n)));
    total += std::uint64_t(n);
  }
  if (total != kRuntimeSize || core::hex_encode(hasher.finish()) != kRuntimeSha256)
    return core::fail("local_ocr_hash_mismatch");
  std::vector<std::uint8_t> header(4096);
  const ssize_t got = ::pread(fd.get(), header.data(), header.size(), 0);
  if (got < 0) return core::fail("local_ocr_runtime_failed");
  header.resize(std::size_t(got));
  if (!is_x86_64_elf(header)) return core::fail("local_ocr_runtime_invalid");
  return fd;
}

}  // namespace

core::Result<PreparedRuntime> prepare_runtime_library(const std::filesystem::path& model_folder) {
  if (!model_folder.has_parent_path() || model_folder.parent_path() == model_folder)
    return core::fail("local_ocr_runtime_failed");
  const auto folder = model_folder.parent_path() / kRuntimeFolderName;
  TRY(validate_ocr_cache_path(folder));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail("local_ocr_runtime_failed");
  PreparedRuntime prepared;
  prepared.library = folder / kRuntimeLibraryName;
  if (!verify_ocr_model_file(prepared.library, kRuntimeSize, kRuntimeSha256))
    TRY(write_out_runtime(folder, prepared.library));

  // Nothing on the chain may be swapped for a link between the check and the load.
  auto chain = TRY(pin_folder_chain(folder));
  for (auto& fd : chain) prepared.pinned_folders.push_back(fd.release());
  prepared.library_fd = TRY(open_verified_runtime(prepared.library)).release();
  return prepared;
}

core::Result<OcrRuntime> load_onnx_runtime(const std::filesystem::path& model_folder) {
  std::lock_guard lock(runtime_mutex());
  if (auto& cell = runtime_cell()) return cell->runtime;
  PreparedRuntime prepared = TRY(prepare_runtime_library(model_folder));
  // The very file that was verified, whatever its name points at by now.
  const auto loaded = TRY_OR(ort::load_library(prepared.load_path()), "local_ocr_runtime_load_failed");
  ort::OrtEnv* env = nullptr;
  std::string error;
  if (!loaded.api->call_ok(loaded.api->create_env_with_logger(&log_native_ocr_diagnostic, nullptr,
                                                              ort::LoggingLevel::warning, "local-ocr", &env),
                           error))
    return core::fail("local_ocr_runtime_load_failed");
  RuntimeCell cell{loaded, OcrRuntime{loaded.api, env}, prepared.release_library_fd()};
  runtime_cell() = cell;
  return cell.runtime;
}

}  // namespace tavolet::ocr

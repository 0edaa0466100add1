/*
 * Downloads the model files that fail verification and then proves the set by reading a built-in
 * image. Each download streams into a temporary file in the model folder, is counted and hashed on
 * the way, and is renamed onto its final name only when size and digest agree. One time budget
 * spans all downloads, while the probe has a deadline and watchdog of its own. The probe's engine
 * is separate from the caller's slot, which is emptied at the start and stays empty. Files
 * finished before a failure remain, so a repeated installation skips them.
 */
#include "ocr/local_ocr/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/http.h"
#include "ocr/local_ocr/deadline.h"
#include "ocr/model_download.h"

// The two symbols mark the start and the end of the embedded image; its length is the distance
// between them.
extern "C" const std::uint8_t tavolet_ocr_probe_start[];
extern "C" const std::uint8_t tavolet_ocr_probe_end[];

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPiece = 65536;

// An open temporary file in the model folder, deleted unless it was moved onto its final name.
class TemporaryFile {
 public:
  static core::Result<TemporaryFile> create(const std::filesystem::path& folder) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // The array has 62 characters and a terminating zero, so sizeof is 63 and the last index to
    // pick is 61.
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    for (int attempt = 0; attempt < 65536; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
      const auto path = folder / name;
      // O_EXCL makes the call fail when the name exists, so a file that is already there is never
      // opened or overwritten.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return TemporaryFile(path, fd);
      // Only a name collision is worth another attempt; a missing folder or a full disk would fail
      // again.
      if (errno != EEXIST) break;
    }
    return core::fail("local_ocr_cache_io_failed");
  }
  // The source is left without a descriptor and marked as moved, so its destructor neither closes
  // nor deletes the file the new object now owns.
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), moved_(other.moved_) {
    other.moved_ = true;
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!moved_) ::unlink(path_.c_str());
  }

  // A single write may take only part of the bytes, so the loop continues with the rest, and an
  // interrupted call is repeated.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(std::size_t(written));
    }
    return true;
  }
  bool flush() { return ::fsync(fd_) == 0; }
  bool move_to(const std::filesystem::path& target) {
    ::close(std::exchange(fd_, -1));
    // The rename replaces a damaged file of that name in one step. If it fails, moved_ stays false
    // and the destructor deletes the temporary.
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    moved_ = true;
    return true;
  }

 private:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool moved_ = false;
};

// Holds the clock by reference, so the clock must outlive it.
struct Budget {
  const core::Clock& clock;
  core::MonoTime start;
  std::chrono::milliseconds passed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  }
};

core::Status download_model_file(core::HttpTransport& client, const std::filesystem::path& folder,
                                 const ModelFile& entry, const Budget& budget, std::uint64_t& downloaded,
                                 const InstallProgressCallback& progress) {
  const auto path = folder / entry.file;
  if (budget.passed() > kOcrInstallBudget) return core::fail("local_ocr_install_timeout");
  const auto url = TRY(validate_model_download_url(entry.url));

  core::HttpRequest request;
  request.url = url.href();
  // The request gets what is left of the budget, capped by the limit for one request: after 880 s
  // at most 20 s remain.
  request.total_timeout =
      std::min<std::chrono::milliseconds>(kOcrInstallBudget - budget.passed(), kModelDownloadRequestTimeout);
  // Declared outside the handlers so that it lives until the function returns; each early return
  // then deletes the unfinished file.
  std::optional<TemporaryFile> temporary;
  // A handler can only answer false to stop the transfer, so it leaves the reason here.
  std::optional<core::Error> failure;
  std::uint64_t count = 0;
  core::Sha256 hasher;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (head.status != 200) {
      failure = core::Error("local_ocr_download_failed");
      return false;
    }
    // A response without a length passes here and is held to the size by the count of its bytes.
    if (head.content_length && *head.content_length != entry.size) {
      failure = core::Error("local_ocr_download_size_invalid");
      return false;
    }
    auto created = TemporaryFile::create(folder);
    if (!created) {
      failure = created.error();
      return false;
    }
    temporary.emplace(std::move(*created));
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // The transport hands over what it read; pieces larger than the read size are taken in read-size steps
    // so that the budget and the size are checked as often as a reader of 64 KiB pieces would.
    while (!chunk.empty()) {
      if (budget.passed() >= kOcrInstallBudget) {
        failure = core::Error("local_ocr_install_timeout");
        return false;
      }
      // A chunk of 150000 bytes is taken as 65536, 65536 and 18928.
      const auto piece = chunk.substr(0, kPiece);
      chunk.remove_prefix(piece.size());
      count += piece.size();
      // Checked before the write, so the temporary never grows beyond the expected size.
      if (count > entry.size) {
        failure = core::Error("local_ocr_download_size_invalid");
        return false;
      }
      if (!temporary->write(piece)) {
        failure = core::Error("local_ocr_cache_io_failed");
        return false;
      }
      hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      // Runs on across the files of one installation, whereas count starts at zero for each file.
      downloaded += piece.size();
      if (progress) progress({InstallProgress::Kind::downloaded, downloaded});
    }
    return true;
  };
  const auto head = client.stream(request, handler);
  // The handler's reason comes first, since stopping the transfer may also make the transport
  // report an error of its own.
  if (failure) return core::fail(*failure);
  if (!head) {
    if (head.error().kind == core::HttpErrorKind::timeout && budget.passed() >= kOcrInstallBudget)
      return core::fail("local_ocr_install_timeout");
    return core::fail("local_ocr_download_failed");
  }
  if (!temporary) return core::fail("local_ocr_download_failed");
  // Too many bytes were refused during the transfer, so a difference here means the body ended
  // early.
  if (count != entry.size) return core::fail("local_ocr_hash_mismatch");
  if (core::hex_encode(hasher.finish()) != entry.sha256) return core::fail("local_ocr_hash_mismatch");
  // Flushed before the rename, so the final name is not given to contents that are still waiting
  // to be written.
  if (!temporary->flush()) return core::fail("local_ocr_cache_io_failed");
  if (!temporary->move_to(path)) return core::fail("local_ocr_cache_io_failed");
  // Reads the file back from disk under its final name, whereas the digest above covers only the
  // bytes as they arrived.
  TRY(verify_ocr_model_file(path, entry.size, entry.sha256));
  return core::ok();
}

core::Status run_probe(const std::filesystem::path& model_folder, const OcrModelSet& models,
                       const core::Clock& clock) {
  // The time starts before the engine is loaded, so loading and recognition share it.
  auto token = OcrCancelToken::create(clock.now() + kOcrProbeDeadline, clock);
  auto watchdog = TRY(spawn_ocr_deadline_watchdog(token));
  // Wrapped in a lambda so that a failing TRY leaves only the lambda and the watchdog is still
  // stopped below.
  auto outcome = [&]() -> core::Status {
    auto engine = TRY(load_local_ocr_engine(model_folder, models));
    TRY(check_local_ocr_deadline(*token));
    const auto image = TRY_OR(core::decode_png_rgba(ocr_probe_png()), "local_ocr_probe_failed");
    const auto view = TRY(recognize_tiled_image(*engine, image, *token));
    return check_ocr_probe_result(view);
  }();
  stop_ocr_deadline_watchdog(watchdog);
  return outcome;
}

}  // namespace

std::span<const std::uint8_t> ocr_probe_png() {
  return {tavolet_ocr_probe_start, std::size_t(tavolet_ocr_probe_end - tavolet_ocr_probe_start)};
}

core::Status check_ocr_probe_result(const OcrRecognitionView& view) {
  // Equal counts also keep the index below within the expected lines.
  if (view.lines.size() != std::size(kOcrProbeLines)) return core::fail("local_ocr_probe_failed");
  for (std::size_t i = 0; i < view.lines.size(); ++i)
    if (view.lines[i].text != kOcrProbeLines[i]) return core::fail("local_ocr_probe_failed");
  return core::ok();
}

std::size_t sweep_ocr_download_temporaries(const std::filesystem::path& model_folder) {
  const auto is_temporary_name = [](std::string_view name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    for (char c : name.substr(4))
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  };
  // A folder reached through a link is not ours to sweep.
  if (!validate_ocr_cache_path(model_folder)) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // An error while opening or advancing ends the sweep quietly with the count so far.
  for (std::filesystem::directory_iterator it(model_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    // The entry itself, never what a link points at.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

core::Status install_ocr_models(EngineSlot& slot, const std::filesystem::path& model_folder,
                                const OcrModelSet& models, const InstallProgressCallback& progress,
                                const core::Clock& clock) {
  unload_local_engine(slot);  // never beside a loaded engine
  // Started once for all files, so a slow first download leaves less time for the others.
  const Budget budget{clock, clock.now()};
  auto client = TRY_OR(build_model_download_client(), "local_ocr_download_failed");
  // Checked before the folders are created, so that none is created through a link.
  TRY(validate_ocr_cache_path(model_folder));
  std::error_code ec;
  std::filesystem::create_directories(model_folder, ec);
  if (ec) return core::fail("local_ocr_cache_io_failed");
  sweep_ocr_download_temporaries(model_folder);

  std::uint64_t downloaded = 0;
  for (const auto& entry : models.files) {
    const auto path = model_folder / entry.file;
    if (verify_ocr_model_file(path, entry.size, entry.sha256)) continue;  // a correct file stays
    // Verification also fails when the path is a link; this check then ends the installation
    // instead of downloading over it.
    TRY(validate_ocr_cache_path(path));
    TRY(download_model_file(*client, model_folder, entry, budget, downloaded, progress));
  }
  if (progress) progress({InstallProgress::Kind::verifying, downloaded});
  return run_probe(model_folder, models, clock);
}

}  // namespace tavolet::ocr

// The file side of the translation engine: records, choosing a record, pair folders, and bringing a
// direction's files onto disk with resumed downloads, zstd and digest checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/log.h"
#include "translation/translation_engine.h"

namespace tavolet::translation {
namespace {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using nlohmann::json;

constexpr const char* kLog = "tavolet_lib::local_translation";
// No published model comes near this once decompressed; a stream that does is no model of ours.
constexpr std::uint64_t kMaxDecompressedBytes = 1ull << 30;

// A missing key and a value of another type give the same nothing. A "version" written as the
// number 3 instead of a string therefore counts as absent, and parse_model_records stores "0" for
// it.
std::optional<std::string> text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Capital hex digits are refused because the digest is later compared as plain text, with no case
// folding.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "3.1" -> {3, 1}; nothing when a component is not a plain number.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const auto part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty check refuses "", "3." and "3..1", so a returned list has at least one number and
    // choose_model_record may call front() on it. Eighteen digits are at most
    // 999,999,999,999,999,999, well below the 64-bit limit, so the sum below cannot overflow.
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Owns one descriptor and closes it on every way out of a scope, early returns included. Copying
// is deleted because two owners would close the same number twice; a negative value means nothing
// to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The ".download" file: appended at its end, and cut back when a fetch restarts at an earlier offset so
// that no stale bytes of an earlier attempt stay behind the new ones.
class DownloadFileSink final : public FetchSink {
 public:
  // The descriptor is borrowed: the caller's Fd must outlive the sink and does the closing.
  explicit DownloadFileSink(int fd) : fd_(fd) {}
  bool write_all(std::span<const std::uint8_t> bytes) override {
    // One write() may take only part of the buffer, so the rest is offered again until none is
    // left. After a false answer some of the bytes may already be in the file.
    while (!bytes.empty()) {
      const auto written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool seek(std::uint64_t offset) override {
    // ftruncate leaves the write position where it was, so the lseek must follow. With 5,000,000
    // bytes held and a server that sends the whole file again, seek(0) empties the file and the
    // new bytes start at its beginning.
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) return false;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  }

 private:
  int fd_;
};

// One plain file name inside the pair folder: a record's name becomes a path there (and the names of its
// ".download" and ".partial" files), so a separator, a NUL, "." or ".." or a leading dot would let the
// manifest reach outside the folder or over the hidden working files.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && !name.starts_with(".") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the model. A missing file, a
// symbolic link and a read error all answer nothing, which ensure_record_file treats as a file to
// fetch.
std::optional<std::string> file_sha256(const fs::path& path) {
  // Non-blocking and only a regular file: a FIFO or device put where a model file goes must not hold the
  // translation worker in open() or read() for good.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  core::Sha256 hasher;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    const auto n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return core::hex_encode(hasher.finish());
}

// Uses lstat, so a symbolic link counts as 0 bytes instead of the size of its target. Zero also
// stands for a missing file, which makes the fetch begin at the start.
std::uint64_t file_size_or_zero(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Decompresses the download into the partial file while hashing what comes out; true when it is a whole
// zstd stream whose output has the digest.
bool decompress_and_check(const fs::path& download, const fs::path& partial, const std::string& digest) {
  Fd in(::open(download.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return false;
  std::error_code ec;
  // Takes away what an earlier run left under this name. A symbolic link there is itself removed,
  // not its target; O_NOFOLLOW below would otherwise fail on it.
  fs::remove(partial, ec);
  Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.get() < 0) return false;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return false;
  std::vector<std::uint8_t> input(ZSTD_DStreamInSize());
  std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
  core::Sha256 hasher;
  std::uint64_t produced = 0;
  // Starts at 1 so that only a return value from zstd can make it 0. zstd returns 0 when a frame
  // is fully decoded and flushed, and a positive value while it expects more.
  std::size_t last = 1;  // 0 once a frame ended exactly
  bool any_input = false;
  while (true) {
    const auto n = ::read(in.get(), input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    any_input = true;
    ZSTD_inBuffer source{input.data(), static_cast<std::size_t>(n), 0};
    // One input buffer can expand to many output buffers, so the inner loop runs until zstd has
    // taken all of the input. A further frame after the first is decoded too and goes into the
    // same hash.
    while (source.pos < source.size) {
      ZSTD_outBuffer sink{output.data(), output.size(), 0};
      last = ZSTD_decompressStream(context.get(), &sink, &source);
      if (ZSTD_isError(last)) return false;
      produced += sink.pos;
      // Checked before the piece is hashed or written, so a small download that expands enormously
      // stops at the limit instead of filling the disk.
      if (produced > kMaxDecompressedBytes) return false;
      hasher.update(std::span(output.data(), sink.pos));
      // Borrowed here only for its write loop, which handles short and interrupted writes.
      DownloadFileSink writer(out.get());
      if (!writer.write_all(std::span(output.data(), sink.pos))) return false;
    }
  }
  // A download cut off in the middle leaves last above 0, and an empty one leaves any_input false.
  // Neither is a whole stream, even though zstd reported no error.
  if (!any_input || last != 0) return false;
  // The data is forced to disk before the caller renames the file, so the final name is not given
  // to contents that are still only in memory.
  if (::fsync(out.get()) != 0) return false;
  return core::hex_encode(hasher.finish()) == digest;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Fetches one record until it succeeds or may not be retried; the failure's code otherwise.
core::Status fetch_with_retries(const TranslationWorkerConfig& config, const TranslationModelRecord& record,
                                const fs::path& download, const FetchOperation& fetch, int& attempts) {
  const auto address = published_attachment_address(record);
  // tries belongs to this call and limits it, while attempts is the caller's count and keeps
  // growing over several calls. A second call from ensure_record_file thus gets the full
  // max_attempts again.
  int tries = 0;
  while (true) {
    Fd fd(::open(download.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return fail("local_translation_cache_write_failed");
    // Measured anew in each round, so the bytes a failed attempt managed to write count as held.
    // If a transfer breaks after 3,000,000 bytes, the next one asks to resume at 3,000,000. The
    // lseek is needed because a newly opened file is positioned at 0.
    const auto held = file_size_or_zero(download);
    if (::lseek(fd.get(), static_cast<off_t>(held), SEEK_SET) < 0)
      return fail("local_translation_cache_write_failed");
    DownloadFileSink sink(fd.get());
    const auto result = fetch(address, held, sink, [](std::uint64_t, std::uint64_t) {});
    ++tries;
    ++attempts;
    if (result) return core::ok();
    // On failure the download file stays in place, so a later call can resume from it.
    if (!result.error().retryable || tries >= config.max_attempts) return fail(result.error().code);
    // The wait doubles each time: with the defaults of 500 ms and four attempts it is 500, 1000
    // and 2000 ms, and the fourth failure returns without waiting.
    config.wait_between_attempts(config.retry_base_delay * (1 << (tries - 1)));
  }
}

Result<void> ensure_record_file(const TranslationWorkerConfig& config, const TranslationModelRecord& record,
                                const fs::path& folder, const FetchOperation& fetch) {
  const auto path = folder / record.name;
  if (!record.decompressed_hash) return fail("local_translation_model_validation_failed");
  const auto& digest = *record.decompressed_hash;
  // An empty optional is unequal to any string, so a missing or unreadable file falls through to
  // the fetch just as a damaged one does.
  if (file_sha256(path) == digest) return core::ok();
  // The leading dot keeps both working files out of find_pair_files, which looks for names that
  // begin with "model.", "lex." and the like. It cannot clash with a record either, since
  // parse_model_records refuses names with a leading dot.
  const auto download = folder / ("." + record.name + ".download");
  const auto partial = folder / ("." + record.name + ".partial");
  int attempts = 0;
  bool fresh_made = false;
  while (true) {
    TRY(fetch_with_retries(config, record, download, fetch, attempts));
    if (decompress_and_check(download, partial, digest)) {
      std::error_code ec;
      // Both names are in the same folder, so the rename replaces an old file in one step and a
      // half-written model does not appear under the final name.
      fs::rename(partial, path, ec);
      if (ec) {
        remove_quietly(partial);
        return fail("local_translation_cache_write_failed");
      }
      remove_quietly(download);
      return core::ok();
    }
    // The download must go as well: if it stayed, the next fetch would resume at its end and keep
    // the bytes that just failed the check.
    remove_quietly(partial);
    remove_quietly(download);
    // Pieces joined over several attempts may not fit together, so they earn one clean download
    // from offset 0. If the third try succeeded but the digest differs, attempts is 3 and the loop
    // runs once more; a second mismatch ends in the error. After a single fetch the error comes at
    // once.
    if (attempts > 1 && !fresh_made) {
      fresh_made = true;
      continue;
    }
    core::log::error(kLog)
        .kv("target", "local_translation")
        .kv("action", "verify")
        .kv("status", "error")
        .kv("code", "local_translation_model_validation_failed")
        .kv("file", record.name);
    return fail("local_translation_model_validation_failed");
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Also serves as a lookup key: fetch_translation_model finds its record by comparing this string,
// so both sides must build it here.
std::string published_attachment_address(const TranslationModelRecord& record) {
  return std::string(kAttachmentBaseAddress) + "/" + record.attachment_location;
}

std::string pair_folder_name(std::string_view source, std::string_view target) {
  return std::string(source) + "-" + std::string(target);
}

Result<std::vector<TranslationModelRecord>> TranslationEngine::parse_model_records(
    std::string_view json_text) {
  // The last argument turns exceptions off, so broken text, an empty one included, comes back as a
  // discarded value.
  const auto value = json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("local_translation_model_manifest_invalid");
  const auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return fail("local_translation_model_manifest_invalid");
  std::vector<TranslationModelRecord> records;
  // An unusable entry is skipped without an error, so the list may come back empty. The lack then
  // shows in ensure_pair_files, when no record can be chosen.
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    TranslationModelRecord record;
    auto name = text_of(item, "name");
    auto type = text_of(item, "fileType");
    auto source = text_of(item, "sourceLanguage");
    auto target = text_of(item, "targetLanguage");
    std::optional<std::string> location;
    if (auto attachment = item.find("attachment"); attachment != item.end() && attachment->is_object())
      location = text_of(*attachment, "location");
    // A file is only ever used after its digest matched: a record without a well-formed one is no record.
    auto hash = text_of(item, "decompressedHash");
    if (!name || !type || !source || !target || !location || !hash || !is_sha256_hex(*hash)) continue;
    if (!is_plain_file_name(*name)) continue;
    record.name = std::move(*name);
    record.file_type = std::move(*type);
    record.source_language = std::move(*source);
    record.target_language = std::move(*target);
    // "0" keeps a record without a version in the list, but choose_model_record passes it over
    // because its first number is not 3.
    record.version = text_of(item, "version").value_or("0");
    record.architecture = text_of(item, "architecture");
    record.decompressed_hash = std::move(hash);
    record.attachment_location = std::move(*location);
    records.push_back(std::move(record));
  }
  return records;
}

const TranslationModelRecord* choose_model_record(const std::vector<TranslationModelRecord>& records,
                                                  std::string_view file_type, std::string_view source,
                                                  std::string_view target) {
  const TranslationModelRecord* best = nullptr;
  std::vector<std::uint64_t> best_version;
  for (const auto& record : records) {
    if (record.file_type != file_type || record.source_language != source || record.target_language != target)
      continue;
    auto version = version_numbers(record.version);
    if (!version || version->front() != 3) continue;
    // Vectors compare number by number, so {3, 10} beats {3, 9}, which a text comparison would get
    // wrong, and {3, 1} beats {3}. Of two equal versions the earlier record stays. The result
    // points into records and is valid only while that vector is unchanged.
    if (!best || *version > best_version) {
      best = &record;
      best_version = std::move(*version);
    }
  }
  return best;
}

Result<PairFiles> TranslationEngine::ensure_pair_files(const TranslationWorkerConfig& config,
                                                       const std::vector<TranslationModelRecord>& records,
                                                       std::string_view source, std::string_view target,
                                                       const FetchOperation& fetch) {
  const auto* model = choose_model_record(records, "model", source, target);
  const auto* vocab = choose_model_record(records, "vocab", source, target);
  const auto* srcvocab = choose_model_record(records, "srcvocab", source, target);
  const auto* trgvocab = choose_model_record(records, "trgvocab", source, target);
  const auto* lex = choose_model_record(records, "lex", source, target);
  // Decided before the disk is touched. A model and either one shared vocabulary or both separate
  // ones are required; the lex file is optional.
  if (!model || (!vocab && !(srcvocab && trgvocab))) return fail("local_translation_model_validation_failed");

  const auto folder = config.models_folder / pair_folder_name(source, target);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories accepts a link to a directory, so the link is refused separately; the files
  // would otherwise land wherever it points.
  if (ec || fs::is_symlink(fs::symlink_status(folder))) return fail("local_translation_cache_write_failed");

  PairFiles files;
  std::vector<const TranslationModelRecord*> needed{model};
  // A shared vocabulary wins over a separate pair. With the built-in manifest, English to Chinese
  // needs four files and Chinese to English three.
  if (vocab) {
    needed.push_back(vocab);
  } else {
    needed.push_back(srcvocab);
    needed.push_back(trgvocab);
  }
  if (lex) needed.push_back(lex);
  // Stops at the first failure. Files already finished stay, and the next call accepts them by
  // digest without fetching.
  for (const auto* record : needed) TRY(ensure_record_file(config, *record, folder, fetch));
  files.model = folder / model->name;
  if (vocab) {
    files.vocabularies.push_back(folder / vocab->name);
  } else {
    files.vocabularies.push_back(folder / srcvocab->name);
    files.vocabularies.push_back(folder / trgvocab->name);
  }
  if (lex) files.shortlist = folder / lex->name;
  return files;
}

std::optional<PairFiles> TranslationEngine::find_pair_files(const fs::path& models_folder,
                                                            std::string_view source,
                                                            std::string_view target) {
  const auto folder = models_folder / pair_folder_name(source, target);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  std::optional<fs::path> model, vocab, srcvocab, trgvocab, lex;
  // The prefixes are matched at the start of the name, so "srcvocab." is not taken for "vocab."
  // and the order of the tests does not matter.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!it->is_regular_file(ec)) continue;
    if (starts_with(name, "model."))
      model = it->path();
    else if (starts_with(name, "vocab."))
      vocab = it->path();
    else if (starts_with(name, "srcvocab."))
      srcvocab = it->path();
    else if (starts_with(name, "trgvocab."))
      trgvocab = it->path();
    else if (starts_with(name, "lex."))
      lex = it->path();
  }
  // An error while listing refuses the whole folder, because the names seen so far may be
  // incomplete.
  if (ec || !model || (!vocab && !(srcvocab && trgvocab))) return std::nullopt;
  PairFiles files;
  files.model = *model;
  if (vocab) {
    files.vocabularies.push_back(*vocab);
  } else {
    files.vocabularies.push_back(*srcvocab);
    files.vocabularies.push_back(*trgvocab);
  }
  files.shortlist = lex;
  return files;
}

Result<bool> TranslationEngine::remove_pair_files(const fs::path& models_folder,
                                                  std::string_view pair_folder) {
  // remove_all deletes everything below its path, so a name such as ".." or one with a separator
  // must not get that far.
  if (pair_folder.empty() || pair_folder == "." || pair_folder == ".." ||
      pair_folder.find('/') != std::string_view::npos || pair_folder.find('\0') != std::string_view::npos)
    return fail("local_translation_remove_failed");
  const auto folder = models_folder / std::string(pair_folder);
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // Tested before ec, because a library may set ec for a missing path too, and that case answers
  // false, not an error. symlink_status looks at a link itself, and remove_all likewise deletes
  // the link without entering its target.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail("local_translation_remove_failed");
  fs::remove_all(folder, ec);
  if (ec) return fail("local_translation_remove_failed");
  return true;
}

}  // namespace tavolet::translation

// The translation engine for the Firefox translation models, behind one interface: the model records, the
// pair folders on disk (fetching what is missing or damaged through a fetch operation the caller gives),
// and translators opened from the mapped bytes of one direction's files. The file side is the same for
// every engine (TranslationEngine implements it); an engine brings its own translator. The real one runs
// the bergamot translator's WebAssembly build (bergamot_engine.h); tests use a dictionary translator.
//
// Everything here runs on the "local-translation" worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace tavolet::translation {

inline constexpr const char* kEnglish = "en";
inline constexpr const char* kSimplifiedChinese = "zh-Hans";
// The announced download size of the model set, and the cap on any one downloaded file.
inline constexpr std::uint64_t kTranslationDownloadBytes = 75'000'000;

struct TranslationModelRecord {
  std::string name;
  std::string file_type;
  std::string source_language;
  std::string target_language;
  std::string version = "0";
  std::optional<std::string> architecture;
  std::optional<std::string> decompressed_hash;
  std::string attachment_location;
};

struct TranslationWorkerConfig {
  std::filesystem::path models_folder;
  std::chrono::milliseconds retry_base_delay{500};
  int max_attempts = 4;
  bool progress_display = false;
  // How the waits between attempts are made (tests record them instead).
  std::function<void(std::chrono::milliseconds)> wait_between_attempts = [](std::chrono::milliseconds delay) {
    core::system_clock().sleep_for(delay);
  };
};

// The files of one direction in its pair folder.
struct PairFiles {
  std::filesystem::path model;
  std::vector<std::filesystem::path> vocabularies;  // one shared, or the source then the target
  std::optional<std::filesystem::path> shortlist;
};

struct FetchOutcome {
  std::uint64_t total = 0;
  bool resumed = false;
};
struct FetchFailure {
  std::string code;
  bool retryable = false;
};
using FetchResult = std::expected<FetchOutcome, FetchFailure>;

// Where a fetch writes: all of a buffer at the write position, and moves of that position.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  virtual bool write_all(std::span<const std::uint8_t> bytes) = 0;
  // Moves the write position to an absolute offset; whatever lay at or after it is dropped.
  virtual bool seek(std::uint64_t offset) = 0;
};

using FetchProgress = std::function<void(std::uint64_t so_far, std::uint64_t total)>;
// (published attachment address, resume offset, sink, progress) -> outcome or failure.
using FetchOperation = std::function<FetchResult(const std::string& address, std::uint64_t resume_offset,
                                                 FetchSink& sink, const FetchProgress& progress)>;

// The publisher's attachment base address; a record's published address is this, "/", its location.
inline constexpr const char* kAttachmentBaseAddress = "https://firefox-settings-attachments.cdn.mozilla.net";
std::string published_attachment_address(const TranslationModelRecord& record);

// The bytes of one direction's files as the translator is opened from them.
struct TranslatorFiles {
  std::span<const std::uint8_t> model;
  std::vector<std::span<const std::uint8_t>> vocabularies;
  std::optional<std::span<const std::uint8_t>> shortlist;
};

class Translator {
 public:
  virtual ~Translator() = default;
  // The translation of one text; an engine failure answers an error code.
  virtual core::Result<std::string> translate(std::string_view text) = 0;
};

class TranslationEngine {
 public:
  virtual ~TranslationEngine() = default;

  // The records of a manifest text; records lacking a required value are skipped. An error when the text
  // is not JSON, not an object, or has no "data" array.
  virtual core::Result<std::vector<TranslationModelRecord>> parse_model_records(std::string_view json_text);

  // Brings every file of the direction into its pair folder: a file present with the record's digest is
  // used as it is; anything else is fetched (resumed from its ".download" file), retried while the failure
  // is retryable, decompressed, checked against the digest and moved into place.
  virtual core::Result<PairFiles> ensure_pair_files(const TranslationWorkerConfig& config,
                                                    const std::vector<TranslationModelRecord>& records,
                                                    std::string_view source, std::string_view target,
                                                    const FetchOperation& fetch);

  // The direction's files by their names only (no digests); nothing when the folder lacks them.
  virtual std::optional<PairFiles> find_pair_files(const std::filesystem::path& models_folder,
                                                   std::string_view source, std::string_view target);

  // Removes a pair folder: true removed, false it did not exist. The name must be one plain component.
  virtual core::Result<bool> remove_pair_files(const std::filesystem::path& models_folder,
                                               std::string_view pair_folder);

  virtual core::Result<std::unique_ptr<Translator>> open_translator(const TranslatorFiles& files) = 0;

  core::Result<std::string> translate(Translator& translator, std::string_view text) {
    return translator.translate(text);
  }
};

// "en-zh-Hans" and "zh-Hans-en".
std::string pair_folder_name(std::string_view source, std::string_view target);

// The record of a direction and file type: version's first number 3, the highest version; null when none.
const TranslationModelRecord* choose_model_record(const std::vector<TranslationModelRecord>& records,
                                                  std::string_view file_type, std::string_view source,
                                                  std::string_view target);

}  // namespace tavolet::translation

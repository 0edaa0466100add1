// The local OCR model files: the fixed manifest, the rule for paths used for them, the size-and-digest
// check of a file, and their disk usage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavolet::ocr {

struct ModelFile {
  std::string file;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

// A model set: its files in manifest order (detection model, recognition model, recognition configuration)
// and the number of dictionary entries the configuration must hold.
struct OcrModelSet {
  std::string model_id;
  std::vector<ModelFile> files;
  std::size_t dictionary_entries = 0;
};

inline constexpr const char* kOcrModelId = "paddle-v5-mobile-20261007";

// The built-in manifest of the release model set, under the given service origin.
std::vector<ModelFile> load_ocr_manifest(const std::string& service_origin);
OcrModelSet release_ocr_model_set(const std::string& service_origin);

// The model set a built-in settings file names instead of the release one; "local_ocr_manifest_invalid"
// when it cannot be read as three files with their URLs, sizes and lowercase SHA-256 digests.
core::Result<OcrModelSet> read_ocr_model_set_file(const std::filesystem::path& path);

// Absolute, and neither it nor an ancestor a symbolic link: "local_ocr_cache_path_invalid" or
// "local_ocr_cache_io_failed".
core::Status validate_ocr_cache_path(const std::filesystem::path& path);

// The file opened for reading when its size and SHA-256 are the expected ones.
core::Result<std::unique_ptr<std::ifstream>> verify_ocr_model_file(const std::filesystem::path& path,
                                                                   std::uint64_t size,
                                                                   const std::string& sha256);

}  // namespace tavolet::ocr

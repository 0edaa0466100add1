/*
 * Describes the model files and decides whether a file on disk is the expected one. A model set
 * comes either from the built-in manifest, with the service origin put before each address, or
 * from a JSON file whose every field is checked first. Verification refuses paths that lead
 * through a link, compares the size and then hashes the contents. It answers with the open stream,
 * so that a caller can go on reading the very file that was checked.
 */
#include "ocr/local_ocr/models.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "core/digest.h"
#include "core/encoding.h"

namespace tavolet::ocr {
namespace {

// The release files as the service hosts them. The digests are those of the hosted files and are filled in
// when they are published; until then no downloaded file can pass the check.
constexpr const char* kManifestJson = R"([
  {"file": "mobile_det.onnx", "url": "/models/ocr/paddle-v5-mobile-20261007/mobile_det.onnx", "size": 4826518,
   "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
  {"file": "mobile_rec.onnx", "url": "/models/ocr/paddle-v5-mobile-20261007/mobile_rec.onnx", "size": 16534782,
   "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
  {"file": "mobile_rec.yml", "url": "/models/ocr/paddle-v5-mobile-20261007/mobile_rec.yml", "size": 148345,
   "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
])";

// Files are hashed in pieces of this size, so a large model need not fit in memory at once.
constexpr std::size_t kReadPiece = 65536;

}  // namespace

std::vector<ModelFile> load_ocr_manifest(const std::string& service_origin) {
  std::vector<ModelFile> files;
  const auto manifest = nlohmann::json::parse(kManifestJson);  // built in: a failure is a programming error
  for (const auto& entry : manifest)
    files.push_back({entry.at("file").get<std::string>(), service_origin + entry.at("url").get<std::string>(),
                     entry.at("size").get<std::uint64_t>(), entry.at("sha256").get<std::string>()});
  return files;
}

OcrModelSet release_ocr_model_set(const std::string& service_origin) {
  // The last value is the number of dictionary entries, which the dictionary reader requires
  // exactly.
  return {kOcrModelId, load_ocr_manifest(service_origin), 18383};
}

core::Result<OcrModelSet> read_ocr_model_set_file(const std::filesystem::path& path) {
  const auto invalid = [] { return core::fail("local_ocr_manifest_invalid"); };
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid();
  // Parsing without exceptions gives a discarded value on bad input, which the object test below
  // refuses.
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  // The order matters: each key is known to exist before it is read, since reading a missing key
  // of a constant object is undefined.
  if (!parsed.is_object() || !parsed.contains("files") || !parsed["files"].is_array() ||
      parsed["files"].size() != 3 || !parsed.contains("dictionary_entries") ||
      !parsed["dictionary_entries"].is_number_unsigned())
    return invalid();
  OcrModelSet set{kOcrModelId, {}, parsed["dictionary_entries"].get<std::size_t>()};
  for (const auto& entry : parsed["files"]) {
    if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() || !entry.contains("url") ||
        !entry["url"].is_string() || !entry.contains("size") || !entry["size"].is_number_unsigned() ||
        !entry.contains("sha256") || !entry["sha256"].is_string())
      return invalid();
    ModelFile file{entry["file"].get<std::string>(), entry["url"].get<std::string>(),
                   entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
    // The name is joined to the model folder, so it must be a plain file name. Refusing a leading
    // dot rules out the parent folder and also the names that the sweep of temporaries would
    // delete. The digest is compared as text, so only lower-case hexadecimal is accepted.
    if (file.file.empty() || file.file.find('/') != std::string::npos ||
        file.file.find('\0') != std::string::npos || file.file.starts_with(".") || file.sha256.size() != 64 ||
        file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
      return invalid();
    // Two entries for one name would have one file checked against two digests.
    for (const auto& earlier : set.files)
      if (earlier.file == file.file) return invalid();
    set.files.push_back(std::move(file));
  }
  return set;
}

core::Status validate_ocr_cache_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return core::fail("local_ocr_cache_path_invalid");
  // Walks from the path up to the root: /a/b/c is followed by /a/b, /a and /. A link at any of
  // these levels is refused, not just one at the end.
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      // A part that does not exist yet is accepted, so a folder can be checked before it is
      // created.
      if (errno != ENOENT && errno != ENOTDIR) return core::fail("local_ocr_cache_io_failed");
    } else if (S_ISLNK(st.st_mode)) {
      return core::fail("local_ocr_cache_path_invalid");
    }
    // The parent of the root is the root itself, so without this test the loop would not end.
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return core::ok();
}

core::Result<std::unique_ptr<std::ifstream>> verify_ocr_model_file(const std::filesystem::path& path,
                                                                   std::uint64_t size,
                                                                   const std::string& sha256) {
  TRY(validate_ocr_cache_path(path));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return core::fail("local_ocr_cache_io_failed");
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) return core::fail("local_ocr_cache_io_failed");
  const auto length = std::filesystem::file_size(path, ec);
  if (ec) return core::fail("local_ocr_cache_io_failed");
  // Comparing the length first spares hashing a file that cannot match.
  if (length != size) return core::fail("local_ocr_hash_mismatch");
  core::Sha256 hasher;
  std::vector<char> piece(kReadPiece);
  // The last read usually comes up short and sets the end and fail states, but its bytes still
  // count: 148345 bytes are hashed as 65536, 65536 and 17273.
  while (*file) {
    file->read(piece.data(), std::streamsize(piece.size()));
    const auto got = file->gcount();
    if (got > 0)
      hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), std::size_t(got)));
  }
  // Only the bad state means a read error here; the fail state is normal at the end of the file.
  if (file->bad()) return core::fail("local_ocr_cache_io_failed");
  if (core::hex_encode(hasher.finish()) != sha256) return core::fail("local_ocr_hash_mismatch");
  // The end and fail states must be cleared before the stream is rewound, or the caller's first
  // read would fail.
  file->clear();
  file->seekg(0);
  return file;
}

}  // namespace tavolet::ocr

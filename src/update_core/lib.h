// The update engine: relative update paths and their resolution under a root, file digests, the layered
// manifest records with their validation, and the update plan. Blocking functions without state; every
// failure is a bare "update_" code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/file_ops.h"

namespace tavolet::update_core {

using core::Result;
using core::Status;

// ---- paths and digests ----

inline constexpr std::size_t kMaxRelativePathBytes = 230;
inline constexpr std::size_t kDigestBufferBytes = 262'144;

Status validate_update_relative_path(std::string_view relative);
// Joins the segments under root, refusing a symbolic link at any existing component, the root included.
Result<std::filesystem::path> resolve_update_path(const std::filesystem::path& root,
                                                  std::string_view relative,
                                                  core::FileOps& fs = core::real_file_ops());
Result<std::string> sha256_file_hex(const std::filesystem::path& path,
                                    core::FileOps& fs = core::real_file_ops());
Status verify_file_digest(const std::filesystem::path& path, std::uint64_t expected_bytes,
                          std::string_view expected_sha256, core::FileOps& fs = core::real_file_ops());

// A path that exists as a regular file (links followed); anything unreadable counts as no.
bool is_regular_file(const std::filesystem::path& path, core::FileOps& fs = core::real_file_ops());
// Full Unicode lower-case mapping of UTF-8 text (used for the case-insensitive uniqueness rules).
std::string lowercase_path(std::string_view utf8);
// 64 lowercase hexadecimal digits.
bool is_sha256_text(std::string_view text);

// The program's file in the "app" layer, a per-platform name: this build's executable carries no ".exe".
inline constexpr std::string_view kProgramFileName = "tavolet";
// The copy of the program that a staging folder starts as the update helper.
inline constexpr std::string_view kHelperFileName = "pet-update-helper";

// ---- manifest records ----

struct FileEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const FileEntry&) const = default;
};

struct Part {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const Part&) const = default;
};

struct Package {
  std::vector<Part> parts;
  std::vector<std::string> files;
  bool operator==(const Package&) const = default;
};

struct DeltaPackage {
  std::string base_version;
  Package package;
  bool operator==(const DeltaPackage&) const = default;
};

struct Layer {
  std::string id;
  bool optional = false;
  std::vector<FileEntry> files;
  Package full;
  std::optional<DeltaPackage> delta;
  bool operator==(const Layer&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string layout;
  std::string version;
  std::string notes;
  std::vector<Layer> layers;
  bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view kManifestLayout = "tavolet-layers-v1";
inline constexpr std::size_t kMaxNotesBytes = 16'000;
inline constexpr std::size_t kMaxLayers = 12;
inline constexpr std::size_t kMaxFilesPerLayer = 100'000;
inline constexpr std::uint64_t kMaxFileBytes = 4'294'967'296ULL;
inline constexpr std::uint64_t kMaxTotalBytes = 17'179'869'184ULL;
inline constexpr std::size_t kMaxParts = 128;
inline constexpr std::uint64_t kMaxPartBytes = 83'886'080ULL;

// Strict reading of the manifest's JSON bytes (object or record-as-array forms, unknown, duplicate and
// missing keys refused, exact integers, nothing but white space after the value): "update_manifest_invalid".
Result<Manifest> read_manifest(std::string_view json_text);
// A layer record from an already parsed value, with the same rules (the component catalogue's entries).
Result<Layer> read_layer(const nlohmann::json& value);
// The object form, keys in table order.
nlohmann::ordered_json manifest_to_json(const Manifest& manifest);
nlohmann::ordered_json layer_to_json(const Layer& layer);

struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const UpdateVersion&) const = default;
};

Result<UpdateVersion> parse_update_version(std::string_view text);
// The layer id that may list the path, or none.
std::optional<std::string> update_path_owner(std::string_view relative);
Status validate_manifest(const Manifest& manifest);

// ---- plan ----

struct LayerPlan {
  std::string layer_id;
  std::vector<FileEntry> changes;
  std::vector<std::string> removed;
  std::uint64_t download_bytes = 0;
  bool use_delta = false;
  bool operator==(const LayerPlan&) const = default;
};

// "app" lives under the install root, every other layer under the component root.
const std::filesystem::path& layer_root(std::string_view layer_id, const std::filesystem::path& install_root,
                                        const std::filesystem::path& component_root);

Result<std::vector<LayerPlan>> plan_layered_update(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& component_root,
                                                   std::string_view current_version, const Manifest& target,
                                                   const Manifest* installed,
                                                   core::FileOps& fs = core::real_file_ops());

}  // namespace tavolet::update_core

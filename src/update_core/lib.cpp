/*
 * Decides which paths, versions and manifests the update accepts, and compares a manifest with the
 * installed files to build the plan. plan_layered_update validates the manifests first, and the
 * later steps lean on that: paths are relative and well formed, and each belongs to its layer.
 * Paths are checked as text by validate_update_relative_path and then on disk by
 * resolve_update_path, which refuses links. Sizes are compared before digests, so a file of the
 * wrong size is not read. Functions here read the disk but change nothing on it.
 */
#include "update_core/lib.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/text.h"

namespace tavolet::update_core {
namespace {

using core::fail;
using core::ok;

// A path under another component name has no owner and is refused, so a new component must be
// added here first.
constexpr std::array<std::string_view, 11> kComponentNames = {
    "jre",     "core",      "rhwp",       "7zip",        "ffmpeg",     "pandoc",
    "calibre", "vcruntime", "h2orestart", "libreoffice", "ghostscript"};
// The complete set of paths the "app" layer may hold, matched exactly and with case.
constexpr std::array<std::string_view, 4> kAppPaths = {
    "LICENSE.txt", kProgramFileName, "THIRD_PARTY_NOTICES.txt", "licenses/THIRD_PARTY_OCR_NOTICES.txt"};
constexpr std::string_view kComponentPrefix = "components/conversion/";

// Finds Windows device names, which stay reserved with any extension. The stem ends at the first
// dot: "nul.tar.gz" gives "NUL" and is reserved, "com1.txt" too, while "COM0" and "COM10" are not.
bool is_reserved_stem(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Windows drops trailing spaces and dots, so "a." and "a" would name the same file.
  if (segment.back() == ' ' || segment.back() == '.') return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // As a signed char, a byte such as 0xC3 would be negative and pass for a control character
    // below.
    auto c = static_cast<unsigned char>(segment[i]);
    if (c <= 0x1F || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < segment.size() && static_cast<unsigned char>(segment[i + 1]) <= 0x9F)
      return false;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  return !is_reserved_stem(segment);
}

// Keeps empty segments: "a//b" gives "a", "" and "b", and a trailing slash gives a last "".
// valid_segment then refuses them.
std::vector<std::string_view> split_segments(std::string_view relative) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    segments.push_back(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Examination of one component: a link is refused, a missing entry is fine, anything else unreadable.
Status examine(const std::filesystem::path& path, core::FileOps& fs) {
  auto meta = fs.lstat(path);
  if (meta) return meta->is_symlink ? fail("update_reparse_point_forbidden") : ok();
  // The number has errno's meaning just in the generic category. ENOTDIR means a parent is no
  // directory, so nothing exists at this path either.
  int err = meta.error().value();
  if (meta.error().category() == std::generic_category() && (err == ENOENT || err == ENOTDIR)) return ok();
  return fail("update_path_unreadable");
}

}  // namespace

// ---- paths and digests ----

Status validate_update_relative_path(std::string_view relative) {
  if (relative.empty() || relative.size() > kMaxRelativePathBytes) return fail("update_path_invalid");
  // The length 5 is needed because the literal begins with a NUL; without it the view would be
  // empty and match nothing. Colon and backslash are refused because Windows reads them as drive
  // or stream marks and as a separator.
  if (relative.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string_view::npos) {
    return fail("update_path_invalid");
  }
  // The UTF-8 check must precede the segments: valid_segment relies on it when it looks at the
  // byte after 0xC2.
  if (relative.front() == '/' || !core::is_valid_utf8(relative)) return fail("update_path_invalid");
  for (std::string_view segment : split_segments(relative)) {
    if (!valid_segment(segment)) return fail("update_path_invalid");
  }
  return ok();
}

// For "a/b" it examines the root, root/a and root/a/b, so a link at any of these levels is
// refused. The entry itself may be missing. The answer holds for the moment of the call, which is
// why callers resolve again before later use.
Result<std::filesystem::path> resolve_update_path(const std::filesystem::path& root,
                                                  std::string_view relative, core::FileOps& fs) {
  TRY(validate_update_relative_path(relative));
  std::filesystem::path joined = root;
  TRY(examine(joined, fs));
  for (std::string_view segment : split_segments(relative)) {
    joined /= std::filesystem::path(std::string(segment));
    TRY(examine(joined, fs));
  }
  return joined;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path, core::FileOps& fs) {
  const int fd = TRY_OR(fs.open_read(path), "update_file_read_failed");
  // Left uninitialised: filling 256 KiB per call would cost more than hashing a small file.
  auto storage = std::make_unique_for_overwrite<std::byte[]>(kDigestBufferBytes);
  std::span<std::byte> buffer(storage.get(), kDigestBufferBytes);
  core::Sha256 hasher;
  for (;;) {
    auto n = fs.read(fd, buffer);
    if (!n) {
      if (n.error() == std::errc::broken_pipe) break;
      fs.close(fd);
      return fail("update_file_read_failed");
    }
    if (*n == 0) break;
    // Just the first n bytes were filled by this read; the rest of the buffer may be uninitialised
    // or left from an earlier block.
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(storage.get()), *n));
  }
  fs.close(fd);
  return core::hex_encode(hasher.finish());
}

// A missing file, a wrong size and a wrong digest all give the same mismatch error. The size test
// comes first and spares hashing a file that cannot match.
Status verify_file_digest(const std::filesystem::path& path, std::uint64_t expected_bytes,
                          std::string_view expected_sha256, core::FileOps& fs) {
  auto meta = fs.stat(path);
  if (!meta || !meta->is_regular) return fail("update_content_hash_mismatch");
  const auto sized = TRY_OR(fs.stat(path), "update_file_read_failed");
  if (sized.size != expected_bytes) return fail("update_content_hash_mismatch");
  std::string digest = TRY(sha256_file_hex(path, fs));
  if (digest != expected_sha256) return fail("update_content_hash_mismatch");
  return ok();
}

// Follows links, and a path that cannot be examined counts as no regular file.
bool is_regular_file(const std::filesystem::path& path, core::FileOps& fs) {
  auto meta = fs.stat(path);
  return meta && meta->is_regular;
}

// The result serves as a key for comparing paths regardless of case; files are opened under their
// original spelling.
std::string lowercase_path(std::string_view utf8) {
  return core::to_lower(utf8);
}

// Uppercase digits are refused because digests are later compared as plain text.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- versions and owners ----

Result<UpdateVersion> parse_update_version(std::string_view text) {
  std::array<std::uint64_t, 3> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view number_text =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The test for a fourth number also keeps the array index in range. Ten digits give at most
    // 9999999999, which fits 64 bits, so from_chars cannot overflow below.
    if (count == 3 || number_text.empty() || number_text.size() > 10) return fail("update_version_invalid");
    if (!std::all_of(number_text.begin(), number_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("update_version_invalid");
    }
    if (number_text.size() > 1 && number_text.front() == '0') return fail("update_version_invalid");
    std::from_chars(number_text.data(), number_text.data() + number_text.size(), numbers[count++]);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return fail("update_version_invalid");
  return UpdateVersion{numbers[0], numbers[1], numbers[2]};
}

// Names the layer a path belongs to: "components/conversion/jre/bin/x" gives "conversion-jre".
// Something must follow the component's name, so "components/conversion/jre/" has no owner.
std::optional<std::string> update_path_owner(std::string_view relative) {
  if (std::find(kAppPaths.begin(), kAppPaths.end(), relative) != kAppPaths.end()) return std::string("app");
  if (!relative.starts_with(kComponentPrefix)) return std::nullopt;
  std::string_view rest = relative.substr(kComponentPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  std::string_view name = rest.substr(0, slash);
  if (std::find(kComponentNames.begin(), kComponentNames.end(), name) == kComponentNames.end())
    return std::nullopt;
  return "conversion-" + std::string(name);
}

// ---- validation ----

namespace {

// Checks a package against its layer's files. part_names is shared by all packages of the
// manifest, so no two parts may have the same name, even across layers.
Status validate_package(const std::unordered_set<std::string_view>& layer_paths, std::size_t layer_file_count,
                        const Package& package, bool is_full, std::unordered_set<std::string>& part_names) {
  std::unordered_set<std::string_view> listed(package.files.begin(), package.files.end());
  if (listed.size() != package.files.size() || package.files.size() > layer_file_count) {
    return fail("update_package_invalid");
  }
  for (const std::string& path : package.files) {
    if (!layer_paths.contains(path)) return fail("update_package_invalid");
  }
  // The paths are distinct and all in the layer, so an equal count means the full package lists
  // exactly the layer's files. A delta may list fewer.
  if (is_full && package.files.size() != layer_file_count) return fail("update_package_invalid");
  if (package.parts.empty() || package.parts.size() > kMaxParts) return fail("update_package_invalid");
  for (const Part& part : package.parts) {
    TRY(validate_update_relative_path(part.name));
    // A part name is a single file name, without directories.
    if (part.name.find('/') != std::string::npos) return fail("update_package_invalid");
    if (!part_names.insert(part.name).second) return fail("update_package_invalid");
    if (part.bytes == 0 || part.bytes > kMaxPartBytes) return fail("update_package_invalid");
    if (!is_sha256_text(part.sha256)) return fail("update_package_invalid");
  }
  return ok();
}

}  // namespace

// Checks the limits and then the rules that span layers: ids, lowercased paths and part names are
// unique in the whole manifest. The sets are therefore declared outside the loop.
Status validate_manifest(const Manifest& manifest) {
  UpdateVersion version = TRY(parse_update_version(manifest.version));
  if (manifest.schema_version != 1 || manifest.layout != kManifestLayout ||
      manifest.notes.size() > kMaxNotesBytes || manifest.layers.empty() ||
      manifest.layers.size() > kMaxLayers) {
    return fail("update_manifest_invalid");
  }
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> part_names;
  std::uint64_t total = 0;
  for (const Layer& layer : manifest.layers) {
    if (!ids.insert(layer.id).second) return fail("update_manifest_invalid");
    if (layer.files.empty() || layer.files.size() > kMaxFilesPerLayer) return fail("update_manifest_invalid");
    // The planner skips an optional layer that is not installed, which must not happen to the app.
    if (layer.id == "app" && layer.optional) return fail("update_manifest_invalid");
    std::unordered_set<std::string_view> layer_paths;
    layer_paths.reserve(layer.files.size());
    for (const FileEntry& file : layer.files) {
      TRY(validate_update_relative_path(file.path));
      auto owner = update_path_owner(file.path);
      // Since no layer is empty, this also limits ids to "app" and "conversion-" plus a known
      // component name, so an id can be used in the receipt's path.
      if (!owner || *owner != layer.id) return fail("update_manifest_invalid");
      if (!paths.insert(lowercase_path(file.path)).second) return fail("update_manifest_invalid");
      if (!is_sha256_text(file.sha256) || file.bytes > kMaxFileBytes) return fail("update_manifest_invalid");
      total += file.bytes;
      layer_paths.insert(file.path);
    }
    TRY(validate_package(layer_paths, layer.files.size(), layer.full, true, part_names));
    if (layer.delta) {
      UpdateVersion base = TRY(parse_update_version(layer.delta->base_version));
      // A delta must start from an older version than the one it leads to.
      if (!(base < version)) return fail("update_delta_invalid");
      TRY(validate_package(layer_paths, layer.files.size(), layer.delta->package, false, part_names));
    }
  }
  if (total > kMaxTotalBytes) return fail("update_manifest_invalid");
  // The set holds lowercased paths, so this lookup relies on kProgramFileName being lowercase.
  if (!paths.contains(std::string(kProgramFileName))) return fail("update_manifest_invalid");
  return ok();
}

// ---- plan ----

const std::filesystem::path& layer_root(std::string_view layer_id, const std::filesystem::path& install_root,
                                        const std::filesystem::path& component_root) {
  // Returns a reference to one of the arguments, so callers must pass paths that outlive the
  // result, not temporaries.
  return layer_id == "app" ? install_root : component_root;
}

namespace {

// A missing file counts as changed, and so does one of another size, without hashing. Just a file
// of the right size is read in full.
Result<bool> file_changed(const std::filesystem::path& root, const FileEntry& entry, core::FileOps& fs) {
  std::filesystem::path path = TRY(resolve_update_path(root, entry.path, fs));
  if (!is_regular_file(path, fs)) return true;
  const auto meta = TRY_OR(fs.stat(path), "update_file_read_failed");
  if (meta.size != entry.bytes) return true;
  std::string digest = TRY(sha256_file_hex(path, fs));
  return digest != entry.sha256;
}

// Does no link check, so it serves just to ask whether a file exists. The relative path must be
// validated already: an absolute one would replace the root.
std::filesystem::path plain_join(const std::filesystem::path& root, std::string_view relative) {
  return root / std::filesystem::path(std::string(relative));
}

std::uint64_t package_bytes(const Package& package) {
  std::uint64_t sum = 0;
  for (const Part& part : package.parts) sum += part.bytes;
  return sum;
}

}  // namespace

// Compares the files on disk, not version numbers, with the target, so a damaged file of the
// current version is planned too. Without an installed manifest no removals are planned.
Result<std::vector<LayerPlan>> plan_layered_update(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& component_root,
                                                   std::string_view current_version, const Manifest& target,
                                                   const Manifest* installed, core::FileOps& fs) {
  TRY(validate_manifest(target));
  if (installed) TRY(validate_manifest(*installed));
  std::vector<LayerPlan> plan;
  for (const Layer& layer : target.layers) {
    const std::filesystem::path& root = layer_root(layer.id, install_root, component_root);
    std::filesystem::path receipt =
        TRY(resolve_update_path(root, "component-receipts/" + layer.id + ".json", fs));
    // An optional layer counts as installed if its receipt or at least one of its files exists;
    // otherwise the update does not add it.
    if (layer.optional) {
      bool present = is_regular_file(receipt, fs) ||
                     std::any_of(layer.files.begin(), layer.files.end(), [&](const FileEntry& file) {
                       return is_regular_file(plain_join(root, file.path), fs);
                     });
      if (!present) continue;
    }
    LayerPlan entry;
    entry.layer_id = layer.id;
    for (const FileEntry& file : layer.files) {
      if (TRY(file_changed(root, file, fs))) entry.changes.push_back(file);
    }
    // Removes what the old manifest listed, the new one does not and the disk still holds. Files
    // that neither manifest names are left out of the plan.
    if (installed) {
      std::unordered_set<std::string> target_paths;
      target_paths.reserve(layer.files.size());
      for (const FileEntry& file : layer.files) target_paths.insert(lowercase_path(file.path));
      for (const Layer& old_layer : installed->layers) {
        if (old_layer.id != layer.id) continue;
        for (const FileEntry& file : old_layer.files) {
          // Compared without case, so a path whose case alone changed is not removed; on a file
          // system that ignores case, that would delete the new file.
          if (!target_paths.contains(lowercase_path(file.path)) &&
              is_regular_file(plain_join(root, file.path), fs)) {
            entry.removed.push_back(file.path);
          }
        }
      }
    }
    // Comparing text is enough, since a valid version has one spelling.
    if (layer.delta && layer.delta->base_version == current_version) {
      const std::vector<std::string>& delta_files = layer.delta->package.files;
      std::unordered_set<std::string_view> carried(delta_files.begin(), delta_files.end());
      // The delta serves only if it carries every changed file. With a and b changed and a delta
      // holding just a, for instance after b was damaged, the full package is used.
      entry.use_delta =
          entry.changes.empty() ||
          (!delta_files.empty() && std::all_of(entry.changes.begin(), entry.changes.end(),
                                               [&](const FileEntry& f) { return carried.contains(f.path); }));
    }
    // With nothing changed there is nothing to download, whatever use_delta says.
    if (!entry.changes.empty())
      entry.download_bytes = package_bytes(entry.use_delta ? layer.delta->package : layer.full);
    // Added even without changes, so that the apply step still checks all files of this layer at
    // the end.
    plan.push_back(std::move(entry));
  }
  // A layer the target no longer has gets an entry with removals alone, for those of its files
  // still on disk.
  if (installed) {
    for (const Layer& old_layer : installed->layers) {
      bool kept = std::any_of(target.layers.begin(), target.layers.end(),
                              [&](const Layer& layer) { return layer.id == old_layer.id; });
      if (kept) continue;
      const std::filesystem::path& root = layer_root(old_layer.id, install_root, component_root);
      LayerPlan entry;
      entry.layer_id = old_layer.id;
      for (const FileEntry& file : old_layer.files) {
        if (is_regular_file(plain_join(root, file.path), fs)) entry.removed.push_back(file.path);
      }
      plan.push_back(std::move(entry));
    }
  }
  return plan;
}

}  // namespace tavolet::update_core

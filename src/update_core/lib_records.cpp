// Strict reading and writing of the manifest records. A record is an object with exactly its keys, or an
// array of all its values in table order.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "update_core/lib.h"

namespace tavolet::update_core {
namespace {

using nlohmann::json;

// One key of a record. Its index in a table is both its slot in the values array and its position
// in the array form, so reordering a table changes which arrays are accepted.
struct Field {
  std::string_view name;
  bool required;
};

// Fills values[i] with the value of fields[i] (nullptr when an optional field is absent).
template <std::size_t N>
bool record_values(const json& value, const std::array<Field, N>& fields,
                   std::array<const json*, N>& values) {
  // Callers pass an uninitialised array, and a null slot later means that the key was absent.
  values.fill(nullptr);
  if (value.is_array()) {
    // The array form cannot leave out a value, optional or not: a layer needs all five, with null
    // in the last place for no delta.
    if (value.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) values[i] = &value[i];
    return true;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t i = 0;
    while (i < N && fields[i].name != it.key()) ++i;
    // An unlisted key fails the whole record, so a reader without a newly added field refuses
    // manifests that carry it.
    if (i == N) return false;
    values[i] = &it.value();
  }
  for (std::size_t i = 0; i < N; ++i) {
    // After success the slot of a required field can be dereferenced unchecked; only optional
    // slots still need a null test.
    if (fields[i].required && values[i] == nullptr) return false;
  }
  return true;
}

bool read_string(const json* value, std::string& out) {
  if (!value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

// Accepts only numbers stored as unsigned: parsed 5 passes, while -5, 5.0 and "5" fail. A value
// built in code from a signed int is refused too, even when it is positive.
bool read_u64(const json* value, std::uint64_t& out) {
  if (!value->is_number_unsigned()) return false;
  out = value->get<std::uint64_t>();
  return true;
}

// The reader fills one record per item and reports success. On failure out keeps the items read
// before the bad one, so callers must drop the whole result.
template <class T, class Reader>
bool read_list(const json* value, std::vector<T>& out, Reader reader) {
  if (!value->is_array()) return false;
  out.clear();
  out.reserve(value->size());
  for (const json& item : *value) {
    // A fresh record for each item keeps values from an earlier item from leaking into it.
    T record;
    if (!reader(item, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

bool read_file_entry(const json& value, FileEntry& out) {
  static constexpr std::array<Field, 3> kFields{{{"path", true}, {"bytes", true}, {"sha256", true}}};
  std::array<const json*, 3> v;
  // record_values must come first: the chain stops at the first failure, so the slots are read
  // only once they have been filled.
  return record_values(value, kFields, v) && read_string(v[0], out.path) && read_u64(v[1], out.bytes) &&
         read_string(v[2], out.sha256);
}

bool read_part(const json& value, Part& out) {
  static constexpr std::array<Field, 4> kFields{
      {{"name", true}, {"url", true}, {"bytes", true}, {"sha256", true}}};
  std::array<const json*, 4> v;
  return record_values(value, kFields, v) && read_string(v[0], out.name) && read_string(v[1], out.url) &&
         read_u64(v[2], out.bytes) && read_string(v[3], out.sha256);
}

// The files are bare strings, so a small lambda adapts read_string, which takes a pointer, to the
// reference that read_list hands out.
bool read_package(const json& value, Package& out) {
  static constexpr std::array<Field, 2> kFields{{{"parts", true}, {"files", true}}};
  std::array<const json*, 2> v;
  return record_values(value, kFields, v) && read_list(v[0], out.parts, read_part) &&
         read_list(v[1], out.files,
                   [](const json& item, std::string& path) { return read_string(&item, path); });
}

bool read_delta(const json& value, DeltaPackage& out) {
  static constexpr std::array<Field, 2> kFields{{{"baseVersion", true}, {"package", true}}};
  std::array<const json*, 2> v;
  return record_values(value, kFields, v) && read_string(v[0], out.base_version) &&
         read_package(*v[1], out.package);
}

bool read_layer_record(const json& value, Layer& out) {
  static constexpr std::array<Field, 5> kFields{
      {{"id", true}, {"optional", false}, {"files", true}, {"full", true}, {"delta", false}}};
  std::array<const json*, 5> v;
  if (!record_values(value, kFields, v) || !read_string(v[0], out.id)) return false;
  out.optional = false;
  // An absent "optional" means false, but an explicit null is refused, unlike for "delta".
  if (v[1] != nullptr) {
    if (!v[1]->is_boolean()) return false;
    out.optional = v[1]->get<bool>();
  }
  if (!read_list(v[2], out.files, read_file_entry) || !read_package(*v[3], out.full)) return false;
  out.delta.reset();
  // Absent and null both mean no delta; layer_to_json writes the null form, so its output has to
  // be readable here.
  if (v[4] != nullptr && !v[4]->is_null()) {
    DeltaPackage delta;
    if (!read_delta(*v[4], delta)) return false;
    out.delta = std::move(delta);
  }
  return true;
}

bool read_manifest_record(const json& value, Manifest& out) {
  static constexpr std::array<Field, 5> kFields{
      {{"schemaVersion", true}, {"layout", true}, {"version", true}, {"notes", true}, {"layers", true}}};
  std::array<const json*, 5> v;
  // Read at full width and range-checked before narrowing: 4294967297 would otherwise be cast to 1
  // and pass for another schema version.
  std::uint64_t schema = 0;
  if (!record_values(value, kFields, v) || !read_u64(v[0], schema) ||
      schema > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out.schema_version = static_cast<std::uint32_t>(schema);
  return read_string(v[1], out.layout) && read_string(v[2], out.version) && read_string(v[3], out.notes) &&
         read_list(v[4], out.layers, read_layer_record);
}

nlohmann::ordered_json package_to_json(const Package& package) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const Part& part : package.parts) {
    // Each inner pair starts with a string, which makes the library build an object here and not
    // an array of arrays.
    parts.push_back({{"name", part.name}, {"url", part.url}, {"bytes", part.bytes}, {"sha256", part.sha256}});
  }
  nlohmann::ordered_json out;
  out["parts"] = std::move(parts);
  out["files"] = package.files;
  return out;
}

}  // namespace

// Checks shape and types only. The limits on counts and sizes, and the meaning of paths and
// versions, are left to validate_manifest, which the caller must run. The value is dereferenced
// only when parsing succeeded.
Result<Manifest> read_manifest(std::string_view json_text) {
  auto value = core::parse_strict_json(json_text, "update_manifest_invalid");
  Manifest manifest;
  if (!value || !read_manifest_record(*value, manifest)) return core::fail("update_manifest_invalid");
  return manifest;
}

Result<Layer> read_layer(const json& value) {
  Layer layer;
  if (!read_layer_record(value, layer)) return core::fail("update_manifest_invalid");
  return layer;
}

// Writes all five keys even when they hold defaults, under the names that read_layer_record
// expects, so a written layer can be read back. A key renamed here must be renamed in that table
// too.
nlohmann::ordered_json layer_to_json(const Layer& layer) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileEntry& file : layer.files) {
    files.push_back({{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}});
  }
  nlohmann::ordered_json out;
  out["id"] = layer.id;
  out["optional"] = layer.optional;
  out["files"] = std::move(files);
  out["full"] = package_to_json(layer.full);
  if (layer.delta) {
    nlohmann::ordered_json delta;
    delta["baseVersion"] = layer.delta->base_version;
    delta["package"] = package_to_json(layer.delta->package);
    out["delta"] = std::move(delta);
  } else {
    out["delta"] = nullptr;
  }
  return out;
}

nlohmann::ordered_json manifest_to_json(const Manifest& manifest) {
  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  for (const Layer& layer : manifest.layers) layers.push_back(layer_to_json(layer));
  nlohmann::ordered_json out;
  out["schemaVersion"] = manifest.schema_version;
  out["layout"] = manifest.layout;
  out["version"] = manifest.version;
  out["notes"] = manifest.notes;
  out["layers"] = std::move(layers);
  return out;
}

}  // namespace tavolet::update_core

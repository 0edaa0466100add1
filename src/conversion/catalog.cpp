/*
 * Parses the catalogue of converter components, and selects, sums and names paths from it.
 * load_conversion_catalog chooses the text once: an installed replacement first, then the file
 * named in the settings, then the text linked into the program. A CatalogCell gets a view of that
 * text, parses it on the first get and keeps the outcome.
 */
#include "conversion/catalog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "core/builtin_settings.h"
#include "core/json.h"

namespace tavolet::conversion {

namespace {

constexpr std::string_view kInvalid = "conversion_catalog_invalid";

}  // namespace

// Defined by the build: the catalogue of the component layout the build step made.
extern "C" const char tavolet_conversion_catalog_text[];
extern "C" const unsigned long tavolet_conversion_catalog_size;

// One bad component refuses the whole document, never just its own entry. An empty array is valid
// and gives an empty catalogue.
core::Result<Catalog> parse_conversion_catalog(std::string_view text) {
  auto document = TRY_OR(core::parse_strict_json(text, kInvalid), std::string(kInvalid));
  if (!document.is_array()) return core::fail(std::string(kInvalid));
  Catalog catalog;
  catalog.reserve(document.size());
  for (const auto& value : document) {
    if (!value.is_object()) return core::fail(std::string(kInvalid));
    Component component;
    for (auto [key, target] : {std::pair{"id", &component.id}, std::pair{"name", &component.name},
                               std::pair{"version", &component.version}}) {
      auto found = value.find(key);
      if (found == value.end() || !found->is_string()) return core::fail(std::string(kInvalid));
      *target = found->get<std::string>();
    }
    auto layer = value.find("layer");
    if (layer == value.end()) return core::fail(std::string(kInvalid));
    component.layer = TRY_OR(update_core::read_layer(*layer), std::string(kInvalid));
    catalog.push_back(std::move(component));
  }
  return catalog;
}

// outcome_ starts as a failure, so the lambda writes on success alone and a failed parse needs no
// branch. call_once counts as done either way.
core::Result<std::shared_ptr<const Catalog>> CatalogCell::get() {
  std::call_once(once_, [this] {
    if (auto parsed = parse_conversion_catalog(text_))
      outcome_ = std::make_shared<const Catalog>(std::move(*parsed));
  });
  return outcome_;
}

namespace {

std::string& replacement_text() {
  static std::string text;
  return text;
}
std::atomic<bool> replaced{false};
std::atomic<bool> loaded{false};

}  // namespace

std::string_view builtin_conversion_catalog_text() {
  return std::string_view(tavolet_conversion_catalog_text, tavolet_conversion_catalog_size);
}

bool replace_conversion_catalog_text(std::string text) {
  // After the load the cell may hold a view into the replacement string; assigning to it then
  // could leave that view pointing at freed storage.
  if (loaded.load()) return false;
  replacement_text() = std::move(text);
  replaced.store(true);
  return true;
}

core::Result<std::shared_ptr<const Catalog>> load_conversion_catalog() {
  static CatalogCell cell = [] {
    loaded.store(true);
    // A replacement installed earlier wins over the settings file. The file's text goes into the
    // same static string, which outlives this lambda as the cell's view requires.
    if (const auto& file = core::builtin_settings()->conversion_catalog_file; !replaced.load() && !file.empty()) {
      // A catalogue file that cannot be read makes the catalogue invalid, as a damaged one would.
      std::ifstream in(file, std::ios::binary);
      replacement_text() = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
      replaced.store(true);
    }
    // CatalogCell has a once_flag and can be neither copied nor moved, so it must be returned as a
    // temporary, which is built directly in the static.
    return CatalogCell(replaced.load() ? std::string_view(replacement_text()) : builtin_conversion_catalog_text());
  }();
  return cell.get();
}

// Walks the catalogue, not the ids: for a catalogue a, b, c the ids b, a, b give a, b. An unknown
// id is dropped without an error.
Catalog select_catalog_components(const Catalog& catalog, std::span<const std::string> ids) {
  Catalog selected;
  for (const auto& component : catalog)
    if (std::find(ids.begin(), ids.end(), component.id) != ids.end()) selected.push_back(component);
  return selected;
}

// Sums the parts of the full download, whereas the installed size sums the layer's files, so the
// two can differ.
std::uint64_t component_download_bytes(const Component& component) {
  std::uint64_t sum = 0;
  for (const auto& part : component.layer.full.parts) sum += part.bytes;
  return sum;
}

std::uint64_t component_installed_bytes(const Component& component) {
  std::uint64_t sum = 0;
  for (const auto& file : component.layer.files) sum += file.bytes;
  return sum;
}

// Uses the id of the layer, not that of the component.
std::string component_receipt_path(const Component& component) {
  return std::string(kReceiptsFolder) + component.layer.id + ".json";
}

}  // namespace tavolet::conversion

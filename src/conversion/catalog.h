// The converter components the program knows: one JSON document built into the program, parsed once per
// process. Each component is described by the update engine's layer record, so the engine downloads,
// verifies and stages it like any other layer.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update_core/lib.h"

namespace tavolet::conversion {

struct Component {
  std::string id;
  std::string name;
  std::string version;
  update_core::Layer layer;
};

using Catalog = std::vector<Component>;

inline constexpr std::string_view kComponentsFolder = "components/conversion/";
inline constexpr std::string_view kReceiptsFolder = "component-receipts/";

// The document as a JSON array of components: a missing, duplicated or mistyped key, or anything but white
// space after the array, answers "conversion_catalog_invalid" without detail. Unknown keys of a component
// are ignored; the layer is read with the manifest's rules.
core::Result<Catalog> parse_conversion_catalog(std::string_view text);

// One outcome held for the rest of the process: the first call parses, concurrent first calls wait for it,
// later calls answer the stored outcome (a failure included) without parsing again.
class CatalogCell {
 public:
  explicit CatalogCell(std::string_view text) : text_(text) {}
  core::Result<std::shared_ptr<const Catalog>> get();

 private:
  std::string_view text_;
  std::once_flag once_;
  core::Result<std::shared_ptr<const Catalog>> outcome_ = core::fail("conversion_catalog_invalid");
};

// The built-in document (the one the build step made from the components it laid out).
std::string_view builtin_conversion_catalog_text();
// Replaces the document the process reads; only before the first load_conversion_catalog (tests install
// the catalogue of their scripted worker this way). Answers false when the catalogue was already read.
bool replace_conversion_catalog_text(std::string text);

// The process-wide catalogue, a shared read-only view.
core::Result<std::shared_ptr<const Catalog>> load_conversion_catalog();

// Copies of the components whose id is among the requested ones, in catalogue order, each once.
Catalog select_catalog_components(const Catalog& catalog, std::span<const std::string> ids);

// The sums the status shows.
std::uint64_t component_download_bytes(const Component& component);
std::uint64_t component_installed_bytes(const Component& component);
// "component-receipts/conversion-<id>.json".
std::string component_receipt_path(const Component& component);

}  // namespace tavolet::conversion

// Which formats the worker can make of some files, answered from a cache keyed by file-name extension. The
// cache is bound to a signature of PATH, the five-minute period since start-up and the installed components
// (receipts, folders and programs), so it empties itself when any of them changes.
#pragma once

#include <string>

#include "conversion/conversion_state.h"

namespace tavolet::conversion {

inline constexpr std::size_t kMaxFormatCacheKeys = 512;
inline constexpr std::chrono::seconds kFormatCachePeriod{300};

// The cache key of one file: a known compound extension ("tar.gz", "kepub.epub", ...), otherwise the text
// after the last dot of the name, lowercased (ASCII); empty for a name without one.
std::string format_extension_key(const std::filesystem::path& file);
// The key of several extensions: their JSON array text, compact, in ascending order.
std::string format_set_key(const std::vector<std::string>& sorted_keys);

core::Result<std::string> conversion_components_signature(const ConversionState& state);

// One "inspect" run of the worker on a private job record: the shared slot is not claimed.
core::Result<nlohmann::json> request_worker_inspection(const ConversionState& state, const Paths& files,
                                                       const CancelFlag& cancel);

core::Result<nlohmann::json> inspect_conversion_formats(const ConversionState& state, const Paths& files,
                                                        const CancelFlag& cancel);

bool is_core_component_installed(const ConversionState& state);

// Fills the cache ahead of time from empty files of the usual extensions, on a thread of the owner, unless a
// warm-up runs already.
void start_format_warmup(const ConversionState& state, RunThreads& threads);
// The warm-up's body: stops early when a run holds the job slot; swallows every error.
void warm_format_cache(const ConversionState& state);

}  // namespace tavolet::conversion

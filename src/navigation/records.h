// The catalogue records as the makers' service sends them and as the default catalogue is cached: an entry,
// a record (entry, revision, two optional flags) and a page. Reading never repairs: one bad member fails the
// whole page. NavigationSnapshot is the page with the identity it was read for, as the workbench receives it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::navigation {

// Every caller replaces it by its own code; the wording is never shown.
inline constexpr std::string_view kNavigationRecordInvalid = "navigation_record_invalid";
inline constexpr std::size_t kMaxNavigationTextDepth = 128;

struct NavigationEntry {
  std::string id;
  std::string name;
  std::string url;
  std::string note;
  std::string cat;
  bool operator==(const NavigationEntry&) const = default;
};

struct NavigationRecord {
  NavigationEntry entry;
  std::uint64_t revision = 0;
  std::optional<bool> published;  // none: not stated
  std::optional<bool> initial;
  bool operator==(const NavigationRecord&) const = default;
};

struct NavigationPage {
  std::vector<NavigationRecord> records;
  std::vector<std::string> categories;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 100;
  std::uint64_t revision = 0;
  bool initialized = false;
  bool cleanup_notice = false;
  std::string source;
  bool operator==(const NavigationPage&) const = default;
};

struct NavigationSnapshot {
  std::string namespace_name;
  std::uint64_t generation = 0;
  bool signed_in = false;
  std::optional<std::int64_t> user_id;
  NavigationPage page;
  bool operator==(const NavigationSnapshot&) const = default;
};

// A parsed value (a service reply keeps the last of repeated members).
core::Result<NavigationPage> navigation_page_from_json(const nlohmann::json& value);
// JSON text (the cached default catalogue): strict, repeated members and nesting past 128 refused.
core::Result<NavigationPage> navigation_page_from_text(std::string_view text);
// Compact, members in their fixed order, flags only when stated.
core::Result<std::string> navigation_page_to_json(const NavigationPage& page);

nlohmann::ordered_json navigation_record_json(const NavigationRecord& record);
// {"namespace","generation","signedIn","userId", then the page's members}.
nlohmann::ordered_json navigation_snapshot_json(const NavigationSnapshot& snapshot);

}  // namespace tavolet::navigation

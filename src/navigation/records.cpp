/*
 * Turns navigation pages from JSON into typed values and back. Reading goes from page to record to
 * entry, picking the members by a table of names, and the first mismatch ends the whole read with
 * one error, so no partial page comes out. Pages and records may also arrive as arrays read by
 * position, while writing uses objects alone. The page text and the snapshot share one writer for
 * the page's members, and ordered JSON keeps these in the order they are put.
 */
#include "navigation/records.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

core::Error invalid() {
  return core::Error(std::string(kNavigationRecordInvalid));
}

core::Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid());
  return value.get<std::string>();
}

core::Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid());
  return value.get<bool>();
}

// Null counts as not given, the same as a missing member.
core::Result<std::optional<bool>> read_flag(const json& value) {
  if (value.is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(read_bool(value)));
}

// Integers written as integers only: no fraction, no exponent, nothing negative, nothing past max.
core::Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max) {
  // The comparison with max is made in 64 bits, before a caller narrows the number: a page of
  // 4294967296 is refused, not cut to 0.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    const auto number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (number <= max) return number;
  }
  return std::unexpected(invalid());
}

// The members of a type, by name or, for an array form, by position.
template <std::size_t N>
core::Result<std::array<const json*, N>> members(const json& value,
                                                 const std::array<std::string_view, N>& names,
                                                 std::size_t min_array, bool array_allowed) {
  // The pointers lead into value, which must outlive them. A member that is missing stays null,
  // and the caller decides whether it was required; names not in the table are ignored.
  std::array<const json*, N> found{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) found[i] = &*it;
    }
  } else if (array_allowed && value.is_array() && value.size() >= min_array && value.size() <= N) {
    // A shorter array leaves the last members null, so only trailing members can be left out in
    // this form.
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
  } else {
    return std::unexpected(invalid());
  }
  return found;
}

core::Result<NavigationEntry> read_entry(const json& value) {
  static constexpr std::array<std::string_view, 5> kNames{"id", "name", "url", "note", "cat"};
  // Objects only, so the minimum length of 0 plays no part.
  const auto m = TRY(members(value, kNames, 0, false));
  // A member must be present, but an empty string is accepted here; the rules for drafts are not
  // applied.
  for (const auto* member : m)
    if (member == nullptr) return std::unexpected(invalid());
  NavigationEntry entry;
  entry.id = TRY(read_text(*m[0]));
  entry.name = TRY(read_text(*m[1]));
  entry.url = TRY(read_text(*m[2]));
  entry.note = TRY(read_text(*m[3]));
  entry.cat = TRY(read_text(*m[4]));
  return entry;
}

core::Result<NavigationRecord> read_record(const json& value) {
  static constexpr std::array<std::string_view, 4> kNames{"entry", "revision", "published", "initial"};
  // Entry and revision are required, the two flags are not: [entry, 7, true] gives revision 7,
  // published true and initial unset.
  const auto m = TRY(members(value, kNames, 2, true));
  if (m[0] == nullptr || m[1] == nullptr) return std::unexpected(invalid());
  NavigationRecord record;
  record.entry = TRY(read_entry(*m[0]));
  record.revision = TRY(read_unsigned(*m[1], std::numeric_limits<std::uint64_t>::max()));
  if (m[2] != nullptr) record.published = TRY(read_flag(*m[2]));
  if (m[3] != nullptr) record.initial = TRY(read_flag(*m[3]));
  return record;
}

// A plain value has depth 0, an empty array 1. A page with one record has 4: page, records,
// record, entry.
std::size_t depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

ordered_json entry_json(const NavigationEntry& entry) {
  ordered_json out = ordered_json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["url"] = entry.url;
  out["note"] = entry.note;
  out["cat"] = entry.cat;
  return out;
}

// The names must stay the same as those in navigation_page_from_json, which requires all nine; a
// renamed one would make a written page unreadable.
void put_page_members(ordered_json& out, const NavigationPage& page) {
  ordered_json records = ordered_json::array();
  for (const auto& record : page.records) records.push_back(navigation_record_json(record));
  out["records"] = std::move(records);
  out["categories"] = page.categories;
  out["total"] = page.total;
  out["page"] = page.page;
  out["pageSize"] = page.page_size;
  out["revision"] = page.revision;
  out["initialized"] = page.initialized;
  out["cleanupNotice"] = page.cleanup_notice;
  out["source"] = page.source;
}

}  // namespace

core::Result<NavigationPage> navigation_page_from_json(const json& value) {
  // The order is that of the array form and of the indexes used below, so a new name in the middle
  // would shift both.
  static constexpr std::array<std::string_view, 9> kNames{"records",     "categories",    "total",
                                                          "page",        "pageSize",      "revision",
                                                          "initialized", "cleanupNotice", "source"};
  // The minimum equals the number of names, so the array form must have exactly nine elements.
  const auto m = TRY(members(value, kNames, 9, true));
  for (const auto* member : m)
    if (member == nullptr) return std::unexpected(invalid());
  NavigationPage page;
  // Needed before the loops, as the library would also walk the values of an object, or a lone
  // string as one element.
  if (!m[0]->is_array() || !m[1]->is_array()) return std::unexpected(invalid());
  page.records.reserve(m[0]->size());
  for (const auto& record : *m[0]) page.records.push_back(TRY(read_record(record)));
  for (const auto& category : *m[1]) page.categories.push_back(TRY(read_text(category)));
  constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  // Taken as sent and not compared with the number of records, since a page may hold only a part
  // of the total.
  page.total = TRY(read_unsigned(*m[2], kU64));
  // The limit of 32 bits in the read makes the cast lossless.
  page.page = static_cast<std::uint32_t>(TRY(read_unsigned(*m[3], kU32)));
  page.page_size = static_cast<std::uint32_t>(TRY(read_unsigned(*m[4], kU32)));
  page.revision = TRY(read_unsigned(*m[5], kU64));
  page.initialized = TRY(read_bool(*m[6]));
  page.cleanup_notice = TRY(read_bool(*m[7]));
  page.source = TRY(read_text(*m[8]));
  return page;
}

core::Result<NavigationPage> navigation_page_from_text(std::string_view text) {
  auto value = core::parse_strict_json(text, kNavigationRecordInvalid);
  if (!value) return std::unexpected(invalid());
  // Covers the whole text, including members the reader would ignore, and comes before any record
  // is built.
  if (depth_of(*value) > kMaxNavigationTextDepth) return std::unexpected(invalid());
  return navigation_page_from_json(*value);
}

ordered_json navigation_record_json(const NavigationRecord& record) {
  ordered_json out = ordered_json::object();
  out["entry"] = entry_json(record.entry);
  out["revision"] = record.revision;
  // Tests whether the flag is set, not its value: false is written as false, and an unset flag is
  // left out and so reads back as unset.
  if (record.published) out["published"] = *record.published;
  if (record.initial) out["initial"] = *record.initial;
  return out;
}

// Unlike the other writers here it makes text, and so it can fail; they return JSON values.
core::Result<std::string> navigation_page_to_json(const NavigationPage& page) {
  ordered_json out = ordered_json::object();
  put_page_members(out, page);
  return core::write_json(out, kNavigationRecordInvalid);
}

ordered_json navigation_snapshot_json(const NavigationSnapshot& snapshot) {
  ordered_json out = ordered_json::object();
  out["namespace"] = snapshot.namespace_name;
  out["generation"] = snapshot.generation;
  out["signedIn"] = snapshot.signed_in;
  // Written as null without a user, so the key is present either way, unlike a record's unset
  // flags.
  out["userId"] = snapshot.user_id ? ordered_json(*snapshot.user_id) : ordered_json(nullptr);
  // The page's members lie beside the account's, not in an object of their own. As the reader
  // ignores names it does not know, the four extra ones do not stop a snapshot from being read as
  // a page.
  put_page_members(out, snapshot.page);
  return out;
}

}  // namespace tavolet::navigation

/*
 * Converts the account service's records between JSON and the client's structs, in both
 * directions. A reply body is parsed once, then handed to the reader for its type, which fills a
 * struct through ServiceObject and answers nothing if a field is missing or has the wrong type.
 * Readers for larger records call those for their parts, so a fault in a part rejects the whole
 * record. The writers produce camelCase keys in a fixed order, whichever key form was read, and
 * write absent optional values as null.
 */
#include "account/service_records.h"

#include <nlohmann/json.hpp>

#include "account/record_reader.h"

namespace tavolet::account {

using detail::ServiceObject;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keeps the key in the output with null as its value, so the set of keys does not depend on which
// values are known.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Shared body of the AccountReply readers below. Text that does not parse and a record the reader
// refuses both come back as nothing, so the caller cannot tell them apart.
template <class T, class Reader>
std::optional<T> read_body(std::string_view body, Reader reader) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  return reader(*value);
}

std::optional<ClientAiConfig> read_ai_config(const json& value) {
  ServiceObject in(value);
  ClientAiConfig out;
  in.required(out.enabled, "enabled");
  in.required(out.provider, "provider");
  in.required(out.model, "model");
  // An absent ready or vision reads as false, so a capability counts as available only when the
  // service says so.
  in.defaulted(out.ready, false, "ready");
  in.defaulted(out.vision, false, "vision");
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<ClientRecordingConfig> read_recording_config(const json& value) {
  ServiceObject in(value);
  ClientRecordingConfig out;
  in.required(out.enabled, "enabled");
  // Only keys of several words need the second, snake_case form; single words look the same in
  // both.
  in.required(out.cloud_transcription_enabled, "cloudTranscriptionEnabled", "cloud_transcription_enabled");
  in.required(out.provider, "provider");
  in.required(out.model, "model");
  in.defaulted(out.ready, false, "ready");
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<AnnouncementContentKind> read_content_kind(const json& value) {
  // Checked first because get_ref throws when the value is not a string; a number or null is
  // refused without an exception.
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "announcement") return AnnouncementContentKind::announcement;
  if (text == "news") return AnnouncementContentKind::news;
  if (text == "advertisement") return AnnouncementContentKind::advertisement;
  // An unknown kind is refused, not mapped to a default, and the caller then rejects the whole
  // announcement. Matching is exact, so "News" is unknown too.
  return std::nullopt;
}

}  // namespace

// The names match those read_content_kind accepts, so a written kind can be read back; a new kind
// has to be added in both places. The views point at string literals and stay valid for the whole
// run.
std::string_view announcement_content_kind_name(AnnouncementContentKind kind) {
  switch (kind) {
    case AnnouncementContentKind::news:
      return "news";
    case AnnouncementContentKind::advertisement:
      return "advertisement";
    case AnnouncementContentKind::announcement:
      // Leaves the switch for the shared return below, which also answers for a value outside the
      // enumeration.
      break;
  }
  return "announcement";
}

std::optional<ClientUser> read_client_user(const json& value) {
  ServiceObject in(value);
  ClientUser out;
  in.required(out.id, "id");
  in.required(out.username, "username");
  in.required(out.display_name, "displayName", "display_name");
  // For the optional fields, an absent key and null give the same empty value.
  in.optional(out.created_at, "createdAt", "created_at");
  in.optional(out.phone_masked, "phoneMasked", "phone_masked");
  // The two defaults differ: with both keys absent, binding a phone is not offered and the account
  // counts as having a password.
  in.defaulted(out.phone_binding_available, false, "phoneBindingAvailable", "phone_binding_available");
  in.defaulted(out.password_set, true, "passwordSet", "password_set");
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<ClientConfig> read_client_config(const json& value) {
  ServiceObject in(value);
  ClientConfig out;
  in.required(out.revision, "revision");
  // Both sections must be present and valid; a configuration without "recording" is rejected even
  // if "ai" is complete.
  in.nested(out.ai, read_ai_config, "ai");
  in.nested(out.recording, read_recording_config, "recording");
  in.required(out.updated_at, "updatedAt", "updated_at");
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<Announcement> read_announcement(const json& value) {
  ServiceObject in(value);
  Announcement out;
  in.required(out.id, "id");
  in.required(out.title, "title");
  in.required(out.body, "body");
  in.required(out.severity, "severity");
  // An absent key keeps the default kind of Announcement. A key that is present has to name a
  // known kind, so null is rejected here, unlike in the optional fields.
  if (const auto* kind = in.find("contentKind", "content_kind")) {
    if (auto read = read_content_kind(*kind))
      out.content_kind = *read;
    else
      in.reject();
  }
  in.optional(out.starts_at, "startsAt", "starts_at");
  in.optional(out.ends_at, "endsAt", "ends_at");
  in.required(out.updated_at, "updatedAt", "updated_at");
  // Also catches a contentKind given in both key forms: find answers null for it, which looks like
  // an absent key above, but marks the record as bad.
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<AnnouncementsResponse> read_announcements_response(const json& value) {
  ServiceObject in(value);
  const auto* items = in.find("items");
  // An empty array is valid and gives an empty list; a missing or non-array "items" is a malformed
  // reply.
  if (!in.ok() || !items || !items->is_array()) return std::nullopt;
  AnnouncementsResponse out;
  out.items.reserve(items->size());
  for (const auto& item : *items) {
    auto notice = read_announcement(item);
    // One bad announcement rejects the whole list, so the caller gets the complete set or nothing,
    // not a silently shortened list.
    if (!notice) return std::nullopt;
    out.items.push_back(std::move(*notice));
  }
  return out;
}

std::optional<DailyServiceUsage> read_daily_service_usage(const json& value) {
  ServiceObject in(value);
  DailyServiceUsage out;
  // The six basic counters are required. They are taken as sent: nothing checks that the remaining
  // amount equals the limit minus the used amount.
  in.required(out.requests_used, "requestsUsed", "requests_used");
  in.required(out.requests_limit, "requestsLimit", "requests_limit");
  in.required(out.requests_remaining, "requestsRemaining", "requests_remaining");
  in.required(out.units_used, "unitsUsed", "units_used");
  in.required(out.units_limit, "unitsLimit", "units_limit");
  in.required(out.units_remaining, "unitsRemaining", "units_remaining");
  // These stay empty when the service does not send them, which keeps "not reported" distinct from
  // a reported 0.
  in.optional(out.free_units_remaining, "freeUnitsRemaining", "free_units_remaining");
  in.optional(out.bonus_units_remaining, "bonusUnitsRemaining", "bonus_units_remaining");
  in.optional(out.bonus_requests_remaining, "bonusRequestsRemaining", "bonus_requests_remaining");
  in.optional(out.today_units_remaining, "todayUnitsRemaining", "today_units_remaining");
  in.optional(out.today_requests_remaining, "todayRequestsRemaining", "today_requests_remaining");
  in.optional(out.daily_extra_units, "dailyExtraUnits", "daily_extra_units");
  in.optional(out.daily_extra_requests, "dailyExtraRequests", "daily_extra_requests");
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<ClientDailyUsage> read_client_daily_usage(const json& value) {
  ServiceObject in(value);
  ClientDailyUsage out;
  in.required(out.day, "day");
  in.optional(out.resets_at, "resetsAt", "resets_at");
  // Both services use the same record shape and reader, and both are required; usage for only one
  // of them is rejected.
  in.nested(out.ai, read_daily_service_usage, "ai");
  in.nested(out.asr, read_daily_service_usage, "asr");
  if (!in.ok()) return std::nullopt;
  return out;
}

// ordered_json keeps the keys in the order listed here, where plain json would sort them by name.
// The output can be read back by read_client_user.
ordered_json client_user_json(const ClientUser& user) {
  return ordered_json{{"id", user.id},
                      {"username", user.username},
                      {"displayName", user.display_name},
                      {"createdAt", or_null(user.created_at)},
                      {"phoneMasked", or_null(user.phone_masked)},
                      {"phoneBindingAvailable", user.phone_binding_available},
                      {"passwordSet", user.password_set}};
}

// Writes ready and vision even when the service left them out, so the reader's defaults appear as
// explicit false values.
ordered_json client_config_json(const ClientConfig& config) {
  const auto& ai = config.ai;
  const auto& recording = config.recording;
  return ordered_json{
      {"revision", config.revision},
      {"ai", ordered_json{{"enabled", ai.enabled},
                          {"provider", ai.provider},
                          {"model", ai.model},
                          {"ready", ai.ready},
                          {"vision", ai.vision}}},
      {"recording", ordered_json{{"enabled", recording.enabled},
                                 {"cloudTranscriptionEnabled", recording.cloud_transcription_enabled},
                                 {"provider", recording.provider},
                                 {"model", recording.model},
                                 {"ready", recording.ready}}},
      {"updatedAt", config.updated_at}};
}

// Used for both sections of the daily usage. Values the service did not report are written as
// null, not 0, so they do not look like a used-up allowance.
ordered_json daily_service_usage_json(const DailyServiceUsage& usage) {
  return ordered_json{{"requestsUsed", usage.requests_used},
                      {"requestsLimit", usage.requests_limit},
                      {"requestsRemaining", usage.requests_remaining},
                      {"unitsUsed", usage.units_used},
                      {"unitsLimit", usage.units_limit},
                      {"unitsRemaining", usage.units_remaining},
                      {"freeUnitsRemaining", or_null(usage.free_units_remaining)},
                      {"bonusUnitsRemaining", or_null(usage.bonus_units_remaining)},
                      {"bonusRequestsRemaining", or_null(usage.bonus_requests_remaining)},
                      {"todayUnitsRemaining", or_null(usage.today_units_remaining)},
                      {"todayRequestsRemaining", or_null(usage.today_requests_remaining)},
                      {"dailyExtraUnits", or_null(usage.daily_extra_units)},
                      {"dailyExtraRequests", or_null(usage.daily_extra_requests)}};
}

ordered_json client_daily_usage_json(const ClientDailyUsage& usage) {
  return ordered_json{{"day", usage.day},
                      {"resetsAt", or_null(usage.resets_at)},
                      {"ai", daily_service_usage_json(usage.ai)},
                      {"asr", daily_service_usage_json(usage.asr)}};
}

ordered_json announcement_json(const Announcement& notice) {
  return ordered_json{{"id", notice.id},
                      {"title", notice.title},
                      {"body", notice.body},
                      {"severity", notice.severity},
                      {"contentKind", announcement_content_kind_name(notice.content_kind)},
                      {"startsAt", or_null(notice.starts_at)},
                      {"endsAt", or_null(notice.ends_at)},
                      {"updatedAt", notice.updated_at}};
}

ordered_json write_announcements_json(const std::vector<Announcement>& notices) {
  // Starts as an explicit array, because a default-constructed value is null and an empty list
  // would then be written as null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& notice : notices) out.push_back(announcement_json(notice));
  return out;
}

// These specializations tie a reply type to its reader: code that names ClientUser as its reply
// type, such as the profile update, gets the matching parser through AccountReply.
std::optional<ClientUser> AccountReply<ClientUser>::read(std::string_view body) {
  return read_body<ClientUser>(body, read_client_user);
}
std::optional<ClientConfig> AccountReply<ClientConfig>::read(std::string_view body) {
  return read_body<ClientConfig>(body, read_client_config);
}
std::optional<AnnouncementsResponse> AccountReply<AnnouncementsResponse>::read(std::string_view body) {
  return read_body<AnnouncementsResponse>(body, read_announcements_response);
}
std::optional<ClientDailyUsage> AccountReply<ClientDailyUsage>::read(std::string_view body) {
  return read_body<ClientDailyUsage>(body, read_client_daily_usage);
}

}  // namespace tavolet::account

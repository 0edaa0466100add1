// The records the makers' service sends to the account client, read strictly (types, required fields,
// repeated keys) and leniently about keys they do not define, and their page forms: the camelCase keys in
// the record's field order, optional fields without a value written as null.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_api.h"

namespace tavolet::account {

// The defaulted equality covers each member, so two users with the same id but a different display
// name or phone mask compare unequal.
struct ClientUser {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  std::optional<std::string> created_at;
  std::optional<std::string> phone_masked;
  bool phone_binding_available = false;
  // Starts as true, unlike the flag above it, so a record built without setting this field says
  // that a password exists.
  bool password_set = true;
  bool operator==(const ClientUser&) const = default;
};

struct ClientAiConfig {
  bool enabled = false;
  std::string provider;
  std::string model;
  // Separate from enabled and not derived from it here: a config can be switched on and still not
  // be ready.
  bool ready = false;
  bool vision = false;
  bool operator==(const ClientAiConfig&) const = default;
};

struct ClientRecordingConfig {
  bool enabled = false;
  bool cloud_transcription_enabled = false;
  std::string provider;
  std::string model;
  bool ready = false;
  bool operator==(const ClientRecordingConfig&) const = default;
};

struct ClientConfig {
  // Takes part in the comparison, so two configs with equal settings and different revisions are
  // unequal.
  std::int64_t revision = 0;
  ClientAiConfig ai;
  ClientRecordingConfig recording;
  std::string updated_at;
  bool operator==(const ClientConfig&) const = default;
};

enum class AnnouncementContentKind { announcement, news, advertisement };
std::string_view announcement_content_kind_name(AnnouncementContentKind kind);

struct Announcement {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  // Plain text, while the kind below is an enum: a new severity word fits this type as it is, but
  // a new kind needs another enumerator and a name.
  std::string severity;
  AnnouncementContentKind content_kind = AnnouncementContentKind::announcement;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::string updated_at;
  bool operator==(const Announcement&) const = default;
};

struct AnnouncementsResponse {
  // Vectors compare element by element, so the same notices in another order make an unequal
  // response.
  std::vector<Announcement> items;
  bool operator==(const AnnouncementsResponse&) const = default;
};

struct DailyServiceUsage {
  std::uint64_t requests_used = 0;
  std::uint64_t requests_limit = 0;
  // Carried as its own number, not worked out from the two above. Computing it by hand is risky
  // because the type is unsigned: a limit of 10 minus 12 used wraps round to 2^64 - 2 instead of
  // going below zero.
  std::uint64_t requests_remaining = 0;
  std::uint64_t units_used = 0;
  std::uint64_t units_limit = 0;
  std::uint64_t units_remaining = 0;
  // From here down, no value and zero are different answers: an empty optional compares unequal to
  // one that holds 0, so test for presence before reading.
  std::optional<std::uint64_t> free_units_remaining;
  std::optional<std::uint64_t> bonus_units_remaining;
  std::optional<std::uint64_t> bonus_requests_remaining;
  std::optional<std::uint64_t> today_units_remaining;
  std::optional<std::uint64_t> today_requests_remaining;
  std::optional<std::uint64_t> daily_extra_units;
  std::optional<std::uint64_t> daily_extra_requests;
  bool operator==(const DailyServiceUsage&) const = default;
};

struct ClientDailyUsage {
  std::string day;
  std::optional<std::string> resets_at;
  DailyServiceUsage ai;
  DailyServiceUsage asr;
  bool operator==(const ClientDailyUsage&) const = default;
};

// Readers from a JSON value already parsed (nested records, the heartbeat's generic reply).
std::optional<ClientUser> read_client_user(const nlohmann::json& value);
std::optional<ClientConfig> read_client_config(const nlohmann::json& value);
std::optional<Announcement> read_announcement(const nlohmann::json& value);
std::optional<AnnouncementsResponse> read_announcements_response(const nlohmann::json& value);
std::optional<DailyServiceUsage> read_daily_service_usage(const nlohmann::json& value);
std::optional<ClientDailyUsage> read_client_daily_usage(const nlohmann::json& value);

// Page forms.
nlohmann::ordered_json client_user_json(const ClientUser& user);
// ordered_json keeps keys in the order they were inserted. Plain nlohmann::json sorts them by
// default, so converting a page form to it gives up the field order.
nlohmann::ordered_json client_config_json(const ClientConfig& config);
nlohmann::ordered_json daily_service_usage_json(const DailyServiceUsage& usage);
nlohmann::ordered_json client_daily_usage_json(const ClientDailyUsage& usage);
nlohmann::ordered_json announcement_json(const Announcement& notice);
// The notices as one array, in the order given; [] for none.
nlohmann::ordered_json write_announcements_json(const std::vector<Announcement>& notices);

// Readers from a reply body, for call_account_api.
template <>
struct AccountReply<ClientUser> {
  // An explicit specialisation has to be declared before a use that would instantiate the
  // template, so code that asks call_account_api for this type needs this header.
  static std::optional<ClientUser> read(std::string_view body);
};
template <>
struct AccountReply<ClientConfig> {
  static std::optional<ClientConfig> read(std::string_view body);
};
template <>
struct AccountReply<AnnouncementsResponse> {
  static std::optional<AnnouncementsResponse> read(std::string_view body);
};
template <>
struct AccountReply<ClientDailyUsage> {
  static std::optional<ClientDailyUsage> read(std::string_view body);
};

}  // namespace tavolet::account

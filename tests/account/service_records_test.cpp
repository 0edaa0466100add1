/*
 * Checks which JSON account records the readers accept and what the writers give the page. The
 * rule tests start from one valid record, let each row of a table change a copy of it, and ask the
 * reader whether it still yields a value. The other tests read a raw body or a built value and
 * compare the written text or its keys. Fields may arrive in snake case or camelCase, while the
 * written form is camelCase with a fixed key order.
 */
#include "account/service_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavolet::account {
namespace {

using nlohmann::json;

// One field changed in an otherwise valid record: each row says whether the record still reads.
struct Variation {
  const char* name;
  // Edits the record in place. It must touch one rule at a time, as the check sees acceptance or
  // refusal and not the field that caused it.
  std::function<void(json&)> change;
  bool accepted;
};

// The unchanged record is read first, because a row that expects a refusal would prove nothing if
// the valid record were refused as well. A failed ASSERT leaves this helper and not the test that
// called it.
template <class Reader>
void check_variations(const json& valid, Reader read, const std::vector<Variation>& variations) {
  ASSERT_TRUE(read(valid)) << valid.dump();
  for (const auto& v : variations) {
    SCOPED_TRACE(v.name);
    // A fresh copy for each row, so that an erased or retyped field does not carry over into the
    // next row.
    json changed = valid;
    v.change(changed);
    EXPECT_EQ(read(changed).has_value(), v.accepted) << changed.dump();
  }
}

// Reads display_name and expects displayName back. The expected text also fixes the key order: a
// plain nlohmann::json object would sort its keys and put createdAt first, so the writer has to
// return a type that keeps insertion order.
TEST(ClientUserTest, MinimalUserTakesDefaultsAndWritesAllSevenKeys) {
  auto user = AccountReply<ClientUser>::read(R"({"id":7,"username":"momo","display_name":"Momo"})");
  ASSERT_TRUE(user);
  EXPECT_EQ(client_user_json(*user).dump(),
            R"({"id":7,"username":"momo","displayName":"Momo","createdAt":null,"phoneMasked":null,)"
            R"("phoneBindingAvailable":false,"passwordSet":true})");
}

// An id must be a JSON integer that fits signed 64 bits: 9223372036854775808 is one above the
// largest such value and is refused. Leaving a field out differs from sending null: passwordSet
// may be absent but not null, while phoneMasked may be either.
TEST(ClientUserTest, FieldRules) {
  const json valid = {{"id", 7}, {"username", "momo"}, {"displayName", "Momo"}};
  check_variations(valid, read_client_user,
                   {
                       {"id as a digit string", [](json& j) { j["id"] = "7"; }, false},
                       {"id with a fraction", [](json& j) { j["id"] = 7.5; }, false},
                       {"negative id", [](json& j) { j["id"] = -7; }, true},
                       {"id above signed 64 bits", [](json& j) { j["id"] = 9223372036854775808ull; }, false},
                       {"null passwordSet", [](json& j) { j["passwordSet"] = nullptr; }, false},
                       {"null phoneMasked", [](json& j) { j["phoneMasked"] = nullptr; }, true},
                       {"both forms of phoneMasked",
                        [](json& j) {
                          j["phoneMasked"] = "138****";
                          // Both spellings hold the same value, so the refusal comes from their
                          // being present together and not from a conflict between them.
                          j["phone_masked"] = "138****";
                        },
                        false},
                       {"no displayName", [](json& j) { j.erase("displayName"); }, false},
                       {"null username", [](json& j) { j["username"] = nullptr; }, false},
                       {"phoneBindingAvailable as 1", [](json& j) { j["phoneBindingAvailable"] = 1; }, false},
                       {"unknown nested key",
                        [](json& j) {
                          // Unknown keys are passed over at whatever depth they nest. The
                          // DisplayName row below relies on this too: keys match by exact case, so
                          // its number is ignored instead of being refused as a wrong type.
                          j["extra"] = json{{"a", json::array({1, {{"b", 2}}})}};
                        },
                        true},
                       {"other case of a key", [](json& j) { j["DisplayName"] = 3; }, true},
                   });
}

TEST(ClientUserTest, RepeatedKeyInTheBodyRejectsTheUser) {
  // Needs raw text, because a built json object holds a key once and the repeated id would be gone
  // before the reader saw it.
  EXPECT_FALSE(AccountReply<ClientUser>::read(R"({"id":7,"id":8,"username":"momo","display_name":"Momo"})"));
}

// Leaves out ready and vision, and mixes spellings on purpose: updated_at is in snake case and the
// recording flag in camelCase. The rows that swap a spelling depend on this starting form.
json valid_config() {
  return json{{"revision", 3},
              {"ai", {{"enabled", true}, {"provider", "p"}, {"model", "m"}}},
              {"recording",
               {{"enabled", true}, {"cloudTranscriptionEnabled", false}, {"provider", "p"}, {"model", "m"}}},
              {"updated_at", "2026-01-01"}};
}

TEST(ClientConfigTest, FieldRules) {
  check_variations(valid_config(), read_client_config,
                   {
                       {"no updatedAt", [](json& j) { j.erase("updated_at"); }, false},
                       {"updatedAt in camelCase",
                        [](json& j) {
                          // Copied before the erase. On a non-const json, operator[] with an
                          // absent key inserts null, so the reverse order would carry a null date.
                          j["updatedAt"] = j["updated_at"];
                          j.erase("updated_at");
                        },
                        true},
                       {"ai without model", [](json& j) { j["ai"].erase("model"); }, false},
                       {"ai ready as a string", [](json& j) { j["ai"]["ready"] = "true"; }, false},
                       {"recording as a string", [](json& j) { j["recording"] = "on"; }, false},
                       {"recording flag in snake case",
                        [](json& j) {
                          // The camelCase key has to go first, or the record would hold two
                          // spellings of one flag and no longer test the snake case form alone.
                          j["recording"].erase("cloudTranscriptionEnabled");
                          j["recording"]["cloud_transcription_enabled"] = true;
                        },
                        true},
                       {"recording without its flag",
                        [](json& j) { j["recording"].erase("cloudTranscriptionEnabled"); }, false},
                   });
}

// Both blocks get ready as false when it is absent, but vision is written for ai alone.
TEST(ClientConfigTest, PageFormFillsDefaults) {
  auto config = read_client_config(valid_config());
  ASSERT_TRUE(config);
  EXPECT_EQ(client_config_json(*config).dump(),
            R"({"revision":3,"ai":{"enabled":true,"provider":"p","model":"m","ready":false,"vision":false},)"
            R"("recording":{"enabled":true,"cloudTranscriptionEnabled":false,"provider":"p","model":"m",)"
            R"("ready":false},"updatedAt":"2026-01-01"})");
}

// Has no content kind and no start or end time, so a record without them counts as valid in the
// rows below.
json valid_notice() {
  return json{{"id", 1}, {"title", "t"}, {"body", "b"}, {"severity", "info"}, {"updated_at", "u"}};
}

// The kind may be absent but not null, and its text is compared exactly: news passes and News does
// not. An empty list is a valid reply, whereas a missing or null one is not.
TEST(AnnouncementsTest, ReplyRules) {
  const json valid = {{"items", json::array({valid_notice()})}};
  check_variations(valid, read_announcements_response,
                   {
                       {"empty items", [](json& j) { j["items"] = json::array(); }, true},
                       {"no items", [](json& j) { j.erase("items"); }, false},
                       {"null items", [](json& j) { j["items"] = nullptr; }, false},
                       {"object items", [](json& j) { j["items"] = json::object(); }, false},
                       {"news", [](json& j) { j["items"][0]["contentKind"] = "news"; }, true},
                       {"advertisement in snake case",
                        [](json& j) { j["items"][0]["content_kind"] = "advertisement"; }, true},
                       {"unknown kind", [](json& j) { j["items"][0]["contentKind"] = "News"; }, false},
                       {"null kind", [](json& j) { j["items"][0]["contentKind"] = nullptr; }, false},
                       {"one bad notice among good ones",
                        [](json& j) {
                          // This notice lacks its body, severity and update time. The first one is
                          // still good, so the refusal shows that a bad notice is not dropped from
                          // the list but fails the whole reply.
                          j["items"].push_back(json{{"id", 2}, {"title", "t"}});
                        },
                        false},
                       {"null startsAt", [](json& j) { j["items"][0]["startsAt"] = nullptr; }, true},
                   });
}

TEST(AnnouncementsTest, NoticesAreWrittenInOrderWithTheirKeysInOrder) {
  // The first notice arrives with its keys shuffled, yet both are written in the same key order.
  // Absent times are written as null, and an absent kind as announcement.
  auto reply = AccountReply<AnnouncementsResponse>::read(
      R"({"items":[{"updated_at":"u2","severity":"warn","body":"b2","title":"t2","id":-2,"content_kind":"news",)"
      R"("starts_at":"s2"},{"id":1,"title":"t1","body":"b1","severity":"info","updatedAt":"u1","endsAt":"e1"}]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(write_announcements_json(reply->items).dump(),
            R"([{"id":-2,"title":"t2","body":"b2","severity":"warn","contentKind":"news","startsAt":"s2",)"
            R"("endsAt":null,"updatedAt":"u2"},{"id":1,"title":"t1","body":"b1","severity":"info",)"
            R"("contentKind":"announcement","startsAt":null,"endsAt":"e1","updatedAt":"u1"}])");
  // A default-constructed json dumps as null, so the writer has to start from an array for an
  // empty list to come out as one.
  EXPECT_EQ(write_announcements_json({}).dump(), "[]");
}

json valid_usage_block() {
  return json{{"requestsUsed", 1}, {"requestsLimit", 10}, {"requestsRemaining", 9},
              {"unitsUsed", 5},    {"unitsLimit", 100},   {"unitsRemaining", 95}};
}

// Counters must be JSON integers of zero or more; 3.0 is refused although it is whole, since json
// holds it as a float. The reader does not compare counters with each other: 999 remaining out of
// a limit of 10 passes.
TEST(DailyUsageTest, FieldRules) {
  const json valid = {{"day", "2026-01-01"}, {"ai", valid_usage_block()}, {"asr", valid_usage_block()}};
  check_variations(
      valid, read_client_daily_usage,
      {
          {"negative remaining", [](json& j) { j["ai"]["requestsRemaining"] = -1; }, false},
          {"counter as 3.0", [](json& j) { j["ai"]["unitsUsed"] = 3.0; }, false},
          {"no asr", [](json& j) { j.erase("asr"); }, false},
          {"null optional counter", [](json& j) { j["ai"]["bonusUnitsRemaining"] = nullptr; }, true},
          {"negative optional counter", [](json& j) { j["ai"]["bonus_units_remaining"] = -1; }, false},
          {"both forms of a counter", [](json& j) { j["ai"]["units_used"] = 5; }, false},
          {"counters that do not add up", [](json& j) { j["ai"]["requestsRemaining"] = 999; }, true},
      });
}

TEST(DailyUsageTest, PageFormShowsNullForMissingOptionalFields) {
  json value = {{"day", "d"}, {"ai", valid_usage_block()}, {"asr", valid_usage_block()}};
  // Set on asr alone and in snake case, so the page value 4 below shows the renaming, while ai
  // stays without optional counters.
  value["asr"]["daily_extra_requests"] = 4;
  auto usage = read_client_daily_usage(value);
  ASSERT_TRUE(usage);
  const auto page = client_daily_usage_json(*usage);
  EXPECT_TRUE(page["resetsAt"].is_null());
  EXPECT_TRUE(page["ai"]["bonusUnitsRemaining"].is_null());
  EXPECT_EQ(page["asr"]["dailyExtraRequests"], 4);
  // The input block has six keys, so the other seven are written although nothing was sent for
  // them.
  EXPECT_EQ(page["ai"].size(), 13u);
  // Sorted keys would put ai first; day in front shows that the order of writing is kept.
  EXPECT_EQ(page.begin().key(), "day");
}

}  // namespace
}  // namespace tavolet::account

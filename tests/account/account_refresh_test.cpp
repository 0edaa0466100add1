#include "account/account_refresh.h"

#include "core/log.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using test_support::FakeReply;
using test_support::RecordedRequest;
using testing::SignInTest;

class AccountRefreshTest : public SignInTest {
 protected:
  std::optional<std::int64_t> stored_user_id() {
    auto store = state_->store().lock();
    EXPECT_TRUE(store);
    SQLite::Statement read(***store, "SELECT user_id FROM client_account_session");
    if (!read.executeStep() || read.getColumn(0).isNull()) return std::nullopt;
    return read.getColumn(0).getInt64();
  }
  nlohmann::json refresh() { return value_of(client_account_status_command(*state_, events_)); }
};

TEST_F(AccountRefreshTest, EachServiceOutcomeGivesItsConnectionStateAndSessionEffect) {
  const struct {
    const char* path;  // the request that fails once, or null
    int status;
    const char* connection;
    bool session_kept;
    bool user_id_stored;
    bool announcements_error;
    bool usage_error;
  } cases[] = {
      {nullptr, 0, "online", true, true, false, false},
      {"/api/v1/client/me", 401, "signed_out", false, false, false, false},
      {"/api/v1/client/me", 500, "offline", true, false, false, false},
      {"/api/v1/client/config", 503, "offline", true, true, false, false},
      {"/api/v1/client/config", 401, "signed_out", false, false, false, false},
      {"/api/v1/client/announcements", 500, "online", true, true, true, false},
      {"/api/v1/client/usage", 500, "online", true, true, false, true},
      {"/api/v1/client/usage", 401, "signed_out", false, false, false, false},
      {"/api/v1/client/announcements", 401, "signed_out", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path ? c.path : "none") + " " + std::to_string(c.status));
    store_session(*state_, service().issue_token(user_));
    if (c.path) service().fail_next("GET", c.path, FakeReply::json(c.status, "{}"));
    const auto status = refresh();
    EXPECT_EQ(status["connectionStatus"], c.connection);
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(session_rows(*state_), c.session_kept ? 1 : 0);
    if (c.session_kept) {
      EXPECT_EQ(stored_user_id().has_value(), c.user_id_stored);
    }
    const bool online = std::string(c.connection) == "online";
    EXPECT_EQ(status["user"].is_null(), !online);
    EXPECT_EQ(status["config"].is_null(), !online);
    EXPECT_EQ(status["announcementsError"], c.announcements_error);
    EXPECT_EQ(status["usageError"], c.usage_error);
    EXPECT_EQ(status["usage"].is_null(), !online || c.usage_error);
    EXPECT_EQ(status["logoutRevocationPending"], false);
  }
}

TEST_F(AccountRefreshTest, WithoutAUsableSessionNothingIsRequested) {
  auto unconfigured = open("");
  ASSERT_TRUE(unconfigured);
  const auto none = value_of(client_account_status_command(*unconfigured, events_));
  EXPECT_EQ(none["connectionStatus"], "unconfigured");
  EXPECT_EQ(none["configured"], false);

  core::log::LogCapture capture;
  EXPECT_EQ(refresh()["connectionStatus"], "signed_out");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(service().requests().empty());

  // A token this user cannot decrypt is dropped with a record of why.
  store_raw_session(*state_, state_->origin_text(), {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(refresh()["connectionStatus"], "signed_out");
  EXPECT_EQ(session_rows(*state_), 0);
  EXPECT_TRUE(capture.contains(
      core::log::Level::error, "tavolet_lib::client_account",
      "target:client_account;action:read_token;status:error;code:credential_decrypt_failed"));
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AccountRefreshTest, OnlineStatusCarriesTheRecordsInTheirPageForms) {
  sign_in_stored();
  nlohmann::json usage_block{
      {"requests_used", 1}, {"requests_limit", 5},  {"requests_remaining", 4},         {"units_used", 0},
      {"units_limit", 9},   {"units_remaining", 9}, {"bonus_units_remaining", nullptr}};
  service().set_usage({{"day", "2026-01-01"}, {"ai", usage_block}, {"asr", usage_block}});
  service().set_announcements(nlohmann::json::array(
      {{{"id", 7}, {"title", "t"}, {"body", "b"}, {"severity", "info"}, {"updated_at", "2026-01-01"}}}));
  const auto status = refresh();
  EXPECT_EQ(status["connectionStatus"], "online");
  EXPECT_EQ(status["user"]["displayName"], "Mika");
  EXPECT_TRUE(status["usage"]["resetsAt"].is_null());
  EXPECT_TRUE(status["usage"]["ai"]["bonusUnitsRemaining"].is_null());
  EXPECT_TRUE(status["usage"]["asr"]["dailyExtraRequests"].is_null());
  EXPECT_EQ(status["usage"]["ai"]["requestsRemaining"], 4);
  ASSERT_EQ(status["announcements"].size(), 1u);
  EXPECT_EQ(status["announcements"][0]["contentKind"], "announcement");
  EXPECT_EQ(status["config"]["ai"]["model"], "pet-chat");
}

TEST_F(AccountRefreshTest, ASignOutDuringTheRefreshMakesItAnswerSignedOut) {
  sign_in_stored();
  service().script("GET", "/api/v1/client/config", [&](const RecordedRequest&) {
    EXPECT_TRUE(advance_account_generation(*state_));
    return FakeReply::json(200, R"({"revision":1,"ai":{"enabled":true,"provider":"p","model":"m"},
      "recording":{"enabled":true,"cloudTranscriptionEnabled":true,"provider":"p","model":"m"},"updatedAt":"x"})");
  });
  EXPECT_EQ(refresh()["connectionStatus"], "signed_out");
  // The identity the page knew moved with the generation: it hears of the new one.
  ASSERT_EQ(identity_events().size(), 1u);
}

TEST_F(AccountRefreshTest, AnUnauthorizedRefreshAnnouncesTheGuestIdentity) {
  sign_in_stored();
  service().revoke_tokens();
  core::log::LogCapture capture;
  EXPECT_EQ(refresh()["connectionStatus"], "signed_out");
  EXPECT_TRUE(capture.contains(core::log::Level::info, "tavolet_lib::client_account",
                               "target:client_account;action:refresh;status:unauthorized"));
  const auto announced = identity_events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["namespace"], "guest");
  EXPECT_EQ(announced[0]["signedIn"], false);
}

TEST_F(AccountRefreshTest, AUserIdThatCannotBeStoredIsLoggedAndTheStatusStaysOnline) {
  sign_in_stored();
  state_->generation_lock().poison_for_test();
  core::log::LogCapture capture;
  EXPECT_EQ(value_of(client_account_status_command(*state_, events_))["connectionStatus"], "online");
  EXPECT_TRUE(capture.contains(core::log::Level::error, "tavolet_lib::client_account",
                               "target:client_account;action:store_verified_identity;status:error;code:"
                               "client_account_store_lock_failed"));
}

}  // namespace
}  // namespace tavolet::account

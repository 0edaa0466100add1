/*
 * Checks how the stored session row, the service origin and the generation counter together make
 * up the account identity, and how authorized calls depend on them. The identity tests write rows
 * through the fixture and read the identity back without any request. The AuthorizedCallTest ones
 * go through the fake service and look at the returned code and at whether the session row
 * survived. Advancing the generation is what marks a change of account, so several tests move it
 * in the middle of an operation to see that the stale result is dropped.
 */
#include "account/account_identity.h"

#include <nlohmann/json.hpp>

#include "account/service_records.h"
#include "account_fixture.h"
#include "core/log.h"
#include "shell/recording_event_sink.h"

namespace tavolet::account {
namespace {

using test_support::FakeReply;
using test_support::RecordedRequest;
using testing::AccountTest;

using testing::HookedProtection;

class AccountIdentityTest : public AccountTest {};

TEST_F(AccountIdentityTest, MovesFromGuestThroughPendingToAccount) {
  auto unconfigured = open("");
  ASSERT_TRUE(unconfigured);
  // The four values are the namespace, the generation, the signed-in flag and the user id.
  EXPECT_EQ(*current_account_identity(*unconfigured), (AccountIdentity{"guest", 0, false, std::nullopt}));

  auto state = open("https://pet.example.com:8443");
  ASSERT_TRUE(state);
  const std::string origin = "https://pet.example.com:8443";
  EXPECT_EQ(*current_account_identity(*state), (AccountIdentity{"guest", 0, false, std::nullopt}));

  // A row of another origin never makes anyone signed in.
  store_session(*state, "token-of-another-origin-0123456789abcd", 42, "https://other.example.com");
  // The row exists but carries another origin. The next store_session overwrites it, since the
  // table row has one fixed id.
  EXPECT_EQ(current_account_identity(*state)->namespace_name, "guest");

  store_session(*state, "a-session-token-0123456789abcdefghijkl");
  // A token without a confirmed user id already counts as signed in, under a namespace made from
  // the origin alone.
  EXPECT_EQ(*current_account_identity(*state), (AccountIdentity{"pending:" + origin, 0, true, std::nullopt}));

  // Storing a session leaves the generation as it is; only this call moves it, from 0 to 1, as the
  // next identity shows.
  ASSERT_EQ(*advance_account_generation(*state), 1u);
  store_session(*state, "a-session-token-0123456789abcdefghijkl", 42);
  const auto account = *current_account_identity(*state);
  EXPECT_EQ(account, (AccountIdentity{"account:" + origin + ":42", 1, true, 42}));
  EXPECT_EQ(
      account_identity_json(account).dump(),
      R"({"namespace":"account:https://pet.example.com:8443:42","generation":1,"signedIn":true,"userId":42})");

  // A negative id is written out with its sign and not treated as missing.
  store_session(*state, "a-session-token-0123456789abcdefghijkl", -5);
  EXPECT_EQ(current_account_identity(*state)->namespace_name, "account:" + origin + ":-5");
  EXPECT_EQ(account_identity_json(AccountIdentity{"guest", 3, false, std::nullopt}).dump(),
            R"({"namespace":"guest","generation":3,"signedIn":false,"userId":null})");
}

TEST_F(AccountIdentityTest, GenerationMovingWhileResolvingIsAnIdentityChange) {
  auto hooked = std::make_shared<HookedProtection>(credentials_);
  ClientAccountOptions opts = options("https://pet.example.com");
  // Wraps the fixture's own protection, so the blob that store_session makes with the inner one
  // can still be decrypted by this state.
  opts.credentials = hooked;
  auto made = init_client_account_state(database(), std::move(opts));
  ASSERT_TRUE(made);
  auto state = *made;
  store_session(*state, "a-session-token-0123456789abcdefghijkl", 42);
  // Set after the row is stored, so it fires while the identity is being resolved. It advances the
  // generation at each decryption, so resolving never ends on the generation it started with, and
  // must answer an error and not a mixed identity.
  hooked->on_unprotect = [&] {
    core::ignore_error(advance_account_generation(*state), "only the moved generation matters here");
  };
  auto identity = current_account_identity(*state);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().code(), "navigation_identity_changed");
}

TEST_F(AccountIdentityTest, BrokenGenerationLockRefusesToAdvance) {
  auto state = open("https://pet.example.com");
  ASSERT_TRUE(state);
  state->generation_lock().poison_for_test();
  auto advanced = advance_account_generation(*state);
  ASSERT_FALSE(advanced);
  // The generation lock answers the same code as the store lock, and the refused advance leaves
  // the counter at 0.
  EXPECT_EQ(advanced.error().code(), "client_account_store_lock_failed");
  EXPECT_EQ(state->generation(), 0u);
}

TEST_F(AccountIdentityTest, IdentityEventGoesToTheWorkbenchOnlyWhenTheIdentityChanged) {
  auto state = open("https://pet.example.com");
  ASSERT_TRUE(state);
  store_session(*state, "a-session-token-0123456789abcdefghijkl", 42);
  shell::RecordingEventSink events;

  // Kept as a result and not as a plain identity, because emit_identity_changed also takes a
  // failed earlier reading, as used further down.
  const auto before = current_account_identity(*state);
  emit_identity_changed(events, *state, before);  // nothing changed, as after a failed sign-in
  EXPECT_TRUE(events.records().empty());

  // A sign-out from the account.
  ASSERT_TRUE(advance_account_generation(*state));
  // The generation moves before the row is cleared, so work begun for the old account can tell
  // that it is out of date. The event then carries the new state: guest, generation 1.
  ASSERT_TRUE(clear_account_session(*state));
  emit_identity_changed(events, *state, before);
  const auto emitted = events.named("navigation://identity-changed");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].label, "launcher");
  EXPECT_EQ(emitted[0].payload, nlohmann::json::parse(R"({"namespace":"guest","generation":1,"signedIn":false,
                                                         "userId":null})"));

  events.clear();
  // With the earlier identity unknown nothing can be compared, so the event is sent although the
  // account has not changed since the last one.
  emit_identity_changed(events, *state, core::fail("client_account_store_lock_failed"));
  EXPECT_EQ(events.named("navigation://identity-changed").size(), 1u);

  events.clear();
  // Now the current identity cannot be read either. There is nothing to put in an event, so none
  // is sent.
  state->store().poison_for_test();
  emit_identity_changed(events, *state, core::fail("client_account_store_lock_failed"));
  EXPECT_TRUE(events.records().empty());
}

class AuthorizedCallTest : public AccountTest {
 protected:
  void SetUp() override {
    state_ = connect();
    ASSERT_TRUE(state_);
    // Passed with id 0; the returned id is the one the tests use. No session is stored here, as
    // each test picks its own token.
    user_ = service().add_account({0, "momo", "secret-password", "Momo", std::nullopt});
  }
  core::Result<ClientUser> me() {
    return authorized_account_call<ClientUser>(*state_, core::HttpMethod::get, "/api/v1/client/me", nullptr);
  }
  std::shared_ptr<ClientAccountState> state_;
  std::int64_t user_ = 0;
};

TEST_F(AuthorizedCallTest, SendsTheStoredTokenAndAnswersTheRecord) {
  const auto token = service().issue_token(user_);
  // Stored without a user id: a pending session is enough for an authorized call.
  store_session(*state_, token);
  auto user = me();
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->id, user_);
  EXPECT_EQ(user->display_name, "Momo");
  EXPECT_EQ(service().requests_to("/api/v1/client/me").back().header("Authorization"), "Bearer " + token);
}

TEST_F(AuthorizedCallTest, WithoutServiceOrSessionNothingIsSent) {
  auto unconfigured = open("");
  ASSERT_TRUE(unconfigured);
  auto none =
      authorized_account_call<ClientUser>(*unconfigured, core::HttpMethod::get, "/api/v1/client/me", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "client_account_unconfigured");

  // A second state on the same database, configured this time but with no session row, so the code
  // differs from the unconfigured one.
  auto state = connect();
  ASSERT_TRUE(state);
  auto expired =
      authorized_account_call<ClientUser>(*state, core::HttpMethod::get, "/api/v1/client/me", nullptr);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code(), "client_account_session_expired");
  // Covers both calls above: each was refused before anything was sent.
  EXPECT_TRUE(service().requests_to("/api/v1/client/me").empty());
}

TEST_F(AuthorizedCallTest, UnauthorizedReplyClearsTheSessionAndIsLogged) {
  store_session(*state_, "a-token-the-service-never-issued-0123456789");
  // Starts before the call, whose log line it has to catch. That line uses the log name
  // "client_account_unauthorized", while the caller gets the command code for an expired session.
  core::log::LogCapture capture;
  auto user = me();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code(), "client_account_session_expired");
  EXPECT_EQ(session_rows(*state_), 0);
  EXPECT_TRUE(capture.contains(core::log::Level::warn, "tavolet_lib::client_account",
                               "target:client_account;action:profile_update;status:error;"
                               "code:client_account_unauthorized"));
}

TEST_F(AuthorizedCallTest, OtherFailuresAnswerTheirCommandCodeAndKeepTheSession) {
  store_session(*state_, service().issue_token(user_));
  struct Case {
    FakeReply reply;
    const char* code;
  };
  // The last row is a 200 whose id is a string: a reply of the wrong type is an error of its own,
  // even when the status is good.
  const Case cases[] = {
      {FakeReply::json(404, "{}"), "client_account_unavailable"},
      {FakeReply::json(422, "{}"), "client_account_input_invalid"},
      {FakeReply::json(200, R"({"id":"42","username":"momo","display_name":"Momo"})"),
       "client_account_response_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    service().fail_next("GET", "/api/v1/client/me", c.reply);
    auto user = me();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().code(), c.code);
    // Only a 401 may end the session. The row also has to survive for the next case, which uses
    // the same token.
    EXPECT_EQ(session_rows(*state_), 1);
  }
}

TEST_F(AuthorizedCallTest, SignOutDuringTheCallCancelsIt) {
  store_session(*state_, service().issue_token(user_));
  // The sign-out advances the generation without waiting for the request lock, while the reply is on
  // its way; the call then must not act for the previous account.
  service().script("GET", "/api/v1/client/me", [&](const RecordedRequest&) {
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(advance_account_generation(*state_));
    // A 401 on purpose: with an unchanged generation it would clear the session, so the surviving
    // row shows that the generation was checked before the reply was acted on.
    return FakeReply::json(401, "{}");
  });
  auto user = me();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code(), "client_account_cancelled");
  // The 401 that arrived for the old account is discarded with the reply: the session is not touched.
  EXPECT_EQ(session_rows(*state_), 1);
}

}  // namespace
}  // namespace tavolet::account

/*
 * Tests signing in, registering and signing out against the fake service, together with the rules
 * for new names and passwords. A sign-in posts the credentials, stores the token from the reply
 * and then refreshes with it; that refresh decides the status answered and whether the login is
 * remembered. A generation counter on the state ties this together: if it moves while a sign-in is
 * under way, the sign-in is cancelled and leaves no session row. The tests observe the outcome
 * through the answer, the requests recorded by the service, the stored rows and the identity
 * events.
 */
#include "account/sign_in.h"

#include <atomic>
#include <thread>

#include "core/log.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using test_support::FakeReply;
using test_support::RecordedRequest;
using testing::SignInTest;

// The bounds are 8 and 128 characters, both included, and characters are not bytes: the seven
// ideographs take 21 bytes in UTF-8 and with the digit make eight. They also have to supply the
// letter, as nothing else in that password could.
TEST(NewPasswordRule, CountsCharactersAndNeedsALetterAndANumberOfAnyScript) {
  const struct {
    std::string password;
    bool valid;
  } cases[] = {
      {"abcdefgh", false},  // no digit
      {"12345678", false},  // no letter
      {"abcdefg1", true},
      {"abcdef1", false},  // seven characters
      {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03"
       "1",
       true},                                                 // seven CJK ideographs and a digit
      {"a\uff11\uff12\uff13\uff14\uff15\uff16\uff17", true},  // full-width digits count as numeric
      {"\u5bc6\u7801\u5bc6\u7801\uff11\uff12\uff13\uff14", true},
      {"a1" + std::string(126, 'b'), true},   // 128
      {"a1" + std::string(127, 'b'), false},  // 129
      {" abcdef1", true},                     // nothing trimmed: eight characters
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_new_password(c.password), c.valid) << c.password;
}

// The length runs from 3 to 64 after trimming: the first name is six bytes long but leaves two,
// and is refused.
TEST(RegistrationUsernameRule, TrimsAndAllowsOnlyTheListedAsciiBytes) {
  const struct {
    std::string username;
    bool valid;
  } cases[] = {
      {"  ab  ", false}, {"  abc  ", true},     {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"ab!c", false},   {"a+b-c.d@e_f", true}, {"\u00e9t\u00e9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_registration_username(c.username), c.valid) << c.username;
}

TEST_F(SignInTest, RegistrationIsCheckedLocallyAndLoginSendsTheTrimmedNameUnchecked) {
  // The last argument chooses registration when true and login when false. Two characters are too
  // few for a new name, so this stops before a request is made.
  EXPECT_EQ(code_of(password_sign_in_command(*state_, events_, "  ab  ", "abcdefg1", std::nullopt,
                                             std::nullopt, true)),
            "client_account_input_invalid");
  EXPECT_TRUE(service().requests_to("/api/v1/client/register").empty());

  // Neither ab nor x would pass the rules for registering, but a login leaves the judgement to the
  // service, and the refusal here is the service's own.
  EXPECT_EQ(
      code_of(password_sign_in_command(*state_, events_, "  ab  ", "x", std::nullopt, std::nullopt, false)),
      "client_account_unauthorized");
  const auto sent = service().requests_to("/api/v1/client/login");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as parsed JSON, so key order does not matter, while an additional key in the body
  // would still fail the test.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"username", "ab"}, {"password", "x"}}));
  EXPECT_FALSE(sent[0].header("Authorization"));

  const auto registered = value_of(
      password_sign_in_command(*state_, events_, " newcomer ", "abcdefg1", std::nullopt, std::nullopt, true));
  EXPECT_EQ(registered["connectionStatus"], "online");
  EXPECT_EQ(registered["user"]["username"], "newcomer");
}

TEST_F(SignInTest, AccessTokensOutsideTheLengthBoundsAreRefusedAndNothingIsStored) {
  // 32 and 128 are the shortest and longest tokens accepted; 31 and 129 lie just outside.
  for (const std::size_t length : {31u, 32u, 128u, 129u}) {
    SCOPED_TRACE(length);
    const std::string token(length, 't');
    service().script("POST", "/api/v1/client/login",
                     FakeReply::json(200, nlohmann::json{{"access_token", token}}.dump()));
    // The request log grows with each pass of the loop, so the count is taken before the sign-in
    // and compared with the one after it.
    const auto before = service().requests_to("/api/v1/client/me").size();
    const auto answer = sign_in_with_password(*state_, kUser, kPassword, std::nullopt, false);
    const auto me = service().requests_to("/api/v1/client/me");
    if (length == 31 || length == 129) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), "client_account_response_invalid");
      // The refused token is not tried on the service: the sign-in ends before the refresh.
      EXPECT_EQ(me.size(), before);
      EXPECT_EQ(session_rows(*state_), 0);
    } else {
      // Accepted and stored; the fake does not know the token, so the refresh signs out again.
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->connection_status, "signed_out");
      ASSERT_EQ(me.size(), before + 1);
      EXPECT_EQ(me.back().header("Authorization"), "Bearer " + token);
    }
  }
}

TEST_F(SignInTest, SignOutWhileTheSignInWaitsForItsReplyCancelsItWithoutStoringTheToken) {
  // Declared outside the handler because a jthread joins when destroyed. As a local of the handler
  // it would hold back the login reply until the sign-out had finished.
  std::optional<std::jthread> sign_out;
  std::atomic<bool> signed_out{false};
  service().script("POST", "/api/v1/client/login", [&](const RecordedRequest&) {
    // Read before the thread starts. If it were read later, the sign-out might already have moved
    // the generation, and the loop below would wait for a change that had happened.
    const auto generation = state_->generation();
    sign_out.emplace([&] {
      EXPECT_TRUE(logout_command(*state_, events_));
      signed_out = true;
    });
    while (state_->generation() == generation) std::this_thread::yield();
    return FakeReply::json(200, nlohmann::json{{"access_token", service().issue_token(user_)}}.dump());
  });
  const auto answer = sign_in_with_password(*state_, kUser, kPassword, RememberPair{true, true}, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "client_account_cancelled");
  // Joins the thread, so that the checks below look at the store after the sign-out is done.
  sign_out.reset();
  EXPECT_TRUE(signed_out);
  EXPECT_EQ(session_rows(*state_), 0);
  // Both remember choices were true, but a cancelled sign-in saves no login either.
  EXPECT_EQ(preferences()["passwordSaved"], false);
}

using testing::HookedProtection;

TEST_F(SignInTest, GenerationMovingWhileTheTokenIsSavedDeletesTheRowJustWritten) {
  auto hooked = std::make_shared<HookedProtection>(credentials_);
  auto opts = options(service().origin());
  opts.credentials = hooked;
  // A second state over the fixture's database, since the hooked credentials have to be in the
  // options when the state is built.
  auto state = init_client_account_state(database(), std::move(opts));
  ASSERT_TRUE(state);
  // Past the check before the save: another sign-in or a sign-out moves the generation meanwhile.
  hooked->on_protect = [&] { (*state)->generation_counter().fetch_add(1); };
  const auto answer = sign_in_with_password(**state, kUser, kPassword, std::nullopt, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "client_account_cancelled");
  EXPECT_EQ(session_rows(**state), 0);
  EXPECT_TRUE(service().requests_to("/api/v1/client/me").empty());
}

TEST_F(SignInTest, ASuccessfulSignInRemembersWhatThePageAsked) {
  // With neither choice given, nothing is remembered, and the two true flags in the view are the
  // defaults. The account choice governs the password: when it is false, a true rememberPassword
  // is dropped and shown as false.
  const struct {
    std::optional<bool> remember_account;
    std::optional<bool> remember_password;
    nlohmann::json view;
  } cases[] = {
      {std::nullopt,
       std::nullopt,
       {{"rememberAccount", true}, {"rememberPassword", true}, {"username", ""}, {"passwordSaved", false}}},
      {true,
       std::nullopt,
       {{"rememberAccount", true},
        {"rememberPassword", true},
        {"username", "mika"},
        {"passwordSaved", true}}},
      {true,
       false,
       {{"rememberAccount", true},
        {"rememberPassword", false},
        {"username", "mika"},
        {"passwordSaved", false}}},
      {false,
       true,
       {{"rememberAccount", false}, {"rememberPassword", false}, {"username", ""}, {"passwordSaved", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.dump());
    {
      // Puts the defaults back, or the login saved by one case would show up in the view of the
      // next.
      RememberedLogin reset;
      ASSERT_TRUE(write_remembered_login(*state_, reset));
    }
    events_.clear();
    // The name is padded here, yet the view holds it as mika, so the trimmed name is the one
    // remembered.
    const auto status = value_of(password_sign_in_command(*state_, events_, " mika ", kPassword,
                                                          c.remember_account, c.remember_password, false));
    EXPECT_EQ(status["connectionStatus"], "online");
    EXPECT_EQ(status["user"]["id"], user_);
    EXPECT_EQ(preferences(), c.view);
    // The origin is part of the namespace, so equal user ids at two services do not share one.
    EXPECT_EQ(identity_namespace(), "account:" + state_->origin_text() + ":" + std::to_string(user_));
    ASSERT_TRUE(logout_command(*state_, events_));
  }
}

// A new sign-in must not drop the old session before the service has accepted the new credentials;
// a wrong password leaves the stored row and the namespace as they were.
TEST_F(SignInTest, AFailedSignInKeepsTheSessionOfTheAccountSignedInBefore) {
  sign_in_stored();
  const auto before = identity_namespace();
  EXPECT_EQ(code_of(password_sign_in_command(*state_, events_, kUser, "wrong", true, true, false)),
            "client_account_unauthorized");
  EXPECT_EQ(session_rows(*state_), 1);
  EXPECT_EQ(identity_namespace(), before);
  // The generation moved, so the page hears of the identity once; namespace and user are unchanged.
  const auto announced = identity_events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["namespace"], before);
}

TEST_F(SignInTest, ATokenTheServiceRefusesAtOnceEndsSignedOutAndRemembersNothing) {
  // The login itself succeeds and the 401 comes when the new token is first used. Remembering has
  // to wait for that answer: both choices are true, yet no username is saved.
  service().script("GET", "/api/v1/client/me", FakeReply::json(401, "{}"));
  const auto status =
      value_of(password_sign_in_command(*state_, events_, kUser, kPassword, true, true, false));
  EXPECT_EQ(status["connectionStatus"], "signed_out");
  EXPECT_EQ(session_rows(*state_), 0);
  EXPECT_EQ(preferences()["username"], "");
}

TEST_F(SignInTest, AnOfflineRefreshAnswersTheUserOfTheLoginReply) {
  // A 503 gives offline, where the 401 in the test above gave signed_out. The user is still in the
  // answer although the refresh did not complete.
  service().script("GET", "/api/v1/client/config", FakeReply::json(503, "{}"));
  const auto status = value_of(
      password_sign_in_command(*state_, events_, kUser, kPassword, std::nullopt, std::nullopt, false));
  EXPECT_EQ(status["connectionStatus"], "offline");
  EXPECT_EQ(status["user"]["username"], kUser);
}

TEST_F(SignInTest, ALoginTooLargeToRememberIsLeftOutAndWhatIsStoredStaysReadable) {
  // Makes a password of 16402 characters. The limit of 128 applies to new passwords and not to a
  // login, so the service can accept this one although it is too large to store.
  const std::string huge = "p1" + std::string(16400, 'x');
  service().add_account({0, "big", huge, "Big", std::nullopt});
  core::log::LogCapture capture;
  const auto status = value_of(password_sign_in_command(*state_, events_, "big", huge, true, true, false));
  EXPECT_EQ(status["connectionStatus"], "online");
  EXPECT_EQ(preferences(), (nlohmann::json{{"rememberAccount", true},
                                           {"rememberPassword", true},
                                           {"username", ""},
                                           {"passwordSaved", false}}));
  // The failure to remember does not reach the caller, whose sign-in stays online; this warning is
  // its trace.
  EXPECT_TRUE(capture.contains(core::log::Level::warn, "tavolet_lib::client_account",
                               "target:client_account;action:remember_login;status:storage_failed"));
}

TEST_F(SignInTest, SignOutClearsLocallyFirstAndReportsWhetherRevocationIsPending) {
  // A 401 counts as done, since the service no longer accepts the token. A 200 with an empty body
  // does not confirm the revocation, so it stays pending just as a 503 does.
  const struct {
    const char* name;
    bool stored;
    std::optional<FakeReply> revocation;
    bool pending;
  } cases[] = {
      {"no session", false, std::nullopt, false},
      {"revoked", true, std::nullopt, false},
      {"unauthorized", true, FakeReply::json(401, "{}"), false},
      {"service failing", true, FakeReply::json(503, "{}"), true},
      {"empty success body", true, FakeReply::json(200, ""), true},
  };
  // Written once, before the loop. Each case then finds the password still saved, which shows that
  // signing out ends the session but keeps the remembered login.
  ASSERT_TRUE(
      write_remembered_login(*state_, RememberedLogin{true, true, SecretText("mika"), SecretText("pw")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) sign_in_stored();
    if (c.revocation) service().fail_next("POST", "/api/v1/client/logout", *c.revocation);
    const auto sent = service().requests_to("/api/v1/client/logout").size();
    events_.clear();
    const auto status = value_of(logout_command(*state_, events_));
    EXPECT_EQ(status["connectionStatus"], "signed_out");
    EXPECT_EQ(status["logoutRevocationPending"], c.pending);
    // A stored session leads to exactly one logout request, even when it fails, so the command
    // does not retry by itself. Without a session there is no token to revoke and nothing is sent.
    EXPECT_EQ(service().requests_to("/api/v1/client/logout").size(), sent + (c.stored ? 1 : 0));
    EXPECT_EQ(session_rows(*state_), 0);
    EXPECT_EQ(preferences()["passwordSaved"], true);
    const auto announced = identity_events();
    // The identity is announced once in each case, also when there was no session to end. The
    // ASSERT guards the index below.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["namespace"], "guest");
  }
}

TEST_F(SignInTest, WithoutAServiceOriginSignInAndSignOutSendNothing) {
  auto state = open("");
  ASSERT_TRUE(state);
  EXPECT_EQ(
      code_of(password_sign_in_command(*state, events_, kUser, kPassword, std::nullopt, std::nullopt, false)),
      "client_account_unconfigured");
  // Signing out succeeds even here and reports unconfigured as its status, whereas the sign-in
  // above fails with an error code.
  const auto status = value_of(logout_command(*state, events_));
  EXPECT_EQ(status["connectionStatus"], "unconfigured");
  EXPECT_EQ(status["configured"], false);
  EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace tavolet::account

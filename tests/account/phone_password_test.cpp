#include "account/password.h"
#include "account/phone.h"
#include "account/sign_in.h"
#include "core/log.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using test_support::FakeReply;
using testing::SignInTest;

constexpr const char* kPhone = "13800000000";
constexpr const char* kCode = test_support::FakeMakersService::kPhoneCode;
const std::string kId32(32, 'c');

TEST(PhoneRules, NumbersAndChallengesHaveExactForms) {
  const struct {
    std::string phone;
    bool valid;
  } phones[] = {{"13800000000", true},           {"19912345678", true},     {"12800000000", false},
                {"1380000000", false},           {"+8613800000000", false}, {"138 0000 0000", false},
                {"\uff11\uff13800000000", false}};
  for (const auto& c : phones) EXPECT_EQ(is_valid_phone_number(c.phone), c.valid) << c.phone;

  const struct {
    std::string id;
    std::string code;
    bool valid;
  } challenges[] = {
      {std::string(32, 'a'), "012345", true},        {std::string(64, '_'), "999999", true},
      {std::string(31, 'a'), "012345", false},       {std::string(65, 'a'), "012345", false},
      {std::string(31, 'a') + ".", "012345", false}, {std::string(30, 'a') + "\u00e9", "012345", false},
      {std::string(32, 'a'), "01234", false},        {std::string(32, 'a'), "0123456", false},
      {std::string(32, 'a'), "01234a", false}};
  for (const auto& c : challenges)
    EXPECT_EQ(validate_phone_challenge(c.id, c.code).has_value(), c.valid) << c.id << " " << c.code;
}

class PhoneTest : public SignInTest {};

TEST_F(PhoneTest, AUserSignsInWithATextMessageCode) {
  EXPECT_EQ(code_of(request_phone_login_code_command(*state_, "+8613800000000")),
            "client_phone_input_invalid");
  EXPECT_TRUE(service().requests().empty());
  const auto challenge = value_of(request_phone_login_code_command(*state_, kPhone));
  EXPECT_EQ(challenge["retryAfterSeconds"], 60);
  EXPECT_FALSE(service().requests_to("/api/v1/client/phone/login/code")[0].header("Authorization"));

  const auto status = value_of(phone_sign_in_command(*state_, events_, challenge["challengeId"], kCode));
  EXPECT_EQ(status["connectionStatus"], "online");
  EXPECT_EQ(status["user"]["username"], std::string("user") + kPhone);
  ASSERT_EQ(identity_events().size(), 1u);
  // The remembered login is neither written nor cleared by a phone sign-in.
  EXPECT_EQ(preferences()["username"], "");
}

TEST_F(PhoneTest, LoginChecksTheWholeChallengeWhileBindingLooksOnlyAtItsLength) {
  sign_in_stored();
  const std::string dotted = std::string(31, 'c') + ".";
  EXPECT_EQ(code_of(phone_sign_in_command(*state_, events_, dotted, kCode)), "client_phone_input_invalid");
  EXPECT_TRUE(service().requests_to("/api/v1/client/phone/login").empty());
  // The fake knows no such challenge.
  EXPECT_EQ(code_of(bind_phone_command(*state_, dotted, kCode)), "client_phone_code_expired");
  EXPECT_EQ(code_of(bind_phone_command(*state_, std::string(31, 'c'), kCode)), "client_phone_input_invalid");
  EXPECT_EQ(service().requests_to("/api/v1/client/phone").size(), 1u);
}

TEST_F(PhoneTest, ServiceFailuresMapByPathAndCaller) {
  const struct {
    const char* name;
    const char* path;
    FakeReply reply;
    std::function<core::Result<nlohmann::json>(ClientAccountState&)> call;
    const char* code;
    bool session_kept;
  } cases[] = {
      {"401 without token", "/api/v1/client/phone/login/code", FakeReply::json(401, "{}"),
       [](ClientAccountState& s) { return request_phone_login_code_command(s, kPhone); },
       "client_account_unauthorized", true},
      {"401 authorized", "/api/v1/client/phone", FakeReply::json(401, "{}"),
       [](ClientAccountState& s) { return bind_phone_command(s, kId32, kCode); },
       "client_account_session_expired", false},
      {"409 bind", "/api/v1/client/phone", FakeReply::json(409, "{}"),
       [](ClientAccountState& s) { return bind_phone_command(s, kId32, kCode); },
       "client_phone_already_bound", true},
      {"409 code", "/api/v1/client/phone/code", FakeReply::json(409, "{}"),
       [](ClientAccountState& s) { return request_phone_code_command(s, kPhone, kPassword); },
       "client_account_exists", true},
      {"detail with another status", "/api/v1/client/phone",
       FakeReply::json(400, R"({"detail":"client_phone_code_expired"})"),
       [](ClientAccountState& s) { return bind_phone_command(s, kId32, kCode); },
       "client_phone_code_incorrect", true},
      {"rate limited code", "/api/v1/client/phone/code",
       FakeReply::json(429, R"({"detail":"client_phone_rate_limited"})"),
       [](ClientAccountState& s) { return request_phone_code_command(s, kPhone, kPassword); },
       "client_phone_rate_limited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_stored();
    service().fail_next("POST", c.path, c.reply);
    EXPECT_EQ(code_of(c.call(*state_)), c.code);
    EXPECT_EQ(session_rows(*state_), c.session_kept ? 1 : 0);
  }
}

TEST_F(PhoneTest, TheCurrentPasswordForABindingCodeIsBoundedInCharacters) {
  sign_in_stored();
  EXPECT_EQ(code_of(request_phone_code_command(*state_, kPhone, "")), "client_phone_input_invalid");
  EXPECT_EQ(code_of(request_phone_code_command(*state_, kPhone, std::string(257, 'p'))),
            "client_phone_input_invalid");
  EXPECT_TRUE(service().requests_to("/api/v1/client/phone/code").empty());
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\u5bc6";
  // Sent on; the fake refuses the wrong password.
  EXPECT_EQ(code_of(request_phone_code_command(*state_, kPhone, wide)),
            "client_account_current_password_incorrect");
  EXPECT_EQ(value_of(request_phone_code_command(*state_, kPhone, kPassword))["expiresInSeconds"], 300);
}

class PasswordTest : public SignInTest {};

TEST_F(PasswordTest, NewPasswordsBreakingTheRuleAreRefusedBeforeAnyRequest) {
  sign_in_stored();
  for (const std::string& bad :
       std::vector<std::string>{"abcdef1", "a1" + std::string(127, 'b'), "abcdefgh", "12345678"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(code_of(change_password_command(*state_, events_, kPassword, bad)),
              "client_account_input_invalid");
    EXPECT_EQ(code_of(set_initial_password_command(*state_, events_, bad)), "client_account_input_invalid");
    EXPECT_EQ(code_of(recover_password_command(*state_, events_, kId32, kCode, bad, true, true)),
              "client_account_input_invalid");
  }
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(session_rows(*state_), 1);
}

TEST_F(PasswordTest, AnAcceptedChangeEndsTheLocalSessionAndForgetsTheRememberedPassword) {
  sign_in_stored();
  ASSERT_TRUE(
      write_remembered_login(*state_, RememberedLogin{true, true, SecretText(kUser), SecretText(kPassword)}));
  core::log::LogCapture capture;
  const auto status = value_of(change_password_command(*state_, events_, kPassword,
                                                       "\u65b0\u5bc6\u7801\uff11\uff12\uff13\uff14\uff15"));
  EXPECT_EQ(status["connectionStatus"], "signed_out");
  EXPECT_EQ(session_rows(*state_), 0);
  EXPECT_EQ(preferences(), (nlohmann::json{{"rememberAccount", true},
                                           {"rememberPassword", true},
                                           {"username", kUser},
                                           {"passwordSaved", false}}));
  const auto announced = identity_events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["namespace"], "guest");
  EXPECT_TRUE(capture.contains(core::log::Level::info, "tavolet_lib::client_account",
                               "target:client_account;action:password_change;status:local_session_cleared"));
}

TEST_F(PasswordTest, AnAcceptedChangeIsNotReportedFailedWhenTheRememberedLoginCannotBeRead) {
  sign_in_stored();
  {
    auto store = state_->store().lock();
    ASSERT_TRUE(store);
    SQLite::Statement garbage(
        ***store, "INSERT INTO client_login_preferences(id,origin,ciphertext) VALUES(1,?,x'0102')");
    garbage.bind(1, state_->origin_text());
    garbage.exec();
  }
  const auto status = value_of(change_password_command(*state_, events_, kPassword, "another1"));
  EXPECT_EQ(status["connectionStatus"], "signed_out");
  EXPECT_EQ(session_rows(*state_), 0);
}

TEST_F(PasswordTest, ARefusedOrUnconfirmedChangeKeepsTheSession) {
  const struct {
    const char* name;
    std::optional<FakeReply> reply;
    const char* old_password;
    const char* code;
  } cases[] = {
      {"empty current password", std::nullopt, "", "client_account_current_password_incorrect"},
      {"no fresh sign-in asked", FakeReply::json(200, R"({"ok":true,"relogin_required":false})"), kPassword,
       "client_account_response_invalid"},
      {"unauthorized", FakeReply::json(401, "{}"), kPassword, "client_account_unauthorized"},
      {"not found", FakeReply::json(404, "{}"), kPassword, "client_account_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_stored();
    if (c.reply) service().fail_next("POST", "/api/v1/client/password", *c.reply);
    EXPECT_EQ(code_of(change_password_command(*state_, events_, c.old_password, "another1")), c.code);
    EXPECT_EQ(session_rows(*state_), 1);
  }
  ASSERT_TRUE(logout_command(*state_, events_));
  EXPECT_EQ(code_of(change_password_command(*state_, events_, kPassword, "another1")),
            "client_account_unauthorized");
}

TEST_F(PasswordTest, AnAccountWithoutPasswordSetsItsFirstOneWithAPhoneCode) {
  const auto phone_user = service().add_account({0, "phoneonly", "", "P", std::string(kPhone)});
  EXPECT_EQ(code_of(request_initial_password_code_command(*state_)), "client_account_session_expired");
  EXPECT_TRUE(service().requests().empty());
  sign_in_stored(phone_user);

  const auto challenge = value_of(request_initial_password_code_command(*state_));
  EXPECT_EQ(service().requests_to("/api/v1/client/password/code")[0].body, "{}");
  EXPECT_EQ(
      value_of(verify_initial_password_code_command(*state_, challenge["challengeId"], kCode))["passwordSet"],
      false);
  core::log::LogCapture capture;
  const auto status = value_of(set_initial_password_command(*state_, events_, "first1pass"));
  EXPECT_EQ(status["connectionStatus"], "online");
  EXPECT_EQ(status["user"]["passwordSet"], true);
  EXPECT_EQ(identity_namespace(), "account:" + state_->origin_text() + ":" + std::to_string(phone_user));
  EXPECT_TRUE(capture.contains(core::log::Level::info, "tavolet_lib::client_account",
                               "target:client_account;action:initial_password;status:session_replaced"));
}

TEST_F(PasswordTest, AFirstPasswordWithoutAUsableAnswerAsksForAFreshSignIn) {
  const struct {
    const char* name;
    FakeReply reply;
    const char* code;
    bool session_kept;
  } cases[] = {
      {"service unavailable", FakeReply::json(503, "{}"), "client_password_relogin_required", false},
      {"already set", FakeReply::json(409, R"({"detail":"client_password_already_set"})"),
       "client_password_already_set", true},
      {"rate limited", FakeReply::json(429, "{}"), "client_account_rate_limited", true},
      {"short token", FakeReply::json(200, nlohmann::json{{"access_token", std::string(31, 't')}}.dump()),
       "client_password_relogin_required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_stored();
    service().fail_next("POST", "/api/v1/client/password/initial", c.reply);
    EXPECT_EQ(code_of(set_initial_password_command(*state_, events_, "first1pass")), c.code);
    EXPECT_EQ(session_rows(*state_), c.session_kept ? 1 : 0);
  }
}

TEST_F(PasswordTest, RecoverySignsInAndRemembersTheSignedInUsersName) {
  service().add_account({0, "forgetful", "old1pass", "F", std::string(kPhone)});
  EXPECT_EQ(code_of(recover_password_command(*state_, events_, "short", kCode, "new1pass", true, true)),
            "client_phone_input_invalid");
  EXPECT_TRUE(service().requests().empty());
  const auto challenge = value_of(request_phone_login_code_command(*state_, kPhone));
  const auto status = value_of(
      recover_password_command(*state_, events_, challenge["challengeId"], kCode, "new1pass", true, true));
  EXPECT_EQ(status["connectionStatus"], "online");
  EXPECT_EQ(preferences(), (nlohmann::json{{"rememberAccount", true},
                                           {"rememberPassword", true},
                                           {"username", "forgetful"},
                                           {"passwordSaved", true}}));
  ASSERT_EQ(identity_events().size(), 1u);
}

}  // namespace
}  // namespace tavolet::account

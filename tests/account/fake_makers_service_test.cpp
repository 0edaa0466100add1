// The fake makers' service is what later subsystems test against: its account model must behave like a
// service the client can rely on.
#include "support/fake_makers_service.h"

#include <nlohmann/json.hpp>

#include "account/account_api.h"
#include "account/service_records.h"
#include "account_fixture.h"

namespace tavolet::account {
namespace {

using nlohmann::json;
using testing::AccountTest;
using Kind = AccountApiErrorKind;

class FakeMakersServiceTest : public AccountTest {
 protected:
  void SetUp() override {
    state_ = connect();
    ASSERT_TRUE(state_);
  }
  AccountApiResult<json> post(const std::string& path, const json& body, const std::string* token = nullptr) {
    return call_account_api<json>(*state_, core::HttpMethod::post, path, token, &body);
  }
  AccountApiResult<ClientUser> me(const std::string& token) {
    return call_account_api<ClientUser>(*state_, core::HttpMethod::get, "/api/v1/client/me", &token, nullptr);
  }
  std::shared_ptr<ClientAccountState> state_;
};

TEST_F(FakeMakersServiceTest, RegistrationLoginAndLogoutFollowTheAccountModel) {
  const json credentials = {{"username", "momo"}, {"password", "secret-password"}};
  auto registered = post("/api/v1/client/register", credentials);
  ASSERT_TRUE(registered);
  const auto token = (*registered)["access_token"].get<std::string>();
  EXPECT_GE(token.size(), 32u);
  EXPECT_TRUE(read_client_user((*registered)["user"]));

  auto again = post("/api/v1/client/register", credentials);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Kind::AccountExists);

  auto wrong = post("/api/v1/client/login", {{"username", "momo"}, {"password", "other"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Kind::Unauthorized);

  auto login = post("/api/v1/client/login", credentials);
  ASSERT_TRUE(login);
  const auto second = (*login)["access_token"].get<std::string>();
  auto user = me(second);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "momo");

  ASSERT_TRUE(post("/api/v1/client/logout", json::object(), &second));
  auto after = me(second);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Kind::Unauthorized);
  EXPECT_TRUE(me(token));  // other sessions stay
}

TEST_F(FakeMakersServiceTest, PhoneCodesSignInAndBind) {
  const json phone = {{"phone", "13800000000"}};
  auto challenge = call_account_api<PhoneCodeChallenge>(*state_, core::HttpMethod::post,
                                                        "/api/v1/client/phone/login/code", nullptr, &phone);
  ASSERT_TRUE(challenge);
  auto wrong =
      post("/api/v1/client/phone/login", {{"challenge_id", challenge->challenge_id}, {"code", "000000"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Kind::PhoneCodeIncorrect);
  auto login = post("/api/v1/client/phone/login", {{"challenge_id", challenge->challenge_id},
                                                   {"code", test_support::FakeMakersService::kPhoneCode}});
  ASSERT_TRUE(login);
  auto user = read_client_user((*login)["user"]);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->password_set);
  EXPECT_TRUE(user->phone_masked);

  // A second account cannot bind the same phone.
  const auto other = service().add_account({0, "kiki", "kiki-password", "Kiki", std::nullopt});
  const auto token = service().issue_token(other);
  const json code_body = {{"phone", "13800000000"}, {"password", "kiki-password"}};
  auto bind_code = call_account_api<PhoneCodeChallenge>(*state_, core::HttpMethod::post,
                                                        "/api/v1/client/phone/code", &token, &code_body);
  ASSERT_TRUE(bind_code);
  auto bound =
      post("/api/v1/client/phone",
           {{"challenge_id", bind_code->challenge_id}, {"code", test_support::FakeMakersService::kPhoneCode}},
           &token);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), Kind::PhoneAlreadyBound);
}

TEST_F(FakeMakersServiceTest, DataEndpointsAnswerValidRecordsAndScriptedFaultsOnce) {
  const auto user = service().add_account({0, "momo", "secret-password", "Momo", std::nullopt});
  const auto token = service().issue_token(user);
  EXPECT_TRUE(call_account_api<ClientConfig>(*state_, core::HttpMethod::get, "/api/v1/client/config", &token,
                                             nullptr));
  EXPECT_TRUE(call_account_api<ClientDailyUsage>(*state_, core::HttpMethod::get, "/api/v1/client/usage",
                                                 &token, nullptr));
  service().set_announcements(
      json::array({{{"id", 1}, {"title", "t"}, {"body", "b"}, {"severity", "info"}, {"updated_at", "u"}}}));
  auto notices = call_account_api<AnnouncementsResponse>(*state_, core::HttpMethod::get,
                                                         "/api/v1/client/announcements", nullptr, nullptr);
  ASSERT_TRUE(notices);
  EXPECT_EQ(notices->items.size(), 1u);

  service().set_guest_quota(5, 0);
  auto guest = post("/api/v1/client/guest/session", {{"device_id", "d"}});
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error(), Kind::GuestAiDailyLimit);

  service().fail_next("GET", "/api/v1/client/config", test_support::FakeReply::json(503, "{}"));
  auto failed = call_account_api<ClientConfig>(*state_, core::HttpMethod::get, "/api/v1/client/config",
                                               &token, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Kind::Unavailable);
  EXPECT_TRUE(call_account_api<ClientConfig>(*state_, core::HttpMethod::get, "/api/v1/client/config", &token,
                                             nullptr));
}

}  // namespace
}  // namespace tavolet::account

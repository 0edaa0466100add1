#include "account/guest.h"
#include "account/login_preferences.h"
#include "account/privacy_policy.h"
#include "account/profile.h"
#include "account/sign_in.h"
#include "core/log.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using test_support::FakeReply;
using testing::SignInTest;

using testing::repeat;

TEST(DisplayNameRule, TrimsUnicodeWhiteSpaceAndRefusesControlCharacters) {
  const struct {
    std::string name;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"  " + repeat("\u540d", 80) + " ", repeat("\u540d", 80)},
      {repeat("\u540d", 81), std::nullopt},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"\u0085ab\t", "ab"},
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const auto& c : cases) {
    auto cleaned = clean_display_name(c.name);
    EXPECT_EQ(cleaned ? std::optional(*cleaned) : std::nullopt, c.cleaned) << c.name;
  }
}

class ProfileTest : public SignInTest {};

TEST_F(ProfileTest, TheDisplayNameIsSentTrimmedAndTheUpdatedUserAnswered) {
  sign_in_stored();
  EXPECT_EQ(code_of(update_profile_command(*state_, " \t")), "client_profile_input_invalid");
  EXPECT_TRUE(service().requests().empty());
  const auto user = value_of(update_profile_command(*state_, "  \u5c0f\u660e  "));
  EXPECT_EQ(user["displayName"], "\u5c0f\u660e");
  EXPECT_EQ(nlohmann::json::parse(service().requests_to("/api/v1/client/me")[0].body),
            (nlohmann::json{{"display_name", "\u5c0f\u660e"}}));
  ASSERT_TRUE(logout_command(*state_, events_));
  EXPECT_EQ(code_of(update_profile_command(*state_, "x")), "client_account_session_expired");
}

TEST_F(ProfileTest, RegistrationOptionsOfferThePhoneOnlyWithSmsVerification) {
  const struct {
    const char* name;
    std::optional<FakeReply> reply;
    nlohmann::json answer;
  } cases[] = {
      {"sms",
       FakeReply::json(200, R"({"phone_enabled":true,"phoneVerificationEnabled":true,"verification":"sms"})"),
       {{"passwordEnabled", true},
        {"phoneEnabled", true},
        {"phoneVerificationEnabled", true},
        {"verification", "sms"}}},
      {"capital SMS",
       FakeReply::json(200, R"({"phoneEnabled":true,"phoneVerificationEnabled":true,"verification":"SMS"})"),
       {{"passwordEnabled", true},
        {"phoneEnabled", false},
        {"phoneVerificationEnabled", true},
        {"verification", "SMS"}}},
      {"empty object",
       FakeReply::json(200, "{}"),
       {{"passwordEnabled", true},
        {"phoneEnabled", false},
        {"phoneVerificationEnabled", false},
        {"verification", ""}}},
      {"no endpoint",
       FakeReply::json(404, "{}"),
       {{"passwordEnabled", true},
        {"phoneEnabled", false},
        {"phoneVerificationEnabled", false},
        {"verification", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().fail_next("GET", "/api/v1/client/registration-options", *c.reply);
    EXPECT_EQ(value_of(registration_options_command(*state_)), c.answer);
  }
  service().fail_next("GET", "/api/v1/client/registration-options",
                      FakeReply::json(200, R"({"phoneEnabled":1})"));
  EXPECT_EQ(code_of(registration_options_command(*state_)), "client_account_response_invalid");
  service().fail_next("GET", "/api/v1/client/registration-options", FakeReply::json(429, "{}"));
  EXPECT_EQ(code_of(registration_options_command(*state_)), "client_account_rate_limited");
}

PrivacyPolicy valid_policy(std::int64_t version) {
  return PrivacyPolicy{version,      "\u9690\u79c1\u653f\u7b56", "# body", "Makers", "a@b",
                       "2026-01-01", "2026-01-01T00:00Z"};
}

TEST(PrivacyPolicyRules, EachFieldHasItsBound) {
  const struct {
    const char* name;
    std::function<void(PrivacyPolicy&)> change;
    bool valid;
  } cases[] = {
      {"as is", [](PrivacyPolicy&) {}, true},
      {"100-character title", [](PrivacyPolicy& p) { p.title = repeat("\u653f", 100); }, true},
      {"101-character title", [](PrivacyPolicy& p) { p.title = repeat("\u653f", 101); }, false},
      {"blank title", [](PrivacyPolicy& p) { p.title = " \u3000 "; }, false},
      {"24000-character body", [](PrivacyPolicy& p) { p.body = std::string(24000, 'b'); }, true},
      {"24001-character body", [](PrivacyPolicy& p) { p.body = std::string(24001, 'b'); }, false},
      {"121-character operator", [](PrivacyPolicy& p) { p.operator_name = std::string(121, 'o'); }, false},
      {"bare @", [](PrivacyPolicy& p) { p.contact_email = "@"; }, true},
      {"255-byte address", [](PrivacyPolicy& p) { p.contact_email = "@" + std::string(254, 'e'); }, false},
      {"no @", [](PrivacyPolicy& p) { p.contact_email = "mail"; }, false},
      {"33-byte date", [](PrivacyPolicy& p) { p.effective_date = std::string(33, 'd'); }, false},
      {"empty date", [](PrivacyPolicy& p) { p.effective_date.clear(); }, false},
      {"64-byte publication", [](PrivacyPolicy& p) { p.published_at = std::string(64, 'p'); }, true},
      {"65-byte publication", [](PrivacyPolicy& p) { p.published_at = std::string(65, 'p'); }, false},
      {"version 0", [](PrivacyPolicy& p) { p.version = 0; }, false},
  };
  for (const auto& c : cases) {
    auto policy = valid_policy(1);
    c.change(policy);
    EXPECT_EQ(validate_privacy_policy(policy), c.valid) << c.name;
  }
}

class PrivacyPolicyTest : public SignInTest {
 protected:
  nlohmann::json fetch(bool cache_only) { return value_of(privacy_policy_command(*state_, cache_only)); }
};

TEST_F(PrivacyPolicyTest, TheCacheKeepsTheNewestValidPolicy) {
  service().script("GET", "/api/v1/privacy-policy", FakeReply::json(503, "{}"));
  EXPECT_EQ(fetch(true), (nlohmann::json{{"policy", nullptr}, {"cached", true}}));
  EXPECT_EQ(code_of(privacy_policy_command(*state_, false)), "privacy_policy_unavailable");

  auto snake = nlohmann::json{{"version", 2},         {"title", "t"},           {"body", "b"},
                              {"operator_name", "o"}, {"contact_email", "a@b"}, {"effective_date", "e"},
                              {"published_at", "p"}};
  service().script("GET", "/api/v1/privacy-policy",
                   FakeReply::json(200, nlohmann::json{{"policy", snake}}.dump()));
  const auto fresh = fetch(false);
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["policy"]["operatorName"], "o");
  EXPECT_EQ(fetch(true)["policy"], fresh["policy"]);

  core::log::LogCapture capture;
  snake["version"] = 1;
  snake["title"] = "older";
  service().script("GET", "/api/v1/privacy-policy",
                   FakeReply::json(200, nlohmann::json{{"policy", snake}}.dump()));
  const auto older = fetch(false);
  EXPECT_EQ(older["cached"], true);
  EXPECT_EQ(older["policy"]["version"], 2);
  EXPECT_TRUE(capture.contains(core::log::Level::warn, "tavolet_lib::client_account",
                               "target:privacy_policy;action:refresh;status:unavailable"));

  snake["version"] = 2;
  snake["title"] = "same version";
  service().script("GET", "/api/v1/privacy-policy",
                   FakeReply::json(200, nlohmann::json{{"policy", snake}}.dump()));
  EXPECT_EQ(fetch(false)["policy"]["title"], "same version");

  service().script("GET", "/api/v1/privacy-policy", FakeReply::json(200, R"({"policy":null})"));
  EXPECT_EQ(fetch(false), (nlohmann::json{{"policy", nullptr}, {"cached", false}}));
  EXPECT_EQ(fetch(true), (nlohmann::json{{"policy", nullptr}, {"cached", true}}));
  service().script("GET", "/api/v1/privacy-policy", FakeReply::json(200, "{}"));
  EXPECT_EQ(code_of(privacy_policy_command(*state_, false)), "privacy_policy_unavailable");
}

TEST_F(PrivacyPolicyTest, AnOversizedCachedBodyIsInvalidForTheCacheAndReplacedByARefresh) {
  {
    auto store = state_->store().lock();
    ASSERT_TRUE(store);
    SQLite::Statement put(***store, "INSERT INTO privacy_policy_cache(origin,body) VALUES(?,?)");
    put.bind(1, state_->origin_text());
    put.bind(2, std::string(131073, ' '));
    put.exec();
  }
  EXPECT_EQ(code_of(privacy_policy_command(*state_, true)), "privacy_policy_invalid");
  service().script(
      "GET", "/api/v1/privacy-policy",
      FakeReply::json(200, nlohmann::json{{"policy", privacy_policy_json(valid_policy(1))}}.dump()));
  EXPECT_EQ(fetch(false)["cached"], false);
  EXPECT_EQ(fetch(true)["policy"]["version"], 1);
}

class GuestTest : public SignInTest {};

TEST_F(GuestTest, TheInstallationIdIsCreatedOnceAndSentWithEveryGuestSession) {
  service().set_guest_quota(5, 3, true);
  auto first = resolve_guest_ai_endpoint(*state_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->provider.endpoint, service().origin() + "/api/v1/client/guest/ai/chat/completions");
  EXPECT_EQ(first->provider.model, "vision");
  EXPECT_EQ(first->remaining, 3u);
  EXPECT_EQ(first->limit, 5u);
  ASSERT_TRUE(resolve_guest_ai_endpoint(*state_));
  const auto sent = service().requests_to("/api/v1/client/guest/session");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["device_id"].get<std::string>().size(), 36u);

  sign_in_stored();
  const auto requests = service().requests().size();
  EXPECT_EQ(resolve_guest_ai_endpoint(*state_).error().code(), "navigation_identity_changed");
  EXPECT_EQ(service().requests().size(), requests);
}

TEST_F(GuestTest, AGuestReplyOutsideItsLimitsIsInvalid) {
  const struct {
    nlohmann::json reply;
    const char* code;
  } cases[] = {
      {{{"access_token", "t"}, {"limit", 0}, {"remaining", 0}, {"vision", false}},
       "client_account_response_invalid"},
      {{{"access_token", "t"}, {"limit", 21}, {"remaining", 1}, {"vision", false}},
       "client_account_response_invalid"},
      {{{"access_token", "t"}, {"limit", 5}, {"remaining", 6}, {"vision", false}},
       "client_account_response_invalid"},
      {{{"access_token", std::string(257, 't')}, {"limit", 5}, {"remaining", 1}, {"vision", false}},
       "client_account_response_invalid"},
      {{{"accessToken", "t"}, {"limit", 5}, {"remaining", 1}, {"vision", false}},
       "client_account_response_invalid"},
      {{{"access_token", "t"}, {"limit", 5}, {"remaining", 0}, {"vision", false}}, "guest_ai_daily_limit"},
  };
  for (const auto& c : cases) {
    service().fail_next("POST", "/api/v1/client/guest/session", FakeReply::json(200, c.reply.dump()));
    auto endpoint = resolve_guest_ai_endpoint(*state_);
    ASSERT_FALSE(endpoint) << c.reply.dump();
    EXPECT_EQ(endpoint.error().code(), c.code) << c.reply.dump();
  }
  auto accepted = nlohmann::json{
      {"access_token", std::string(256, 't')}, {"limit", 20}, {"remaining", 20}, {"vision", false}};
  service().fail_next("POST", "/api/v1/client/guest/session", FakeReply::json(200, accepted.dump()));
  EXPECT_TRUE(resolve_guest_ai_endpoint(*state_));
  service().set_guest_quota(5, 0);
  EXPECT_EQ(resolve_guest_ai_endpoint(*state_).error().code(), "guest_ai_daily_limit");
}

TEST_F(GuestTest, AccountEndpointsFollowTheReadinessOfTheConfiguration) {
  EXPECT_EQ(resolve_account_ai_endpoint(*state_).error().code(), "client_account_unauthorized");
  const auto token = sign_in_stored();
  auto ai = resolve_account_ai_endpoint(*state_);
  ASSERT_TRUE(ai) << ai.error().text();
  EXPECT_EQ(ai->endpoint, service().origin() + "/api/v1/client/ai/chat/completions");
  EXPECT_EQ(ai->model, "account");
  EXPECT_EQ(ai->token.view(), token);
  auto asr = resolve_account_asr_endpoint(*state_);
  ASSERT_TRUE(asr) << asr.error().text();
  EXPECT_EQ(asr->url.href(), service().origin() + "/api/v1/client/asr");
  EXPECT_EQ(asr->model, "pet-asr");

  service().set_config(nlohmann::json::parse(R"({"revision":1,"updatedAt":"x",
    "ai":{"enabled":true,"provider":"p","model":"m","ready":false,"vision":true},
    "recording":{"enabled":true,"cloudTranscriptionEnabled":true,"provider":"p","model":"m","ready":false}})"));
  EXPECT_EQ(resolve_account_ai_endpoint(*state_).error().code(), "ai_account_service_unavailable");
  EXPECT_EQ(resolve_account_asr_endpoint(*state_).error().code(), "voice_account_service_unavailable");

  service().fail_next("GET", "/api/v1/client/config", FakeReply::json(401, "{}"));
  EXPECT_EQ(resolve_account_ai_endpoint(*state_).error().code(), "client_account_unauthorized");
  EXPECT_EQ(session_rows(*state_), 0);
}

class LoginPreferencesTest : public SignInTest {};

TEST_F(LoginPreferencesTest, ChoicesAreStoredAsThePageSetsThemAndThePasswordOnlyBySignIn) {
  auto set = [&](const std::string& name, bool account, bool password) {
    return set_login_preferences_command(*state_, name, account, password);
  };
  EXPECT_EQ(value_of(get_login_preferences_command(*state_)), (nlohmann::json{{"rememberAccount", true},
                                                                              {"rememberPassword", true},
                                                                              {"username", ""},
                                                                              {"passwordSaved", false}}));
  EXPECT_EQ(value_of(set("mika", false, true)), (nlohmann::json{{"rememberAccount", false},
                                                                {"rememberPassword", false},
                                                                {"username", ""},
                                                                {"passwordSaved", false}}));
  EXPECT_EQ(code_of(set(std::string(65, 'n'), true, true)), "client_account_input_invalid");
  EXPECT_TRUE(set(std::string(64, 'n'), true, true));

  ASSERT_TRUE(password_sign_in_command(*state_, events_, kUser, kPassword, true, true, false));
  EXPECT_EQ(value_of(set("  mika ", true, true))["passwordSaved"], true);
  EXPECT_EQ(value_of(set("other", true, true))["passwordSaved"], false);
  ASSERT_TRUE(password_sign_in_command(*state_, events_, kUser, kPassword, true, true, false));
  EXPECT_EQ(value_of(set("mika", true, false))["passwordSaved"], false);
  EXPECT_EQ(value_of(set("mika", true, true))["passwordSaved"], false);
}

TEST_F(LoginPreferencesTest, ARememberedSignInNeedsTheExactNameAndForgetsAPasswordTheServiceRefuses) {
  ASSERT_TRUE(password_sign_in_command(*state_, events_, kUser, kPassword, true, true, false));
  ASSERT_TRUE(logout_command(*state_, events_));
  EXPECT_EQ(preferences()["passwordSaved"], true);  // sign-out leaves it
  EXPECT_EQ(code_of(remembered_sign_in_command(*state_, events_, "MIKA")), "client_login_memory_missing");

  service().fail_next("POST", "/api/v1/client/login", FakeReply::json(503, "{}"));
  EXPECT_EQ(code_of(remembered_sign_in_command(*state_, events_, kUser)), "client_account_unavailable");
  EXPECT_EQ(preferences()["passwordSaved"], true);

  const auto status = value_of(remembered_sign_in_command(*state_, events_, " mika "));
  EXPECT_EQ(status["connectionStatus"], "online");
  ASSERT_TRUE(logout_command(*state_, events_));

  service().fail_next("POST", "/api/v1/client/login", FakeReply::json(401, "{}"));
  EXPECT_EQ(code_of(remembered_sign_in_command(*state_, events_, kUser)), "client_account_unauthorized");
  EXPECT_EQ(preferences()["passwordSaved"], false);
  EXPECT_EQ(preferences()["username"], kUser);
}

TEST_F(LoginPreferencesTest, WithoutAServiceOriginOnlyTheDefaultViewIsThere) {
  auto state = open("");
  ASSERT_TRUE(state);
  EXPECT_EQ(value_of(get_login_preferences_command(*state))["rememberAccount"], true);
  EXPECT_EQ(code_of(set_login_preferences_command(*state, "a", true, true)), "client_account_unconfigured");
  EXPECT_EQ(code_of(remembered_sign_in_command(*state, events_, "")), "client_login_memory_missing");
}

}  // namespace
}  // namespace tavolet::account

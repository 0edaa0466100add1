/*
 * Checks the account API from its lookup tables up to whole HTTP exchanges. The first tests call
 * the error classification, the code names and the phone challenge reader directly, with no
 * server. The AccountCallTest ones connect a state to the fake service, script a reply for one
 * method and path, make the call, and compare the parsed value or the error kind. A reply has to
 * be scripted before the call it answers. The service lives for one whole test and keeps
 * recording, so request checks see the earlier calls of that test too.
 */
#include "account/account_api.h"

#include <nlohmann/json.hpp>

#include "account_fixture.h"

namespace tavolet::account {
namespace {

using Kind = AccountApiErrorKind;
using test_support::FakeReply;
using testing::AccountTest;

// Rows with nullopt isolate the status table, where one status can mean different things by path:
// 409 is PhoneAlreadyBound on "/phone" but AccountExists on "/register". Rows with a body show
// when a detail overrides that table: 410 gives PhoneCodeExpired with its detail and plain
// Unavailable on "/me" without one.
TEST(AccountErrorTablesTest, StatusDetailAndPathDecideTheKind) {
  struct Case {
    int status;
    const char* path;
    std::optional<std::string> body;  // nullopt: not read
    Kind kind;
  };
  // Used with 403 and with 400 on the same path, so the status is the only difference between
  // those two rows; the nullopt row then withholds the body and keeps the 403.
  const std::string verification = R"({"detail":"client_password_verification_required"})";
  const Case cases[] = {
      // 401 beats any detail.
      {401, "/api/v1/client/phone/code", R"({"detail":"client_phone_rate_limited"})", Kind::Unauthorized},
      // A detail counts only with its own status.
      {403, "/api/v1/client/password/code", verification, Kind::PasswordVerificationRequired},
      {400, "/api/v1/client/password/code", verification, Kind::Unavailable},
      {403, "/api/v1/client/password/code", std::nullopt, Kind::Unavailable},
      {429, "/api/v1/client/guest/session", R"({"detail":"guest_ai_daily_limit"})", Kind::GuestAiDailyLimit},
      {503, "/api/v1/client/phone/code", R"({"detail":"client_phone_delivery_failed"})",
       Kind::PhoneDeliveryFailed},
      {409, "/api/v1/client/password/initial", R"({"detail":"client_password_already_set"})",
       Kind::PasswordAlreadySet},
      {410, "/api/v1/client/phone", R"({"detail":"client_phone_code_expired"})", Kind::PhoneCodeExpired},
      // Unknown details, other types and non-JSON fall back to the status table.
      {400, "/api/v1/client/phone/login", R"({"detail":"something_else"})", Kind::Unavailable},
      {400, "/api/v1/client/phone/login", R"({"detail":42})", Kind::Unavailable},
      {400, "/api/v1/client/phone/login", "not json", Kind::Unavailable},
      // The status table, compared with the path text exactly.
      {400, "/api/v1/client/phone", std::nullopt, Kind::PhoneCodeIncorrect},
      {400, "/api/v1/client/phone/code", std::nullopt, Kind::CurrentPasswordIncorrect},
      {400, "/api/v1/client/password", std::nullopt, Kind::CurrentPasswordIncorrect},
      {400, "/api/v1/client/password?x=1", std::nullopt, Kind::Unavailable},
      {404, "/api/v1/client/me", std::nullopt, Kind::NotFound},
      {409, "/api/v1/client/phone", std::nullopt, Kind::PhoneAlreadyBound},
      {409, "/api/v1/client/register", std::nullopt, Kind::AccountExists},
      {410, "/api/v1/client/me", std::nullopt, Kind::Unavailable},
      {422, "/api/v1/client/me", std::nullopt, Kind::InputInvalid},
      {426, "/api/v1/client/me", std::nullopt, Kind::UpdateRequired},
      {429, "/api/v1/client/phone/code", std::nullopt, Kind::PhoneRateLimited},
      {429, "/api/v1/client/login", std::nullopt, Kind::RateLimited},
      {503, "/api/v1/client/phone/code", std::nullopt, Kind::PhoneUnavailable},
      {503, "/api/v1/client/me", std::nullopt, Kind::Unavailable},
      {302, "/api/v1/client/me", std::nullopt, Kind::Unavailable},
      {500, "/api/v1/client/me", std::nullopt, Kind::Unavailable},
  };
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what tells which status and path
    // went wrong. EXPECT lets the remaining rows run after a mismatch.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    EXPECT_EQ(classify_account_error(c.status, c.path, c.body), c.kind);
  }
}

// The near misses fix the matching rule: "/phone" is marked but "/phones" is not, so a bare prefix
// comparison would be wrong, and "/password" is unmarked although "/password/verify" below it is
// marked.
TEST(AccountErrorTablesTest, OnlyMarkedPathsHaveTheirErrorBodyRead) {
  for (const char* path : {"/api/v1/client/phone/code", "/api/v1/client/password/verify",
                           "/api/v1/client/guest/x", "/api/v1/client/account/delete", "/api/v1/client/phone"})
    EXPECT_TRUE(account_error_body_read(path)) << path;
  for (const char* path : {"/api/v1/client/password", "/api/v1/client/login", "/api/v1/client/phones"})
    EXPECT_FALSE(account_error_body_read(path)) << path;
}

TEST(AccountErrorTablesTest, CommandCodeAndLogNameDifferOnlyForUnauthorized) {
  EXPECT_EQ(account_error_command_code(Kind::Unauthorized), "client_account_session_expired");
  EXPECT_EQ(account_error_code_name(Kind::Unauthorized), "client_account_unauthorized");
  EXPECT_EQ(account_error_command_code(Kind::NotFound), "client_account_unavailable");
  // Walks the enumeration by number, which needs contiguous values from 0 with UpdateRequired
  // last. A kind added after it is covered only when this bound moves along.
  for (int k = 0; k <= static_cast<int>(Kind::UpdateRequired); ++k) {
    const auto kind = static_cast<Kind>(k);
    if (kind != Kind::Unauthorized) {
      EXPECT_EQ(account_error_command_code(kind), account_error_code_name(kind));
    }
  }
}

// Both spellings of one member count as a duplicate and are refused, while unknown members are
// skipped, nested ones included. Numbers must be non-negative integers: 60.0 is refused for its
// type although its value is whole, and 4294967296 is one more than 32 unsigned bits can hold.
TEST(PhoneCodeChallengeTest, ReadsEitherKeyFormStrictly) {
  struct Case {
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"challengeId":"c1","retryAfterSeconds":60,"expiresInSeconds":300})", true},
      {R"({"challenge_id":"c1","retry_after_seconds":60,"expires_in_seconds":300,"extra":{"a":[1]}})", true},
      {R"({"challengeId":"c1","challenge_id":"c1","retryAfterSeconds":60,"expiresInSeconds":300})", false},
      {R"({"challengeId":"c1","retryAfterSeconds":-1,"expiresInSeconds":300})", false},
      {R"({"challengeId":"c1","retryAfterSeconds":60.0,"expiresInSeconds":300})", false},
      {R"({"challengeId":"c1","retryAfterSeconds":60,"expiresInSeconds":4294967296})", false},
      {R"({"challengeId":"c1","retryAfterSeconds":60})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = AccountReply<PhoneCodeChallenge>::read(c.body);
    EXPECT_EQ(read.has_value(), c.accepted);
  }
  auto read = AccountReply<PhoneCodeChallenge>::read(
      R"({"expires_in_seconds":300,"retry_after_seconds":60,"challenge_id":"c1"})");
  ASSERT_TRUE(read);
  // Compared as text and not as parsed JSON, because the member order is part of the check: the
  // input has snake_case names in reverse order, and the output has camelCase names in the page's
  // order.
  EXPECT_EQ(phone_code_challenge_json(*read).dump(),
            R"({"challengeId":"c1","retryAfterSeconds":60,"expiresInSeconds":300})");
}

class AccountCallTest : public AccountTest {
 protected:
  void SetUp() override {
    state_ = connect();
    ASSERT_TRUE(state_);
  }
  // A null token sends no Authorization header, and the null last argument means a request without
  // a body.
  AccountApiResult<nlohmann::json> get(const std::string& path, const std::string* token = nullptr) {
    return call_account_api<nlohmann::json>(*state_, core::HttpMethod::get, path, token, nullptr);
  }
  std::shared_ptr<ClientAccountState> state_;
};

TEST_F(AccountCallTest, SendsVersionBearerAndJsonBody) {
  service().script("POST", "/api/v1/client/echo", FakeReply::json(200, R"({"ok":true})"));
  const std::string token = "bearer-token-0123456789abcdefghijklmnop";
  const nlohmann::json body = {{"display_name", "Momo"}};
  // The query has to reach the service unchanged, yet the reply is scripted and looked up by the
  // path without it; hence the separate check of the target below.
  auto reply = call_account_api<nlohmann::json>(*state_, core::HttpMethod::post, "/api/v1/client/echo?x=1",
                                                &token, &body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nlohmann::json({{"ok", true}}));
  const auto requests = service().requests_to("/api/v1/client/echo");
  // ASSERT, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/client/echo?x=1");
  EXPECT_EQ(requests[0].header("X-Pet-Version"), "0.2.18");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), body);
  EXPECT_FALSE(requests[0].header("User-Agent"));

  // The same kind of call without a token: the bearer header must come from the argument alone,
  // not linger from the previous call.
  ASSERT_TRUE(get("/api/v1/client/announcements"));
  EXPECT_FALSE(service().requests_to("/api/v1/client/announcements")[0].header("Authorization"));
}

TEST_F(AccountCallTest, ErrorBodyIsCappedAt4096BytesOnMarkedPaths) {
  const std::string detail = R"({"detail":"client_phone_rate_limited","pad":")";
  // Builds valid JSON of exactly the wanted size, so that only the length can cause a refusal. The
  // prefix has 45 bytes and the closing quote and brace 2, so size 4096 takes 4049 pad characters:
  // 45 + 4049 + 2.
  auto body_of_size = [&](std::size_t size) {
    return detail + std::string(size - detail.size() - 2, 'x') + "\"}";
  };
  struct Case {
    int status;
    std::size_t size;
    Kind kind;
  };
  // One byte over the cap replaces the kind that the status would give, for 500 as well as 429. A
  // 401 is exempt: it stays Unauthorized whatever the size, so an oversized body cannot hide an
  // ended session.
  const Case cases[] = {
      {429, 4096, Kind::PhoneRateLimited},
      {429, 4097, Kind::ResponseInvalid},
      {500, 4097, Kind::ResponseInvalid},
      {401, 4097, Kind::Unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.size));
    service().script("GET", "/api/v1/client/phone/code", FakeReply::json(c.status, body_of_size(c.size)));
    auto reply = get("/api/v1/client/phone/code");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.kind);
  }
}

// The detail is one that gives GuestAiDailyLimit when it is read, so RateLimited proves that the
// status alone decided.
TEST_F(AccountCallTest, DetailOnAnUnmarkedPathIsNeverRead) {
  service().script("GET", "/api/v1/client/quota",
                   FakeReply::json(429, R"({"detail":"guest_ai_daily_limit"})"));
  auto reply = get("/api/v1/client/quota");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Kind::RateLimited);
  // A huge error body there does not matter either: it is not read.
  service().script("GET", "/api/v1/client/quota", FakeReply::json(422, std::string(100000, 'x')));
  reply = get("/api/v1/client/quota");
  ASSERT_FALSE(reply);
  // Had the body been read, its 100000 bytes would have passed the 4096-byte cap and given
  // ResponseInvalid.
  EXPECT_EQ(reply.error(), Kind::InputInvalid);
}

TEST_F(AccountCallTest, SuccessBodyIsCappedAtOneMebibyte) {
  // A JSON string whose two quotes count towards the size, so both the exact and the oversized
  // body parse and only the cap separates them.
  auto body_of_size = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  struct Case {
    const char* name;
    FakeReply reply;
    bool accepted;
  };
  FakeReply exact = FakeReply::json(200, body_of_size(kMaxSuccessBodyBytes));
  FakeReply over = FakeReply::json(200, body_of_size(kMaxSuccessBodyBytes + 1));
  FakeReply chunked_over;
  // Each chunk alone is below the cap; the sum is the cap plus the two quotes, 524288 + 524288 + 2
  // = 1048578 bytes. The client therefore has to add up the bytes as they arrive.
  chunked_over.chunks = {"\"" + std::string(kMaxSuccessBodyBytes / 2, 'a'),
                         std::string(kMaxSuccessBodyBytes / 2, 'a'), "\""};
  FakeReply declared_over;  // refused on its declared length, before its (short) body
  declared_over.chunks = {"\"a\""};
  declared_over.declared_length = kMaxSuccessBodyBytes + 1;
  const Case cases[] = {
      {"exactly 1 MiB", exact, true},
      {"one byte more", over, false},
      {"chunked past the cap", chunked_over, false},
      {"declared past the cap", declared_over, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script("GET", "/api/v1/client/big", c.reply);
    auto reply = get("/api/v1/client/big");
    EXPECT_EQ(reply.has_value(), c.accepted);
    // Asks for the error only when there is one; after an unexpected success the check above has
    // already failed. For the declared length the kind matters: a body merely cut short would be
    // Unavailable, as in TransportFailuresAreUnavailable.
    if (!c.accepted && !reply) {
      EXPECT_EQ(reply.error(), Kind::ResponseInvalid);
    }
  }
}

// An empty body is no JSON value, and 204 gets no exemption: a call expecting JSON fails on it
// just as on an empty 200.
TEST_F(AccountCallTest, SuccessBodyMustBeOneJsonValueWithOnlyWhiteSpaceAfter) {
  struct Case {
    int status;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {200, "{\"a\":1}\r\n", true},
      {200, "{\"a\":1} \t", true},
      {200, "{\"a\":1}x", false},
      {200, "", false},
      {204, "", false},
      {200, "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service().script("GET", "/api/v1/client/value", FakeReply::json(c.status, c.body));
    auto reply = get("/api/v1/client/value");
    EXPECT_EQ(reply.has_value(), c.accepted);
    if (!reply) {
      EXPECT_EQ(reply.error(), Kind::ResponseInvalid);
    }
  }
}

TEST_F(AccountCallTest, RedirectsAreNotFollowedAndPathsNeverMoveTheHost) {
  FakeReply redirect = FakeReply::json(302, "");
  // Points at a path the fake service answers by itself, so a client that followed it would
  // succeed and leave a recorded request.
  redirect.headers = {{"Location", service().origin() + "/api/v1/client/announcements"}};
  service().script("GET", "/api/v1/client/moved", redirect);
  auto moved = get("/api/v1/client/moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), Kind::Unavailable);
  EXPECT_TRUE(service().requests_to("/api/v1/client/announcements").empty());

  // "//elsewhere" is concatenated onto the origin as a path, never read as another host.
  service().server().otherwise(
      [](const test_support::RecordedRequest&) { return FakeReply::json(200, "[]"); });
  // A URL resolver would take the leading "//" as the start of a host name. The catch-all reply
  // above answers whatever path arrives, so success here means the request came to this service.
  auto same_host = get("//elsewhere.example/api");
  ASSERT_TRUE(same_host);
  const auto requests = service().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "//elsewhere.example/api");
}

TEST_F(AccountCallTest, TransportFailuresAreUnavailable) {
  FakeReply broken;
  // Five bytes of a declared 100. The kind is Unavailable and not ResponseInvalid, since the
  // broken transfer is reported before the incomplete JSON is judged.
  broken.chunks = {"{\"a\":"};
  broken.declared_length = 100;  // the peer closes before the declared length
  service().script("GET", "/api/v1/client/broken", broken);
  auto reply = get("/api/v1/client/broken");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Kind::Unavailable);

  std::stop_source stop;
  // Stopped before the call begins, so the outcome does not depend on timing.
  stop.request_stop();
  auto cancelled = call_account_api<nlohmann::json>(
      *state_, core::HttpMethod::get, "/api/v1/client/announcements", nullptr, nullptr, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), Kind::Unavailable);
}

TEST_F(AccountCallTest, UnconfiguredServiceSendsNothing) {
  auto unconfigured = open("");
  ASSERT_TRUE(unconfigured);
  // Compared as a count, so requests made earlier in the test do not matter.
  const auto before = service().requests().size();
  auto reply = call_account_api<nlohmann::json>(*unconfigured, core::HttpMethod::get, "/api/v1/client/me",
                                                nullptr, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Kind::Unavailable);
  EXPECT_EQ(service().requests().size(), before);
}

}  // namespace
}  // namespace tavolet::account

#include "account/navigation_channel.h"

#include <future>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "support/deep_json.h"
#include "core/log.h"

namespace tavolet::account {
namespace {

using core::HttpMethod;
using nlohmann::json;
using test_support::FakeReply;
using test_support::RecordedRequest;
using testing::AccountTest;

using testing::repeat;

TEST(NavigationRouteTest, EndpointsGiveTheirPathMethodAndToken) {
  struct Case {
    NavigationEndpoint endpoint;
    NavigationRoute route;
  };
  const std::string uuid = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  const Case cases[] = {
      {nav::AccountPage{1}, {"/api/v1/client/navigation?page=1&pageSize=100", HttpMethod::get, true}},
      {nav::InitialPage{10000},
       {"/api/v1/navigation/initial?page=10000&pageSize=100", HttpMethod::get, false}},
      {nav::Market{"", "", 1, 100},
       {"/api/v1/navigation/market?query=&cat=&page=1&pageSize=100", HttpMethod::get, false}},
      {nav::Market{"a b&c~*-._", "写作", 2, 20},
       {"/api/v1/navigation/market?query=a+b%26c%7E*-._&cat=%E5%86%99%E4%BD%9C&page=2&pageSize=20",
        HttpMethod::get, false}},
      {nav::CheckUrls{}, {"/api/v1/navigation/check", HttpMethod::post, false}},
      {nav::Initialize{}, {"/api/v1/client/navigation/initialize", HttpMethod::post, true}},
      {nav::Import{}, {"/api/v1/client/navigation/import", HttpMethod::post, true}},
      {nav::Merge{}, {"/api/v1/client/navigation/merge", HttpMethod::post, true}},
      {nav::MarketAdd{}, {"/api/v1/client/navigation/market-add", HttpMethod::post, true}},
      {nav::UpdateEntry{uuid}, {"/api/v1/client/navigation/" + uuid, HttpMethod::patch, true}},
      {nav::DeleteEntry{"0F8FAD5BD9CB469FA16570867728950E"},
       {"/api/v1/client/navigation/0F8FAD5BD9CB469FA16570867728950E", HttpMethod::del, true}},
      {nav::AccountCategories{}, {"/api/v1/client/navigation/categories", HttpMethod::get, true}},
      {nav::PublicCategories{}, {"/api/v1/navigation/categories", HttpMethod::get, false}},
      {nav::CreateCategory{}, {"/api/v1/client/navigation/categories", HttpMethod::post, true}},
      {nav::CleanupAck{}, {"/api/v1/client/navigation/cleanup-ack", HttpMethod::post, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.path);
    auto route = navigation_api_path(c.endpoint);
    ASSERT_TRUE(route) << route.error().text();
    EXPECT_EQ(*route, c.route);
  }
}

TEST(NavigationRouteTest, OutOfRangeInputIsRefused) {
  struct Case {
    const char* name;
    NavigationEndpoint endpoint;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"page 0", nav::AccountPage{0}, "navigation_invalid_request"},
      {"page 10001", nav::InitialPage{10001}, "navigation_invalid_request"},
      {"page size 0", nav::Market{"", "", 1, 0}, "navigation_invalid_request"},
      {"page size 101", nav::Market{"", "", 1, 101}, "navigation_invalid_request"},
      {"market page 10001", nav::Market{"", "", 10001, 10}, "navigation_invalid_request"},
      {"200 Chinese characters", nav::Market{repeat("字", 200), "", 1, 10}, nullptr},
      {"201 Chinese characters", nav::Market{repeat("字", 201), "", 1, 10}, "navigation_invalid_request"},
      {"40-character category", nav::Market{"", repeat("类", 40), 1, 10}, nullptr},
      {"41-character category", nav::Market{"", repeat("类", 41), 1, 10}, "navigation_invalid_request"},
      {"id that is not a UUID", nav::UpdateEntry{"entry-1"}, "navigation_invalid_id"},
      {"URN id", nav::DeleteEntry{"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = navigation_api_path(c.endpoint);
    if (c.code == nullptr) {
      EXPECT_TRUE(route);
    } else {
      ASSERT_FALSE(route);
      EXPECT_EQ(route.error().code(), c.code);
    }
  }
}

class NavigationRequestTest : public AccountTest {
 protected:
  void SetUp() override {
    state_ = connect();
    ASSERT_TRUE(state_);
    service().on_navigation([this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      if (handler_) return handler_(request);
      return FakeReply::json(200, R"({"items":[]})");
    });
  }
  void answer(std::function<FakeReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void sign_in(std::int64_t user_id = 42) {
    store_session(*state_, "a-session-token-0123456789abcdefghijkl", user_id);
  }
  AccountIdentity identity() { return *current_account_identity(*state_); }
  core::Result<json> send(const NavigationEndpoint& endpoint, std::optional<json> body = std::nullopt) {
    return send_navigation_request(*state_, identity(), endpoint, body, map_error_);
  }
  std::vector<RecordedRequest> navigation_requests() {
    std::vector<RecordedRequest> out;
    for (auto& request : service().requests())
      if (request.path.find("navigation") != std::string::npos) out.push_back(std::move(request));
    return out;
  }

  std::shared_ptr<ClientAccountState> state_;
  NavigationErrorMapper map_error_ = [](int status, const json& reply) {
    return "mapped:" + std::to_string(status) + ":" + reply.dump();
  };
  std::mutex mutex_;
  std::function<FakeReply(const RecordedRequest&)> handler_;
};

TEST_F(NavigationRequestTest, SendsTheTokenOnlyOnAccountRoutes) {
  sign_in();
  const json body = {{"operation_id", "op-1"}};
  ASSERT_TRUE(send(nav::Import{}, body));
  ASSERT_TRUE(send(nav::PublicCategories{}));
  const auto requests = navigation_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer a-session-token-0123456789abcdefghijkl");
  EXPECT_EQ(requests[0].header("X-Pet-Version"), "0.2.18");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"operation_id":"op-1"})");
  EXPECT_FALSE(requests[1].header("Authorization"));
  EXPECT_EQ(requests[1].header("X-Pet-Version"), "0.2.18");
}

TEST_F(NavigationRequestTest, SuccessBodiesMustHoldNonNullJson) {
  struct Case {
    const char* body;
    std::optional<json> answer;  // nullopt: "navigation_response_invalid"
  };
  const Case cases[] = {
      {"", std::nullopt}, {"not json", std::nullopt}, {"null", std::nullopt}, {"false", json(false)},
      {"0", json(0)},     {"[]", json::array()},      {"{}", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer([&](const RecordedRequest&) { return FakeReply::json(200, c.body); });
    auto reply = send(nav::PublicCategories{});
    if (c.answer) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, *c.answer);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), "navigation_response_invalid");
    }
  }
}

// The reply is handed on as a value and copied; nlohmann copies recursively, so a service reply nested far
// deeper than any record must be refused instead of ending the process later.
TEST_F(NavigationRequestTest, ReplyNestedDeeperThanTheBoundIsInvalid) {
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    answer([&](const RecordedRequest&) { return FakeReply::json(200, test_support::nested_json(512, open)); });
    auto accepted = send(nav::PublicCategories{});
    ASSERT_TRUE(accepted);
    json copy = *accepted;  // a copy at the bound is safe
    EXPECT_FALSE(copy.empty());
    answer([&](const RecordedRequest&) { return FakeReply::json(200, test_support::nested_json(100000, open)); });
    auto refused = send(nav::PublicCategories{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "navigation_response_invalid");
  }
}

TEST_F(NavigationRequestTest, BodyAboveHalfAMebibyteIsRefusedBeforeTheLock) {
  const json exact = std::string(kMaxNavigationBodyBytes - 2, 'a');  // with its quotes: exactly the limit
  ASSERT_TRUE(send(nav::CheckUrls{}, exact));
  EXPECT_EQ(navigation_requests().back().body.size(), kMaxNavigationBodyBytes);

  const json over = std::string(kMaxNavigationBodyBytes - 1, 'a');
  auto held = state_->request_lock().lock();  // another exchange holds the lock meanwhile
  const auto caller = identity();
  auto pending = std::async(std::launch::async, [&] {
    return send_navigation_request(*state_, caller, nav::CheckUrls{}, over, map_error_);
  });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto refused = pending.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "navigation_payload_too_large");
}

TEST_F(NavigationRequestTest, ErrorRepliesAreMappedAndOnly401OnATokenRouteClearsTheSession) {
  sign_in();
  core::log::LogCapture capture;
  answer([](const RecordedRequest&) { return FakeReply::json(401, R"({"code":"navigation_not_found"})"); });
  auto public_reply = send(nav::PublicCategories{});
  ASSERT_FALSE(public_reply);
  EXPECT_EQ(public_reply.error().code(), R"(mapped:401:{"code":"navigation_not_found"})");
  EXPECT_EQ(session_rows(*state_), 1);

  auto account_reply = send(nav::AccountCategories{});
  ASSERT_FALSE(account_reply);
  EXPECT_EQ(account_reply.error().code(), R"(mapped:401:{"code":"navigation_not_found"})");
  EXPECT_EQ(session_rows(*state_), 0);
  EXPECT_TRUE(capture.contains(core::log::Level::warn, "tavolet_lib::client_account",
                               "target:navigation;action:http;status:error;http_status:401"));

  answer([](const RecordedRequest&) { return FakeReply::json(500, "oops"); });
  auto server_error = send(nav::PublicCategories{});
  ASSERT_FALSE(server_error);
  EXPECT_EQ(server_error.error().code(), "mapped:500:null");
}

TEST_F(NavigationRequestTest, ReplyAboveOneMebibyteIsTooLargeWhateverItsStatus) {
  sign_in();
  answer([](const RecordedRequest&) {
    return FakeReply::json(401, std::string(kMaxNavigationReplyBytes + 1, ' '));
  });
  auto reply = send(nav::AccountCategories{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "navigation_response_too_large");
  EXPECT_EQ(session_rows(*state_), 1);
}

TEST_F(NavigationRequestTest, IdentityChangesEndTheRequest) {
  sign_in();
  // Stale from the start: nothing is sent.
  const auto before = identity();
  ASSERT_TRUE(advance_account_generation(*state_));
  auto stale = send_navigation_request(*state_, before, nav::AccountCategories{}, std::nullopt, map_error_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "navigation_identity_changed");
  EXPECT_TRUE(navigation_requests().empty());

  // Replaced while the request runs (by a path that does not wait for the lock): the 401 that comes
  // back belongs to the old account and must not clear the new session.
  answer([this](const RecordedRequest&) {
    store_session(*state_, "another-session-token-0123456789abcdef");
    return FakeReply::json(401, "{}");
  });
  auto replaced = send(nav::AccountCategories{});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code(), "navigation_identity_changed");
  EXPECT_EQ(session_rows(*state_), 1);
}

TEST_F(NavigationRequestTest, MissingServiceOrSessionAnswersAccountCodes) {
  auto token_route = send(nav::AccountPage{1});
  ASSERT_FALSE(token_route);
  EXPECT_EQ(token_route.error().code(), "client_account_unauthorized");

  auto unconfigured = open("");
  ASSERT_TRUE(unconfigured);
  const auto guest = *current_account_identity(*unconfigured);
  for (const auto& [endpoint, code] :
       {std::pair<NavigationEndpoint, const char*>{nav::AccountPage{1}, "client_account_unauthorized"},
        {nav::PublicCategories{}, "client_account_unconfigured"}}) {
    auto reply = send_navigation_request(*unconfigured, guest, endpoint, std::nullopt, map_error_);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), code);
  }
  EXPECT_TRUE(navigation_requests().empty());
}

}  // namespace
}  // namespace tavolet::account

/*
 * Runs the gateway made by create_llm_gateway over real HTTP against local fake servers, and
 * separately resolves stored settings into the provider a call would use. One server plays the
 * provider and another the proxy named in the environment, and the requests each recorded show
 * which way a call went. The environment has to be set before the gateway is created, which the
 * order of the fixture's fields ensures. The resolution test sends nothing; it saves settings,
 * resolves them, and checks the result or the error code.
 */
#include "ai/llm_gateway.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "ai/llm_completion.h"
#include "ai/provider_settings.h"
#include "platform/fake/fake_credential_protection.h"
#include "support/fake_ai_provider.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavolet::ai {
namespace {

using nlohmann::json;
using test_support::FakeAiProvider;
using test_support::FakeHttpServer;
using test_support::FakeReply;
using test_support::RecordedRequest;

using test_support::ScopedEnv;

// The real clients, with a proxy named in the environment that answers every request it is sent.
class GatewayClientsTest : public ::testing::Test {
 protected:
  // Fields are initialised before SetUp runs, so a server or gateway that failed to start is
  // caught here and the test body is skipped. The proxy's answer differs from the provider's "OK",
  // so the text alone reveals the route taken.
  void SetUp() override {
    ASSERT_TRUE(provider && proxy && gateway);
    proxy->otherwise([](const RecordedRequest&) {
      auto reply = FakeReply::sse({test_support::chat_delta("via proxy"), test_support::chat_done()});
      return reply;
    });
  }

  std::string complete(const ResolvedAiProvider& target) {
    // The first star unwraps the Result and the second the shared_ptr inside it.
    auto text = complete_llm_text(**gateway, target, {{}, "hi", std::nullopt}, {}, {}, 1000);
    return text ? *text : text.error().text();
  }

  std::unique_ptr<FakeAiProvider> provider = FakeAiProvider::start();
  std::unique_ptr<FakeHttpServer> proxy = FakeHttpServer::start();
  // Declared after proxy, whose origin it needs, and before gateway, which is created with this
  // environment in place. If the proxy did not start, the empty string avoids a null dereference
  // and leaves the failure to SetUp.
  ScopedEnv http_proxy{"http_proxy", proxy ? proxy->origin() : ""};
  // Both spellings are emptied, so an exemption set on the host cannot send the remote test around
  // the proxy.
  ScopedEnv no_proxy{"no_proxy", ""};
  ScopedEnv no_proxy_upper{"NO_PROXY", ""};
  core::Result<std::shared_ptr<LlmGateway>> gateway = create_llm_gateway();
};

TEST_F(GatewayClientsTest, ALoopbackEndpointGoesDirectWithoutProxyUserAgentOrAuthorization) {
  for (const auto& endpoint : {provider->chat_endpoint(), provider->chat_endpoint_on_localhost()}) {
    SCOPED_TRACE(endpoint);
    // The key is empty, and the header is then left out altogether instead of being sent as a
    // bearer with no value.
    EXPECT_EQ(complete({endpoint, "local", {}, AiBackendKind::custom}), "OK");
  }
  EXPECT_TRUE(proxy->requests().empty());
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("X-Pet-Version"), "0.2.18");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(request.body).at("model"), "local");
  }
}

TEST_F(GatewayClientsTest, ARemoteEndpointGoesThroughTheSystemProxyWithUserAgentAndBearer) {
  // Plain http to 127.0.0.2 is not the loopback rule, so it travels as any remote endpoint does.
  const std::string endpoint = "http://127.0.0.2:9/chat/completions";
  // Nothing has to listen at that address, because the proxy answers in its place.
  EXPECT_EQ(
      complete({endpoint, "deepseek-chat", account::SecretText("sk-remote-key"), AiBackendKind::deepseek}),
      "via proxy");
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A client talking to a proxy puts the full address in the request line, where a direct request
  // would carry only the path.
  EXPECT_EQ(requests[0].target, endpoint);
  EXPECT_EQ(requests[0].header("User-Agent"), "Tavolet/0.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-remote-key");
  EXPECT_EQ(requests[0].header("X-Pet-Version"), "0.2.18");
}

TEST_F(GatewayClientsTest, RedirectsAreNeverFollowed) {
  // Status 307 keeps the method and body, so a client that followed it would post again to the
  // same server. The count of one request shows that it did not.
  FakeReply redirect = FakeReply::json(307, "");
  redirect.headers.emplace_back("Location", provider->responses_endpoint());
  provider->reply(test_support::kChatCompletionsPath, redirect);
  EXPECT_EQ(complete({provider->chat_endpoint(), "m", {}, AiBackendKind::custom}), "ai_protocol_failed");
  EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(GatewayClientsTest, StreamsOfBothDialectsFromTheFakeProviders) {
  using namespace test_support;
  struct Case {
    const char* name;
    AiBackendKind kind;
    FakeStream stream;
    std::string expected;
  };
  // Dropping the last event leaves text with no completion, and the connection then closes.
  FakeStream early_close = chat_answer({"a", "b"});
  early_close.events.pop_back();
  FakeStream stalled = chat_answer({"a"});
  stalled.events.pop_back();
  const Case cases[] = {
      {"responses deltas", AiBackendKind::openai, responses_answer({"Hel", "lo"}), "Hello"},
      {"responses failure",
       AiBackendKind::openai,
       {{responses_delta("a"), responses_failed()}},
       "ai_provider_unavailable"},
      {"chat deltas and [DONE]", AiBackendKind::custom, chat_answer({"Hel", "lo"}), "Hello"},
      {"chat error event",
       AiBackendKind::custom,
       {{chat_delta("a"), chat_error()}},
       "ai_provider_unavailable"},
      {"chat early close", AiBackendKind::custom, early_close, "ai_protocol_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind decides both where the stream is scripted and which endpoint is called. The two
    // have to agree, or the request would miss its script.
    if (c.kind == AiBackendKind::openai)
      provider->stream_responses(c.stream);
    else
      provider->stream_chat(c.stream);
    const auto endpoint =
        c.kind == AiBackendKind::openai ? provider->responses_endpoint() : provider->chat_endpoint();
    EXPECT_EQ(complete({endpoint, "m", {}, c.kind}), c.expected);
  }
}

TEST(GatewayStatus, AnEndpointThatRefusesOrIsNoAddressIsANetworkFailure) {
  auto gateway = create_llm_gateway();
  ASSERT_TRUE(gateway);
  std::string closed;
  {
    // The server lives only in this scope. Its origin is read while it runs, and after the scope
    // ends nothing accepts connections there.
    auto server = FakeHttpServer::start();
    ASSERT_TRUE(server);
    closed = server->origin() + "/chat/completions";
  }
  // A refused connection, text that is no address and a scheme other than HTTP all give the same
  // code, so callers need no separate case for bad addresses.
  for (const auto& endpoint : {closed, std::string("not an address"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(endpoint);
    auto text = complete_llm_text(**gateway, {endpoint, "m", {}, AiBackendKind::custom},
                                  {{}, "hi", std::nullopt}, {}, {}, 100);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code(), "ai_network_failed");
  }
}

class ProviderResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_provider_settings_store(
        folder.path() / "launcher.sqlite3",
        {std::make_shared<platform::fake::FakeCredentialProtection>(), "https://api.openai.test/v1/responses",
         "https://api.deepseek.test/chat/completions"});
    ASSERT_TRUE(opened);
    settings = *opened;
  }
  void save(AiProviderSettingsInput input) {
    ASSERT_TRUE(store_ai_provider_settings(*settings, std::move(input)));
  }

  // Declared before settings, so it is destroyed after the fixture has let go of the store whose
  // file it holds.
  test_support::TempDir folder;
  std::shared_ptr<ProviderSettingsState> settings;
  UnconfiguredAccountAiRoute account;
};

TEST_F(ProviderResolutionTest, TheServiceSourceChoosesTheAccountOrTheOwnProvider) {
  // A plain http address on localhost resolves even though its key is empty.
  save({"custom", "http://localhost:11434/v1/chat/completions", "llama", "", std::nullopt});
  auto own = resolve_ai_provider(*settings, account);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->endpoint, "http://localhost:11434/v1/chat/completions");
  EXPECT_EQ(own->model, "llama");
  EXPECT_EQ(own->kind, AiBackendKind::custom);
  EXPECT_EQ(own->api_key.view(), "");

  save({"custom", "https://localhost:8443/v1", "llama", "", std::nullopt});
  // The save succeeded with the key still empty, so it is resolution, not storing, that turns this
  // https address down.
  EXPECT_EQ(resolve_ai_provider(*settings, account).error().code(), "ai_provider_not_configured");

  // The endpoint is left empty, so the one given when the store was opened is used.
  save({"openai", "", "gpt-5-mini", "sk-openai-key", std::nullopt});
  auto openai = resolve_ai_provider(*settings, account);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->kind, AiBackendKind::openai);
  EXPECT_EQ(openai->endpoint, "https://api.openai.test/v1/responses");
  EXPECT_EQ(openai->api_key.view(), "sk-openai-key");

  // The account route is taken as it answers; until the account subsystem supplies it, unconfigured.
  save({"", "", "", "", "account"});
  EXPECT_EQ(resolve_ai_provider(*settings, account).error().code(), "client_account_unconfigured");
}

}  // namespace
}  // namespace tavolet::ai

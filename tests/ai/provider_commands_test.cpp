/*
 * Drives the AI provider commands by name, with JSON arguments and a window label, through the
 * handlers registered in an app context. The fixture puts a settings store and a gateway into that
 * context, so a test saves settings first and then runs the connection test against them. A local
 * fake provider records the requests it gets and supplies the replies. The last two tests bypass
 * the commands and call run_provider_connection_test directly, to check the exact request and the
 * time-out.
 */
#include "ai/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/provider_connection.h"
#include "core/log.h"
#include "platform/fake/fake_credential_protection.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "support/fake_ai_provider.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

namespace tavolet::ai {
namespace {

using core::log::Level;
using nlohmann::json;
using test_support::FakeAiProvider;

class ProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // commands, the store and the gateway being there.
    ASSERT_TRUE(register_ai_commands(app.commands()));
    // The fake provider's two addresses are passed as the store's own endpoints for its named
    // providers, so choosing one of those would still lead to the fake.
    auto opened = open_provider_settings_store(folder.path() / "launcher.sqlite3",
                                               {std::make_shared<platform::fake::FakeCredentialProtection>(),
                                                provider->responses_endpoint(), provider->chat_endpoint()});
    ASSERT_TRUE(opened);
    app.manage(*opened);
    auto gateway = create_llm_gateway();
    ASSERT_TRUE(gateway);
    app.manage(*gateway);
  }

  // Calls the handler directly and hands back its answer. An unregistered command becomes an error
  // instead of a null dereference, and the default label is the window the commands accept.
  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "launcher") {
    const auto* handler = app.commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(app, invocation);
  }
  // The closing semicolon makes the match exact: asking for "test" does not find
  // "action:test_connection;". An action that ends its message without a semicolon is not found
  // either.
  std::vector<core::log::Record> records_of(const core::log::LogCapture& capture, std::string_view action) {
    std::vector<core::log::Record> found;
    for (auto record : capture.records())
      if (record.message.find("action:" + std::string(action) + ";") != std::string::npos)
        found.push_back(record);
    return found;
  }

  // Members are destroyed in reverse order: the app context goes first, then the provider, and
  // last the folder that holds the database file.
  test_support::TempDir folder;
  std::unique_ptr<FakeAiProvider> provider = FakeAiProvider::start();
  shell::AppContext app;
};

// Leaves out serviceSource, which a save accepts and treats as "custom".
json save_args(std::string provider_id, std::string endpoint, std::string key) {
  return {{"providerId", provider_id}, {"endpoint", endpoint}, {"model", "m1"}, {"apiKey", key}};
}

// The empty argument object matters for the save command: from the launcher it would be answered
// with a missing-key message, so getting the window error instead proves which check runs first.
TEST_F(ProviderCommandsTest, OnlyTheWorkbenchMayCallThem) {
  core::log::LogCapture capture;
  for (const char* command : {"get_ai_provider_settings", "save_ai_provider_settings",
                              "clear_ai_provider_credential", "test_ai_provider_connection"}) {
    SCOPED_TRACE(command);
    // Checked before the arguments: the other window learns nothing about them.
    EXPECT_EQ(invoke(command, json::object(), "pet"),
              std::unexpected(std::string("settings_window_required")));
  }
  // The capture spans the whole loop, so one matching record from the four refusals satisfies
  // this.
  EXPECT_TRUE(capture.contains(Level::error, kProviderSettingsModule,
                               "target:provider_settings;action:authorize;status:denied;window_label:pet"));
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(ProviderCommandsTest, SaveReadAndClearThroughThePage) {
  // Both endpoint and apiKey are absent here, and the answer names endpoint. The second call has
  // all keys but a number for providerId, which is refused rather than converted to text.
  EXPECT_EQ(invoke("save_ai_provider_settings", {{"providerId", "custom"}, {"model", "m"}}),
            std::unexpected(shell::missing_key_message("save_ai_provider_settings", "endpoint")));
  EXPECT_EQ(invoke("save_ai_provider_settings",
                   {{"providerId", 1}, {"endpoint", ""}, {"model", "m"}, {"apiKey", ""}}),
            std::unexpected(shell::invalid_args_message("save_ai_provider_settings", "providerId",
                                                        "invalid type: number, expected a string")));

  auto saved =
      invoke("save_ai_provider_settings", save_args("custom", "https://ai.example/v1", "sk-page-key-1"));
  ASSERT_TRUE(saved) << saved.error();
  // The shell's answers are unordered JSON objects; the view's own order is checked with the view.
  EXPECT_EQ(
      *saved,
      json::parse(
          R"({"serviceSource":"custom","providerId":"custom","providerLabel":"自定义 AI 服务","endpoint":)"
          R"("https://ai.example/v1","model":"m1","credentialConfigured":true,"credentialIssue":null})"));
  // Searching the whole serialised answer catches the key in whatever field it might turn up.
  EXPECT_EQ(saved->dump().find("sk-page-key-1"), std::string::npos);
  EXPECT_EQ(invoke("get_ai_provider_settings"), saved);

  // The saved endpoint is https, which needs a key, so clearing it leaves the provider
  // unconfigured. A loopback http endpoint would still count as configured.
  auto cleared = invoke("clear_ai_provider_credential");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->at("credentialConfigured"), false);
  EXPECT_EQ(cleared->at("credentialIssue"), "missing");

  // With the account source the other fields may be empty; the same empty model is refused for an
  // own provider.
  auto account = invoke(
      "save_ai_provider_settings",
      {{"providerId", ""}, {"endpoint", ""}, {"model", ""}, {"apiKey", ""}, {"serviceSource", "account"}});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->at("serviceSource"), "account");
}

TEST_F(ProviderCommandsTest, ConnectionTestWithTheAccountSourceSendsNothing) {
  ASSERT_TRUE(invoke(
      "save_ai_provider_settings",
      {{"providerId", ""}, {"endpoint", ""}, {"model", ""}, {"apiKey", ""}, {"serviceSource", "account"}}));
  core::log::LogCapture capture;
  EXPECT_EQ(invoke("test_ai_provider_connection"),
            std::unexpected(std::string("ai_account_service_unavailable")));
  // The refusal comes before the connection test begins: nothing reaches the provider, and not
  // even a "started" record is written.
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_TRUE(records_of(capture, "test_connection").empty());
}

TEST_F(ProviderCommandsTest, ConnectionTestToALoopbackProviderWithoutKey) {
  // An empty key is enough here because the fake provider listens on plain http on this machine.
  ASSERT_TRUE(invoke("save_ai_provider_settings", save_args("custom", provider->chat_endpoint(), "")));
  core::log::LogCapture capture;
  // Success carries no payload, so the answer is JSON null.
  EXPECT_EQ(invoke("test_ai_provider_connection"), json(nullptr));
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header must be absent altogether, not sent with an empty token.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // Parsing and dumping sorts the keys, so the comparison does not depend on the order in which
  // the body was written.
  EXPECT_EQ(
      json::parse(requests[0].body).dump(),
      R"({"max_tokens":16,"messages":[{"content":"Reply with OK.","role":"user"}],"model":"m1","stream":false})");
  const auto records = records_of(capture, "test_connection");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "target:provider_settings;action:test_connection;status:started;provider:custom");
  EXPECT_EQ(records[1].message,
            "target:provider_settings;action:test_connection;status:success;provider:custom");
}

TEST_F(ProviderCommandsTest, ConnectionTestReportsTheStatusCode) {
  ASSERT_TRUE(invoke("save_ai_provider_settings", save_args("custom", provider->chat_endpoint(), "")));
  // Pairs an HTTP status with the code the page gets: 429, for example, becomes ai_rate_limited,
  // and the same code ends the error record.
  const std::pair<int, const char*> cases[] = {{404, "ai_protocol_failed"},
                                               {401, "ai_authentication_failed"},
                                               {429, "ai_rate_limited"},
                                               {503, "ai_provider_unavailable"}};
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    // A custom provider is asked through the chat completions path, so the reply is set there,
    // anew for each status.
    provider->reply(test_support::kChatCompletionsPath,
                    test_support::FakeReply::json(status, R"({"error":{}})"));
    core::log::LogCapture capture;
    EXPECT_EQ(invoke("test_ai_provider_connection"), std::unexpected(std::string(code)));
    EXPECT_TRUE(capture.contains(
        Level::error, kProviderSettingsModule,
        "target:provider_settings;action:test_connection;status:error;provider:custom;code:" +
            std::string(code)));
  }
  // A success status passes whatever the body says.
  provider->reply(test_support::kChatCompletionsPath,
                  test_support::FakeReply::json(200, R"({"error":"nope"})"));
  EXPECT_EQ(invoke("test_ai_provider_connection"), json(nullptr));
}

TEST(ProviderConnectionTest, OpenAiGetsAPlainInputWithinThirtySeconds) {
  auto transport = std::make_shared<test_support::ScriptedTransport>();
  transport->push_json(200, "{}");
  // Both transports of the gateway are the same scripted object, so the request is recorded
  // whichever one carries it.
  LlmGateway gateway(transport, transport);
  const ResolvedAiProvider openai{"https://api.openai.test/v1/responses", "gpt-5-mini",
                                  account::SecretText("sk-openai-key"), AiBackendKind::openai};
  EXPECT_TRUE(run_provider_connection_test(gateway, openai));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].total_timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer sk-openai-key");
  // Compared as raw text, key order included. An OpenAI backend gets "input" and
  // "max_output_tokens" where a custom one gets "messages" and "max_tokens".
  EXPECT_EQ(requests[0].body,
            R"({"input":"Reply with OK.","max_output_tokens":16,"model":"gpt-5-mini","stream":false})");
}

TEST(ProviderConnectionTest, AProviderSlowerThanTheTimeOutIsATimeOut) {
  auto provider = FakeAiProvider::start();
  ASSERT_TRUE(provider);
  test_support::FakeStream slow = test_support::chat_answer({"OK"});
  // The first byte would come after 30 seconds, a hundred times the 300 milliseconds allowed
  // below, so the time-out ends the call first.
  slow.first_byte = std::chrono::seconds(30);
  provider->stream_chat(slow);
  auto gateway = create_llm_gateway();
  ASSERT_TRUE(gateway);
  // The real constant is checked above; here the same path with a shorter one.
  auto result = run_provider_connection_test(
      **gateway, {provider->chat_endpoint(), "m", {}, AiBackendKind::custom}, std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "ai_request_timeout");
}

}  // namespace
}  // namespace tavolet::ai

/*
 * Checks the store of the AI provider settings through its functions: what a save accepts, the
 * normal form it keeps, when a stored key survives and what a read answers afterwards. The tests
 * work on one SQLite file with a single settings row, opened with a fake credential protection and
 * two fixed endpoints. An outcome is often checked from two sides: the view, which tells the state
 * of the credential, and the resolved provider, which holds the key itself. Some tests open the
 * database file directly to inspect or alter what is stored.
 */
#include "ai/provider_settings.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/fake/fake_credential_protection.h"
#include "support/temp_dir.h"

namespace tavolet::ai {
namespace {

using core::log::Level;
using platform::fake::FakeCredentialProtection;

// The fixture hands these two to the store as the endpoints of its named providers. Finding one of
// them in a view shows that the typed endpoint was not used.
constexpr const char* kOpenAi = "https://api.openai.test/v1/responses";
constexpr const char* kDeepSeek = "https://api.deepseek.test/chat/completions";
// Long enough to pass the length check, and distinctive enough to be searched for in the stored
// blob and in the log.
constexpr const char* kKey = "sk-live-0123456789";

// The last field, the service source, stays unset, which a save takes as the own provider. An
// empty key is not an error in itself: it means that no new key is given.
AiProviderSettingsInput custom(std::string endpoint, std::string key = "",
                               std::string model = "local-model") {
  return {"custom", std::move(endpoint), std::move(model), std::move(key), std::nullopt};
}

class ProviderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    state = open(credentials);
    ASSERT_TRUE(state);
  }

  // May be called several times on the same file, also with another protection, to get a second
  // state over the same row. A failure is reported but does not stop the test, so the caller must
  // check for null.
  std::shared_ptr<ProviderSettingsState> open(std::shared_ptr<FakeCredentialProtection> protection) {
    auto opened = open_provider_settings_store(database(), {std::move(protection), kOpenAi, kDeepSeek});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    return opened ? *opened : nullptr;
  }
  std::filesystem::path database() const { return folder.path() / "launcher.sqlite3"; }

  // For saves that must succeed. On failure it reports the error and returns an empty view, so the
  // checks that follow still run. Tests that expect a refusal call store_ai_provider_settings
  // themselves.
  AiProviderSettingsView save(AiProviderSettingsInput input) {
    auto view = store_ai_provider_settings(*state, std::move(input));
    EXPECT_TRUE(view) << (view ? "" : view.error().text());
    return view ? *view : AiProviderSettingsView{};
  }
  // The key the own provider would send, or the failure's code.
  std::string resolved_key() {
    // An empty result is a success without a key, as with a loopback endpoint, and differs from a
    // failure such as ai_provider_not_configured.
    auto provider = read_custom_ai_provider(*state);
    return provider ? provider->api_key.view() : provider.error().text();
  }

  test_support::TempDir folder;
  std::shared_ptr<FakeCredentialProtection> credentials = std::make_shared<FakeCredentialProtection>();
  std::shared_ptr<ProviderSettingsState> state;
};

// With no row in the table a read still succeeds and answers OpenAI with its default model, while
// resolving the provider fails for want of a key.
TEST_F(ProviderSettingsTest, ReadsTheDefaultsBeforeAnySave) {
  auto view = with_provider_settings(*state);
  ASSERT_TRUE(view);
  // Compares the serialised text, so the order of the fields is checked too, not just their
  // values.
  EXPECT_EQ(ai_provider_settings_view_json(*view).dump(),
            R"({"serviceSource":"custom","providerId":"openai","providerLabel":"OpenAI","endpoint":")" +
                std::string(kOpenAi) +
                R"(","model":"gpt-5-mini","credentialConfigured":false,"credentialIssue":"missing"})");
  EXPECT_EQ(resolved_key(), "ai_provider_not_configured");
}

TEST_F(ProviderSettingsTest, SaveValidatesEachFieldAndStoresItsNormalForm) {
  struct Case {
    const char* name;
    AiProviderSettingsInput input;
    std::string code;  // empty: saved
    // The default values let the rows that expect a refusal stop after the code.
    std::string endpoint = {};
    std::string model = {};
  };
  // Sits exactly on the limit: 160 bytes are accepted, and one more "m" is refused.
  const std::string long_model(160, 'm');
  // The accepted rows show the normal form: the bare origin is trimmed, its host is lower-cased
  // and it gains a "/", and the IPv6 address is shortened to [::1]. Limits apply after trimming: "
  // 1234567  " has 11 bytes as typed but counts as 7 and is refused. The ideographic space U+3000
  // is trimmed as well, so a model made of blanks is empty.
  const Case cases[] = {
      {"loopback without key", custom("http://localhost:11434/v1/chat/completions"), "",
       "http://localhost:11434/v1/chat/completions", "local-model"},
      {"bare https origin gets a path", custom(" https://AI.Example.com ", kKey, " m1 "), "",
       "https://ai.example.com/", "m1"},
      {"ipv6 loopback", custom("http://[0:0::1]:8080/x"), "", "http://[::1]:8080/x", "local-model"},
      {"openai ignores the typed endpoint",
       {"openai", "https://evil.example/", "gpt-5", kKey, "custom"},
       "",
       kOpenAi,
       "gpt-5"},
      {"deepseek ignores the typed endpoint",
       {"deepseek", "not a url", "deepseek-chat", kKey, std::nullopt},
       "",
       kDeepSeek,
       "deepseek-chat"},
      {"model of 160 bytes", custom("http://127.0.0.1:1/", "", long_model), "", "http://127.0.0.1:1/",
       long_model},
      {"http on another host", custom("http://192.168.1.5:8080/v1", kKey), "ai_endpoint_invalid"},
      {"http on 127.0.0.2", custom("http://127.0.0.2/v1", kKey), "ai_endpoint_invalid"},
      {"https with a query", custom("https://ai.example/v1?x=1", kKey), "ai_endpoint_invalid"},
      {"https with a fragment", custom("https://ai.example/v1#f", kKey), "ai_endpoint_invalid"},
      {"https with a user", custom("https://me@ai.example/v1", kKey), "ai_endpoint_invalid"},
      {"not a url", custom("ai.example/v1", kKey), "ai_endpoint_invalid"},
      {"ftp", custom("ftp://ai.example/", kKey), "ai_endpoint_invalid"},
      {"blank model", custom("https://ai.example/", kKey, " \u3000 "), "ai_model_invalid"},
      {"model of 161 bytes", custom("https://ai.example/", kKey, long_model + "m"), "ai_model_invalid"},
      {"model with a tab", custom("https://ai.example/", kKey, "gpt\t5"), "ai_model_invalid"},
      {"model with DEL", custom("https://ai.example/", kKey, "gpt\x7f"), "ai_model_invalid"},
      {"model with a C1 control", custom("https://ai.example/", kKey, "gpt\u0085x"), "ai_model_invalid"},
      {"key of 7 bytes after trimming", custom("https://ai.example/", "  1234567  "),
       "ai_credential_invalid"},
      {"key over 8192 bytes", custom("https://ai.example/", std::string(8193, 'k')), "ai_credential_invalid"},
      {"provider in another case", {"OpenAI", "", "gpt-5", kKey, std::nullopt}, "ai_provider_invalid"},
      {"account is no provider id", {"account", "", "gpt-5", kKey, std::nullopt}, "ai_provider_invalid"},
      {"unknown service source", {"openai", "", "gpt-5", kKey, "Account"}, "ai_source_invalid"},
  };
  // The rows share one store, so an accepted row overwrites the one before it. The checks read the
  // view returned by the row's own save.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = store_ai_provider_settings(*state, c.input);
    if (!c.code.empty()) {
      // Fatal, because error() may not be read from a result that succeeded.
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().text(), c.code);
      continue;
    }
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->endpoint, c.endpoint);
    EXPECT_EQ(view->model, c.model);
    EXPECT_EQ(view->service_source, "custom");
  }
}

TEST_F(ProviderSettingsTest, CredentialStatusFollowsTheKeyAndTheLoopbackRule) {
  // Configured means ready for use, not that a key is stored: a plain http endpoint on this
  // machine is configured with an empty key.
  auto loopback = save(custom("http://127.0.0.1:8080/v1/chat/completions"));
  EXPECT_TRUE(loopback.credential_configured);
  EXPECT_EQ(loopback.credential_issue, std::nullopt);
  EXPECT_EQ(loopback.provider_label, "自定义 AI 服务");
  EXPECT_EQ(resolved_key(), "");

  // https on this machine is not the loopback rule: it needs a key.
  auto https_local = save(custom("https://localhost:8443/v1"));
  EXPECT_FALSE(https_local.credential_configured);
  EXPECT_EQ(https_local.credential_issue, "missing");
  EXPECT_EQ(resolved_key(), "ai_provider_not_configured");

  // The endpoint can stay empty because deepseek has its own. The key carries spaces and a
  // newline, as pasted text might.
  auto keyed = save({"deepseek", "", "deepseek-chat", "  " + std::string(kKey) + "\n", std::nullopt});
  EXPECT_TRUE(keyed.credential_configured);
  EXPECT_EQ(keyed.credential_issue, std::nullopt);
  EXPECT_EQ(keyed.provider_label, "DeepSeek");
  EXPECT_EQ(resolved_key(), kKey);  // stored trimmed
}

TEST_F(ProviderSettingsTest, AnEmptyKeyKeepsTheOldOneOnlyForTheSameProviderAndEndpoint) {
  struct Case {
    const char* name;
    AiProviderSettingsInput resave;
    std::string key;  // what the own provider then sends, or the code
  };
  const Case cases[] = {
      {"same provider, endpoint and model", custom("https://ai.example/v1"), kKey},
      {"only the model changed", custom("https://ai.example/v1", "", "other-model"), kKey},
      {"same endpoint written differently", custom("HTTPS://AI.EXAMPLE:443/v1"), kKey},
      {"endpoint changed", custom("https://ai.example/v2"), "ai_provider_not_configured"},
      {"provider changed", {"openai", "", "gpt-5", "", std::nullopt}, "ai_provider_not_configured"},
      {"a new key replaces it", custom("https://ai.example/v1", "sk-new-key-000"), "sk-new-key-000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the same keyed settings back before each row, so that no row depends on what an earlier
    // one left behind.
    save(custom("https://ai.example/v1", kKey));
    save(c.resave);
    EXPECT_EQ(resolved_key(), c.key);
  }
}

TEST_F(ProviderSettingsTest, AFailedSaveChangesNothing) {
  const auto before = save(custom("https://ai.example/v1", kKey, "m1"));
  // The three inputs fail on the key, the endpoint and the model in turn. The first two also carry
  // the new model "m2", so a partly applied save would show up in the view.
  for (auto input : {custom("https://ai.example/v1", "short", "m2"),
                     custom("http://ai.example/v1", kKey, "m2"), custom("https://ai.example/v1", kKey, "")}) {
    EXPECT_FALSE(store_ai_provider_settings(*state, input));
    EXPECT_EQ(*with_provider_settings(*state), before);
  }
  // The view does not hold the key, so it needs a check of its own.
  EXPECT_EQ(resolved_key(), kKey);
}

TEST_F(ProviderSettingsTest, TheKeyIsStoredProtectedNeverInTheClear) {
  save(custom("https://ai.example/v1", kKey));
  // A second connection beside the store's own, read-only by SQLiteCpp's default, sees the row as
  // it is stored in the file.
  SQLite::Database db(database().string());
  SQLite::Statement query(db, "SELECT encrypted_api_key FROM ai_provider_settings WHERE singleton_id = 1");
  ASSERT_TRUE(query.executeStep());
  const auto column = query.getColumn(0);
  // The length is passed explicitly because a blob may contain zero bytes, which would cut a C
  // string short.
  const std::string blob(static_cast<const char*>(column.getBlob()), column.getBytes());
  EXPECT_EQ(blob.find(kKey), std::string::npos);
  EXPECT_GT(credentials->protect_calls(), 0);
}

TEST_F(ProviderSettingsTest, AccountSourceKeepsTheOwnProviderForLater) {
  // With the account source the provider fields are neither validated nor stored: "ignored" is no
  // valid provider id, yet the save succeeds and the view shows the defaults.
  auto account = save({"ignored", "ignored", "", "", "account"});
  EXPECT_EQ(account.service_source, "account");
  EXPECT_EQ(account.provider_id, "openai");
  EXPECT_EQ(account.endpoint, kOpenAi);
  EXPECT_EQ(account.model, "gpt-5-mini");
  EXPECT_EQ(account.credential_issue, "missing");
  // While the account is the source, the own provider is not resolved, whatever its key.
  EXPECT_EQ(resolved_key(), "ai_account_service_unavailable");

  // An own provider saved before survives a switch to the account and back.
  save(custom("https://ai.example/v1", kKey));
  save({"", "", "", "", "account"});
  auto cleared = clear_ai_provider_credential(*state);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->service_source, "account");  // clearing the key leaves the source alone
  // The key was cleared just above, so it has to be stored again before the next save, which sends
  // none, can keep it.
  save(custom("https://ai.example/v1", kKey));
  auto back = save(custom("https://ai.example/v1"));
  EXPECT_EQ(back.service_source, "custom");
  EXPECT_EQ(resolved_key(), kKey);
}

// Clearing is no error when there is no row to clear.
TEST_F(ProviderSettingsTest, ClearingTheKeyOnAnEmptyTableAnswersTheDefaults) {
  auto view = clear_ai_provider_credential(*state);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, default_ai_provider_view(*state));
}

TEST_F(ProviderSettingsTest, AKeyThatCannotBeOpenedShowsAsUnreadable) {
  save(custom("https://ai.example/v1", kKey));
  // Another user's protection cannot open the blob.
  auto other = open(std::make_shared<FakeCredentialProtection>(0x11));
  ASSERT_TRUE(other);
  auto view = with_provider_settings(*other);
  ASSERT_TRUE(view);
  // A blob is stored, so the key counts as configured; the issue is what says it cannot be used. A
  // read for sending then fails instead of going on without a key.
  EXPECT_TRUE(view->credential_configured);
  EXPECT_EQ(view->credential_issue, "unreadable");
  auto provider = read_custom_ai_provider(*other);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().code(), "ai_decrypt_failed");
}

TEST_F(ProviderSettingsTest, AStoredProviderOutsideTheThreeIsRefused) {
  save(custom("https://ai.example/v1", kKey));
  SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
  // Changes the row behind the open store. The next read already sees it, so the row is read
  // afresh and its provider id is checked again, with exact case: "Custom" is not "custom".
  db.exec("UPDATE ai_provider_settings SET provider_id = 'Custom'");
  EXPECT_EQ(with_provider_settings(*state).error().code(), "ai_provider_invalid");
  EXPECT_EQ(resolved_key(), "ai_provider_invalid");
}

TEST_F(ProviderSettingsTest, ATableFromBeforeTheServiceSourceGetsTheColumn) {
  // The store must let go of the file first, since Windows refuses to delete a database that
  // SQLite still has open.
  state.reset();
  std::filesystem::remove(database());
  {
    // The inner block closes this connection before the store opens the file.
    SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The earlier layout, without a column for the service source. The row uses a loopback
    // endpoint and a NULL key.
    db.exec(
        "CREATE TABLE ai_provider_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
        "provider_id "
        "TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, encrypted_api_key BLOB)");
    db.exec("INSERT INTO ai_provider_settings VALUES (1, 'custom', 'http://127.0.0.1:9/v1', 'm', NULL)");
  }
  state = open(credentials);
  ASSERT_TRUE(state);
  auto view = with_provider_settings(*state);
  ASSERT_TRUE(view);
  // The row from the earlier layout reads as "custom" and keeps its other values.
  EXPECT_EQ(view->service_source, "custom");
  EXPECT_EQ(view->endpoint, "http://127.0.0.1:9/v1");
  // Opening again finds the column and leaves it.
  EXPECT_TRUE(open(credentials));
}

TEST_F(ProviderSettingsTest, OpeningWithoutCredentialProtectionFails) {
  // The missing protection is refused when the store is opened, not at the first save of a key.
  auto opened = open_provider_settings_store(database(), {nullptr, kOpenAi, kDeepSeek});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "credential_protection_unavailable");
}

TEST_F(ProviderSettingsTest, ABrokenLockAnswersItsCodeEverywhere) {
  // After this all four entry points must answer with the lock's code, reads as well as writes,
  // rather than throw or give defaults.
  state->store().poison_for_test();
  EXPECT_EQ(with_provider_settings(*state).error().code(), "ai_provider_store_lock_failed");
  EXPECT_EQ(read_custom_ai_provider(*state).error().code(), "ai_provider_store_lock_failed");
  EXPECT_EQ(store_ai_provider_settings(*state, custom("https://ai.example/", kKey)).error().code(),
            "ai_provider_store_lock_failed");
  EXPECT_EQ(clear_ai_provider_credential(*state).error().code(), "ai_provider_store_lock_failed");
}

TEST_F(ProviderSettingsTest, SaveRecordsItsOutcomeWithoutTheKey) {
  core::log::LogCapture capture;
  save(custom("http://localhost:1/v1", kKey));
  EXPECT_FALSE(store_ai_provider_settings(*state, custom("http://ai.example/", kKey)));
  EXPECT_FALSE(store_ai_provider_settings(*state, {"openai", "", "m", "", "bogus"}));
  std::vector<core::log::Record> records;
  // Other modules may log during the capture, so the records are narrowed to this one before they
  // are counted.
  for (auto& record : capture.records())
    if (record.target == kProviderSettingsModule) records.push_back(record);
  ASSERT_EQ(records.size(), 2u);  // an unknown service source is answered without a record
  EXPECT_EQ(records[0],
            (core::log::Record{Level::info, std::string(kProviderSettingsModule),
                               "target:provider_settings;action:save;status:success;provider:custom;"
                               "configured:true"}));
  // A failed save is recorded with its code but without the provider.
  EXPECT_EQ(records[1], (core::log::Record{
                            Level::error, std::string(kProviderSettingsModule),
                            "target:provider_settings;action:save;status:error;code:ai_endpoint_invalid"}));
  // Goes over the full capture again, so a key logged by another module would be found as well.
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos);
}

TEST(LoopbackHttpEndpoint, AdmitsOnlyPlainHttpToThisMachineWithoutExtras) {
  struct Case {
    const char* endpoint;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1/chat/completions", true},
      {"HTTP://LOCALHOST/", true},
      {"  http://127.0.0.1:8080/x  ", true},
      {"http://[::1]:1/", true},
      {"http://0x7f.0.0.1/", true},  // the canonical form is 127.0.0.1
      {"https://localhost/", false},
      {"http://127.0.0.2/", false},
      {"http://localhost.example/", false},
      {"http://user@localhost/", false},
      {"http://:pw@localhost/", false},
      {"http://localhost/?q", false},
      {"http://localhost/#f", false},
      {"ws://localhost/", false},
      {"localhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_http_endpoint(c.endpoint), c.loopback) << c.endpoint;
}

}  // namespace
}  // namespace tavolet::ai

/*
 * Checks how a saved profile becomes a speech provider: the route picks a profile for the engine
 * mode and opens its credential, and the factory then builds the class for its kind or refuses.
 * The factory tests pass kind, endpoint and model directly. The route tests save profiles into a
 * real store first, with a clock that moves on at each save, because the latest save decides which
 * profile is used. Hotword snapshots and the endpoint check read the same store. Nothing here
 * transcribes audio.
 */
#include "voice/recognition_route.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_credential_protection.h"
#include "voice/hotword_store.h"
#include "voice/provider_profiles.h"

#include "voice/providers/openai_compatible.h"
#include "voice/providers/qwen.h"
#include "voice/speech_fixture.h"

namespace tavolet::voice {
namespace {

using testing::SpeechProviderTest;

using ProviderFactoryTest = SpeechProviderTest;

// Several kinds share OpenAiCompatibleProvider and Qwen has its own class, so the concrete type of
// the result is what tells them apart. Four kinds have no implementation and must answer with a
// code instead of an object.
TEST_F(ProviderFactoryTest, EachKindGetsItsImplementationOrIsNotReady) {
  const std::string https = "https://speech.example/v1";
  const std::string qwen = "https://localhost/compatible-mode/v1";
  struct Case {
    VoiceProviderKind kind;
    std::string endpoint;
    std::string model;
    std::string outcome;  // "openai", "qwen" or the code
  };
  // The Qwen model has to match exactly once blanks around it are trimmed: "  qwen3-asr-flash \t"
  // passes and "qwen3-asr" does not. For the other kinds a model needs 1 to 160 bytes after
  // trimming, so the one made of blanks and U+3000 is refused. A kind that is not ready is
  // reported even though its endpoint and model would pass.
  const std::vector<Case> cases = {
      {VoiceProviderKind::OpenAi, https, "whisper-1", "openai"},
      {VoiceProviderKind::Groq, https, "whisper-large-v3", "openai"},
      {VoiceProviderKind::OpenAiCompatible, https, "any", "openai"},
      {VoiceProviderKind::SelfHosted, "http://127.0.0.1:9/v1", "any", "openai"},
      {VoiceProviderKind::Account, "https://service.example/api/v1/client/asr", "account-asr", "openai"},
      {VoiceProviderKind::Qwen, qwen, "qwen3-asr-flash", "qwen"},
      {VoiceProviderKind::Qwen, qwen, "  qwen3-asr-flash \t", "qwen"},
      {VoiceProviderKind::Qwen, qwen, "qwen3-asr", "voice_provider_model_invalid"},
      {VoiceProviderKind::Qwen, "https://other.example/compatible-mode/v1", "qwen3-asr-flash",
       "voice_provider_endpoint_not_allowed"},
      {VoiceProviderKind::OpenAi, https, std::string(160, 'm'), "openai"},
      {VoiceProviderKind::OpenAi, https, std::string(161, 'm'), "voice_provider_model_invalid"},
      {VoiceProviderKind::SelfHosted, https, " \u3000 ", "voice_provider_model_invalid"},
      {VoiceProviderKind::OpenAi, "http://192.168.1.10/v1", "whisper-1", "voice_endpoint_insecure"},
      {VoiceProviderKind::Doubao, https, "m", "voice_provider_protocol_not_ready"},
      {VoiceProviderKind::Gemini, https, "m", "voice_provider_protocol_not_ready"},
      {VoiceProviderKind::OpenRouter, https, "m", "voice_provider_protocol_not_ready"},
      {VoiceProviderKind::Mimo, https, "m", "voice_provider_protocol_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + c.model);
    auto built = build(c.kind, c.endpoint, c.model, "sk-credential");
    // Stays empty when the object is of neither class, so a provider of a new type fails the
    // comparison instead of passing unnoticed.
    std::string outcome;
    if (!built)
      outcome = built.error().code;
    else if (dynamic_cast<OpenAiCompatibleProvider*>(built->get()))
      outcome = "openai";
    else if (dynamic_cast<QwenProvider*>(built->get()))
      outcome = "qwen";
    EXPECT_EQ(outcome, c.outcome);
    if (built) {
      // Whatever the factory hands out must also pass the provider's own endpoint check.
      EXPECT_TRUE((*built)->validate_endpoint());
    }
  }
}

// Covers the five kinds that share one class and differ in this flag, which is on for
// OpenAiCompatible and SelfHosted alone.
TEST_F(ProviderFactoryTest, OnlyTheSelfHostedKindsTakeAPlainAnswer) {
  for (const auto& [kind, fallback] :
       std::vector<std::pair<VoiceProviderKind, bool>>{{VoiceProviderKind::OpenAi, false},
                                                       {VoiceProviderKind::Groq, false},
                                                       {VoiceProviderKind::Account, false},
                                                       {VoiceProviderKind::OpenAiCompatible, true},
                                                       {VoiceProviderKind::SelfHosted, true}}) {
    auto built = build(kind, "https://speech.example/v1", "m");
    ASSERT_TRUE(built);
    // The unchecked cast relies on these kinds being built as OpenAiCompatibleProvider, as the
    // test above establishes. A kind that moves to another class must leave this table.
    EXPECT_EQ(static_cast<OpenAiCompatibleProvider&>(**built).plain_text_fallback(), fallback);
  }
}

// The route over a real voice store: profiles saved as the settings page saves them, credentials protected
// by the fake protection.
class RecognitionRouteTest : public SpeechProviderTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store without
  // checking it.
  void SetUp() override {
    SpeechProviderTest::SetUp();
    auto opened = open_voice_store(folder.path() / "launcher.sqlite3");
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
  }

  // Without an id a new row is made; with one that row is updated. The time goes up by one at each
  // call, so two saves never tie and the order of calls decides which profile is newest. A failed
  // save is recorded as a test failure and returns 0.
  std::int64_t save(std::string provider, std::string endpoint, std::string model,
                    std::string credential = "", std::optional<std::int64_t> id = std::nullopt) {
    VoiceProviderProfileInput input{id, std::move(provider), std::move(endpoint), std::move(model),
                                    std::move(credential)};
    auto saved = store_voice_provider_profile(*store, *protection, input, ++now_ms);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->profile_id : 0;
  }

  // Puts provider, endpoint, model and opened credential in one line, or gives the error. A route
  // without a credential therefore ends in a blank after the model, as in "small ".
  std::string route_outcome(VoiceEngineMode mode) {
    auto route = resolve_voice_recognition_route(*store, mode, *protection);
    if (!route) return route.error().text();
    return std::string(voice_provider_kind_word(route->provider)) + " " + route->endpoint.href() + " " +
           route->model + " " + route->credential.view();
  }

  // Saving and resolving must share this object, since it both protects and opens the credentials.
  std::shared_ptr<platform::fake::FakeCredentialProtection> protection =
      std::make_shared<platform::fake::FakeCredentialProtection>();
  std::shared_ptr<VoiceStore> store;
  std::int64_t now_ms = 1'700'000'000'000;
};

TEST_F(RecognitionRouteTest, EachEngineModeTakesTheNewestProfileOfItsKind) {
  EXPECT_EQ(route_outcome(VoiceEngineMode::Local), "voice_local_model_not_installed");
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud), "voice_provider_not_configured");
  save("self_hosted", "http://localhost:8000/v1", "small");
  // The self-hosted profile is the only one saved so far, and the cloud mode must not fall back to
  // it.
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud), "voice_provider_not_configured");
  EXPECT_EQ(route_outcome(VoiceEngineMode::SelfHosted), "self_hosted http://localhost:8000/v1 small ");
  const auto openai = save("openai", "https://api.openai.example/v1", "whisper-1", "sk-openai-key");
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud),
            "openai https://api.openai.example/v1 whisper-1 sk-openai-key");
  save("groq", "https://api.groq.example/openai/v1", "whisper-large-v3", "gsk-groq-key");
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud),
            "groq https://api.groq.example/openai/v1 whisper-large-v3 gsk-groq-key");
  // Saving the older one again makes it the newest.
  save("openai", "https://api.openai.example/v1", "whisper-1", "", openai);
  // The save above passed no credential. Provider and endpoint were unchanged, so the stored key
  // was kept and the route still carries it.
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud),
            "openai https://api.openai.example/v1 whisper-1 sk-openai-key");
  // The cloud profiles saved in between do not displace the self-hosted one, though they are
  // newer.
  EXPECT_EQ(route_outcome(VoiceEngineMode::SelfHosted), "self_hosted http://localhost:8000/v1 small ");

  // A gemini profile resolves, and the factory says its protocol is not ready.
  save("gemini", "https://gemini.example/v1", "gemini-pro", "gm-gemini-key");
  // Resolving needs only the profile and its credential. Whether the protocol is implemented is
  // decided later, when the route is moved into the factory.
  auto gemini = resolve_voice_recognition_route(*store, VoiceEngineMode::Cloud, *protection);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(build_speech_provider(std::move(*gemini)).error().code, "voice_provider_protocol_not_ready");
}

TEST_F(RecognitionRouteTest, CloudProfilesNeedACredentialThatOpens) {
  save("qwen", "https://localhost/compatible-mode/v1", "qwen3-asr-flash");
  // A profile can be saved without a credential; its absence is reported when the route is
  // resolved.
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud), "voice_provider_credential_missing");
  const auto id = save("openai", "https://api.openai.example/v1", "whisper-1", "sk-openai-key");
  // A blob moved to another profile's row is bound to its own id and does not open there.
  {
    // The lock is held in a block of its own, so the connection is released before route_outcome
    // reads the store.
    auto db = store->connection.lock();
    ASSERT_TRUE(db);
    SQLite::Statement move(
        ***db,
        "UPDATE voice_provider_profiles SET encrypted_credential = (SELECT encrypted_credential "
        "FROM voice_provider_profiles WHERE profile_id = ?1), updated_at = ?2 WHERE profile_id <> ?1");
    move.bind(1, id);
    // Makes the changed row the newest. Without a later time the openai profile would still be
    // chosen, and its credential opens normally.
    move.bind(2, ++now_ms);
    move.exec();
  }
  // The error is reported as it is: the route does not pass on to the older openai profile that
  // would work.
  EXPECT_EQ(route_outcome(VoiceEngineMode::Cloud), "credential_decrypt_failed");
}

TEST_F(RecognitionRouteTest, HotwordsGoOnlyToModelsThatTakeThem) {
  for (const char* word : {"Tavolet", "tavolet", "PocketSphinx", "Disabled"}) {
    // "Disabled" is stored switched off, so it exists in the table but must be missing from the
    // snapshots below.
    auto saved =
        save_voice_hotword(*store, std::nullopt, word, std::string_view(word) != "Disabled", ++now_ms);
    if (std::string_view(word) == "tavolet") {
      EXPECT_FALSE(saved);  // the same hotword in small letters
    } else {
      EXPECT_TRUE(saved);
    }
  }
  const std::vector<std::string> enabled = {"Tavolet", "PocketSphinx"};
  // The snapshot keeps the order of saving and leaves out the disabled word. A model that takes no
  // hotwords gets an empty list, as "whisper-2" and the account's model do.
  EXPECT_EQ(snapshot_voice_hotwords(*store, VoiceProviderKind::OpenAi, "whisper-1"), enabled);
  EXPECT_EQ(snapshot_voice_hotwords(*store, VoiceProviderKind::OpenAi, "whisper-2"),
            std::vector<std::string>{});
  EXPECT_EQ(snapshot_voice_hotwords(*store, VoiceProviderKind::SelfHosted, "any"), enabled);
  EXPECT_EQ(snapshot_voice_hotwords(*store, VoiceProviderKind::Account, "account-asr"),
            std::vector<std::string>{});

  // Of more than 32 enabled words, the first 32 go.
  std::vector<std::string> many = enabled;
  // Adds word100 to word139, which makes 42 enabled words with the two from before. Cutting the
  // list to 32 leaves those two and word100 to word129.
  for (int i = 0; i < 40; ++i) {
    const std::string word = "word" + std::to_string(100 + i);
    ASSERT_TRUE(save_voice_hotword(*store, std::nullopt, word, true, ++now_ms));
    many.push_back(word);
  }
  many.resize(32);
  EXPECT_EQ(snapshot_voice_hotwords(*store, VoiceProviderKind::Groq, "whisper-large-v3"), many);
}

TEST_F(RecognitionRouteTest, TheEndpointCheckBuildsTheProfilesProviderWithoutSending) {
  const auto check = [&](std::int64_t id) {
    // The check gets no credential protection, so it works on profiles saved without a key, where
    // resolving a cloud route would answer that the credential is missing.
    auto checked = check_voice_profile_endpoint(*store, id);
    return checked ? std::string("ok") : checked.error().code;
  };
  EXPECT_EQ(check(save("openai", "https://api.openai.example/v1", "whisper-1")), "ok");
  EXPECT_EQ(check(save("self_hosted", "http://127.0.0.1:9/v1", "small")), "ok");
  EXPECT_EQ(check(save("qwen", "https://localhost/compatible-mode/v1", "qwen3-asr-flash")), "ok");
  // Saving accepts this address because it meets the general endpoint rule. The host rule of Qwen
  // is applied only when the provider is built, which is what this check does.
  EXPECT_EQ(check(save("qwen", "https://qwen.other.example/compatible-mode/v1", "qwen3-asr-flash")),
            "voice_provider_endpoint_not_allowed");
  EXPECT_EQ(check(save("qwen", "https://localhost/v2", "qwen3-asr-flash")),
            "voice_provider_endpoint_invalid");
  EXPECT_EQ(check(save("qwen", "https://localhost/compatible-mode/v1", "qwen-audio")),
            "voice_provider_model_invalid");
  EXPECT_EQ(check(save("gemini", "https://gemini.example/v1", "gemini-pro")),
            "voice_provider_protocol_not_ready");
  // No profile has this id, so the answer must be an error of its own and not a failed build.
  EXPECT_EQ(check(999), "voice_provider_profile_not_found");
}

}  // namespace
}  // namespace tavolet::voice

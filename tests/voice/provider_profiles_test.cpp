/*
 * Drives saving and listing of voice provider profiles through VoiceDesk commands, then reads the
 * store directly to see what was kept. The endpoint and hotword tables call their functions
 * without a desk. The other tests build arguments with profile(), send them through desk.invoke,
 * and compare the answer or the error code. Where the credential matters, stored_blob fetches the
 * protected bytes, because command answers only say whether one is configured. Each of these tests
 * makes its own desk, so profile ids start at 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "settings/credential.h"
#include "voice/provider_profiles.h"
#include "voice/voice_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using testing::VoiceDesk;

// Gives valid arguments for a new profile with the caller's changes laid over them, so a test
// names only the field it is about. Adding profileId turns the save into an update of that row.
json profile(json changes = json::object()) {
  json args = {{"providerId", "openai"},
               {"endpoint", "https://api.openai.com/v1"},
               {"model", "whisper-1"},
               {"credential", "sk-test-credential"}};
  args.update(changes);
  return args;
}

// An empty result stands for a row without a credential. A read error also comes back empty, but
// it has already failed the test through EXPECT_TRUE.
std::vector<std::uint8_t> stored_blob(VoiceDesk& desk, std::int64_t id) {
  auto blob = read_voice_provider_credential_blob(*desk.store, id);
  EXPECT_TRUE(blob) << blob.error().text();
  return blob && *blob ? **blob : std::vector<std::uint8_t>{};
}

TEST(VoiceEndpoint, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", ""},
      {"http://localhost:8080/v1", ""},
      {"http://LocalHost:9000", ""},
      {"http://127.0.0.5/asr", ""},
      {"http://[::1]:7000/v1", ""},
      {"http://192.168.1.10/v1", "voice_endpoint_insecure"},
      {"ftp://localhost/v1", "voice_endpoint_insecure"},
      {"ws://localhost/v1", "voice_endpoint_insecure"},
      {"https://api.example.com/v1?", "voice_endpoint_invalid"},
      {"https://api.example.com/v1?key=1", "voice_endpoint_invalid"},
      {"https://api.example.com/v1#", "voice_endpoint_invalid"},
      {"https://user@api.example.com/v1", "voice_endpoint_invalid"},
      {"https://:pw@api.example.com/v1", "voice_endpoint_invalid"},
      {"https://@api.example.com/v1", "voice_endpoint_invalid"},
      {"not a url", "voice_endpoint_invalid"},
      {"", "voice_endpoint_invalid"},
      {"mailto:someone@example.com", "voice_endpoint_invalid"},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    auto url = validate_voice_endpoint(text);
    // An expected code without characters marks an address that must be accepted.
    if (*code == '\0') {
      EXPECT_TRUE(url) << url.error().text();
    } else {
      // The assertion has to stop the test here, since error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().text(), code);
    }
  }
}

// The input has blanks on both sides, one of them the ideographic space U+3000, which trimming
// ASCII blanks alone would leave in place. The default port 443 is dropped and the absent path
// becomes "/".
TEST(VoiceEndpoint, IsStoredTrimmedWithSchemeAndHostInLowerCaseAndARootPath) {
  VoiceDesk desk;
  auto saved = desk.invoke("save_voice_provider_profile",
                           profile({{"endpoint", "  HTTPS://API.Example.COM:443 \u3000"}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["endpoint"], "https://api.example.com/");
}

TEST(VoiceProfiles, ANewProfileAnswersTheFiveKeysAndItsBlobIsBoundToItsIdWithoutTheKeyInClear) {
  VoiceDesk desk;
  auto saved =
      desk.invoke("save_voice_provider_profile", profile({{"credential", "  sk-test-credential  "}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved,
            json::parse(R"({"profileId":1,"providerId":"openai","endpoint":"https://api.openai.com/v1",)"
                        R"("model":"whisper-1","credentialConfigured":true})"));
  // Comparing json objects ignores the order of their keys, so the order is checked on the dumped
  // text of the same profile.
  auto listed_first = read_voice_provider_profiles(*desk.store);
  ASSERT_TRUE(listed_first);
  EXPECT_EQ(
      voice_provider_profile_json(listed_first->front()).dump(),
      R"({"profileId":1,"providerId":"openai","endpoint":"https://api.openai.com/v1","model":"whisper-1",)"
      R"("credentialConfigured":true})")
      << "the keys in their order";
  const auto blob = stored_blob(desk, 1);
  // An empty blob would pass the search below without proving anything, so it is ruled out first.
  ASSERT_FALSE(blob.empty());
  const std::string key = "sk-test-credential";
  EXPECT_EQ(std::search(blob.begin(), blob.end(), key.begin(), key.end()), blob.end());
  // The purpose string ends in the profile id. The same bytes open under ":1" and must fail under
  // ":2", which keeps a blob from being used in another row. The opened text also shows that the
  // blanks around the credential were trimmed before it was protected.
  auto opened = settings::unprotect_credential(*desk.desk.credentials, "lumen_ink_dossier:1", blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), key);
  auto other_profile = settings::unprotect_credential(*desk.desk.credentials, "lumen_ink_dossier:2", blob);
  EXPECT_FALSE(other_profile);

  auto listed = desk.invoke("list_voice_provider_profiles");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump().find("sk-test"), std::string::npos);
}

TEST(VoiceProfiles, ACredentialOf7BytesIsRefusedAnd8BytesAccepted) {
  VoiceDesk desk;
  auto seven = desk.invoke("save_voice_provider_profile", profile({{"credential", "1234567"}}));
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), "voice_provider_credential_invalid");
  // A refused credential must not leave a row behind, even though the rest of the profile was
  // valid.
  EXPECT_EQ(desk.count("voice_provider_profiles"), 0);
  auto eight = desk.invoke("save_voice_provider_profile", profile({{"credential", "12345678"}}));
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ((*eight)["credentialConfigured"], true);
  auto too_long =
      desk.invoke("save_voice_provider_profile", profile({{"credential", std::string(16385, 'k')}}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "voice_provider_credential_invalid");
}

TEST(VoiceProfiles, AModelOf160BytesIsAcceptedAnd161OrAControlCharacterRefused) {
  VoiceDesk desk;
  EXPECT_TRUE(desk.invoke("save_voice_provider_profile", profile({{"model", std::string(160, 'm')}})));
  // U+0085 is a control character that UTF-8 writes as the two bytes C2 85, so a check for single
  // bytes below 0x20 would miss it. The model of three blanks is refused as well.
  for (const std::string& model :
       {std::string(161, 'm'), std::string("whisper\t1"), std::string("   "), std::string("mo\u0085del")}) {
    SCOPED_TRACE(model);
    auto answer = desk.invoke("save_voice_provider_profile", profile({{"model", model}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_provider_model_invalid");
  }
}

TEST(VoiceProfiles, ABlankCredentialKeepsTheStoredOneOnlyWhileProviderAndEndpointStayTheSame) {
  VoiceDesk desk;
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", profile()));
  const auto original = stored_blob(desk, 1);

  auto same = desk.invoke("save_voice_provider_profile",
                          profile({{"profileId", 1}, {"credential", "   "}, {"model", "gpt-4o-transcribe"}}));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["credentialConfigured"], true);
  // Equal bytes show that the stored blob was left alone while the model changed.
  EXPECT_EQ(stored_blob(desk, 1), original);

  // A new endpoint drops the stored credential; otherwise a key entered for one host would be sent
  // to another.
  auto moved =
      desk.invoke("save_voice_provider_profile",
                  profile({{"profileId", 1}, {"credential", ""}, {"endpoint", "https://other.example/v1"}}));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["credentialConfigured"], false);
  EXPECT_TRUE(stored_blob(desk, 1).empty());

  // Restores both the credential and the first endpoint, so that the next save differs in the
  // provider alone and has a credential to lose.
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", profile({{"profileId", 1}})));
  auto regrouped = desk.invoke("save_voice_provider_profile",
                               profile({{"profileId", 1}, {"credential", ""}, {"providerId", "groq"}}));
  ASSERT_TRUE(regrouped) << regrouped.error();
  EXPECT_EQ((*regrouped)["credentialConfigured"], false);
}

TEST(VoiceProfiles, TheMostRecentlySavedProfileComesFirst) {
  VoiceDesk desk;
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", profile()));
  desk.clock->set_unix_ms(1'760'000'001'000);
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", profile({{"providerId", "groq"}})));
  // Profile 1 is saved again one second after profile 2, so the expected order 1, 2 comes from the
  // time of saving and not from the order of creation.
  desk.clock->set_unix_ms(1'760'000'002'000);
  ASSERT_TRUE(
      desk.invoke("save_voice_provider_profile", profile({{"profileId", 1}, {"model", "whisper-1"}})));
  auto listed = read_voice_provider_profiles(*desk.store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].profile_id, 1);
  EXPECT_EQ((*listed)[1].profile_id, 2);
}

TEST(VoiceProfiles, RefusalsLeaveTheTableAsItWas) {
  VoiceDesk desk;
  // Provider ids are case-sensitive, and "account" is refused for a saved profile although
  // VoiceProviderKind has an Account kind. An unknown profileId is an error and does not create a
  // row.
  const std::pair<json, const char*> cases[] = {
      {profile({{"providerId", "OpenAI"}}), "voice_provider_invalid"},
      {profile({{"providerId", "account"}}), "voice_provider_invalid"},
      {profile({{"profileId", 7}}), "voice_provider_profile_not_found"},
      {profile({{"endpoint", "http://10.0.0.2/v1"}}), "voice_endpoint_insecure"},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.dump());
    auto answer = desk.invoke("save_voice_provider_profile", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), code);
  }
  desk.desk.credentials->fail_protect(true);
  auto refused = desk.invoke("save_voice_provider_profile", profile());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "credential_encrypt_failed");
  EXPECT_EQ(desk.count("voice_provider_profiles"), 0) << "the new row went with its failed credential";
  // 9223372036854775808 is one more than the largest signed 64-bit integer. It must fail while the
  // arguments are read, rather than wrap to a negative id and be reported as not found.
  auto beyond = desk.invoke("save_voice_provider_profile", profile({{"profileId", 9223372036854775808u}}));
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().find("invalid args `profileId`"), std::string::npos);
}

// The match is on the exact spelling within one provider: "Whisper-1" fails for OpenAi, and
// "whisper-1" fails for Groq. OpenAiCompatible and SelfHosted answer "conditional" in the cases
// here without regard to a known model name.
TEST(HotwordSupportLevel, FollowsTheProviderAndItsExactModel) {
  using enum VoiceProviderKind;
  const std::tuple<VoiceProviderKind, const char*, const char*> cases[] = {
      {OpenAi, "whisper-1", "supported"},
      {OpenAi, "Whisper-1", "unsupported"},
      {OpenAi, "gpt-4o-mini-transcribe", "supported"},
      {Qwen, "qwen3-asr-flash", "supported"},
      {Qwen, "qwen-asr", "unsupported"},
      {Groq, "whisper-large-v3-turbo", "supported"},
      {Groq, "whisper-1", "unsupported"},
      {OpenAiCompatible, "anything", "conditional"},
      {SelfHosted, "", "conditional"},
      {Doubao, "whisper-1", "unsupported"},
      {Account, "whisper-1", "account_unsupported"},
  };
  for (const auto& [kind, model, level] : cases) {
    SCOPED_TRACE(std::string(voice_provider_kind_word(kind)) + " " + model);
    EXPECT_EQ(hotword_support_level(kind, model), level);
  }
}

}  // namespace
}  // namespace tavolet::voice

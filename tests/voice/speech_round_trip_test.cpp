// End to end: espeak-ng speaks a sentence, the self-hosted provider uploads the 16 kHz recording to our
// PocketSphinx transcription server, and the sentence comes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/pocketsphinx_server.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "voice/recognition_route.h"

namespace tavolet::voice {
namespace {

namespace fs = std::filesystem;

// Only the exact value "true" counts, so CI=1 is treated as a local run.
bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

class SpeechRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
    model = {models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict", TAVOLET_SPEECH_GRAMMAR};
    const bool present = fs::exists(espeak) && fs::exists(model.acoustic_model / "mdef") &&
                         fs::exists(model.dictionary) && fs::exists(model.grammar);
    // The same gap skips the tests on a local machine but fails them on CI, where a quiet skip
    // would hide that nothing ran. Both macros return from SetUp, so no server starts and the test
    // body does not run.
    if (!present) {
      if (on_ci())
        FAIL() << "espeak-ng or the PocketSphinx en-us model is missing (scripts/setup installs them)";
      GTEST_SKIP() << "espeak-ng or the PocketSphinx en-us model is missing";
    }
    server = test_support::PocketSphinxServer::start(model);
    ASSERT_TRUE(server);
  }

  VoiceProviderResult<TranscriptionResult> transcribe(const test_support::PcmAudio& audio) {
    const auto path = folder.path() / "utterance.wav";
    // The stream is a temporary that closes at the end of this statement, so the whole file is
    // written before the provider opens it. A second call overwrites the first recording.
    std::ofstream(path, std::ios::binary) << test_support::wav_bytes(audio);
    auto route = VoiceRecognitionRoute{*core::Url::parse(server->endpoint()), "pocketsphinx-en-us",
                                       account::SecretText(), VoiceProviderKind::SelfHosted};
    auto provider = build_speech_provider(std::move(route));
    EXPECT_TRUE(provider);
    // EXPECT_TRUE records the failure but carries on, so the build error is returned here instead
    // of dereferencing an empty result.
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->transcribe(TranscriptionRequest{path, {}, std::nullopt, {}});
  }

  fs::path espeak = TAVOLET_ESPEAK_NG;
  test_support::PocketSphinxModel model;
  test_support::TempDir folder;
  std::unique_ptr<test_support::PocketSphinxServer> server;
};

TEST_F(SpeechRoundTripTest, ASpokenSentenceComesBackExactly) {
  for (const std::string sentence : {"turn on the light please", "send the report today"}) {
    SCOPED_TRACE(sentence);
    auto speech = test_support::speak(espeak, sentence, folder.path());
    ASSERT_TRUE(speech);
    ASSERT_EQ(speech->sample_rate, 16000u);
    auto result = transcribe(*speech);
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(result->text, sentence);
  }
  // One request per sentence: a retry would raise the count.
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(SpeechRoundTripTest, NoiseAndSilenceComeBackBlank) {
  // The silent clip is 32000 zero samples at 16000 per second, two seconds. Neither clip holds
  // words, so a blank transcript must arrive as an error and not as a success with empty text.
  for (const auto& [name, audio] :
       {std::pair{"noise", test_support::white_noise(2.0, 29)},
        std::pair{"silence", test_support::PcmAudio{16000, std::vector<std::int16_t>(32000)}}}) {
    SCOPED_TRACE(name);
    auto result = transcribe(audio);
    ASSERT_FALSE(result) << result->text;
    EXPECT_EQ(result.error().code, "voice_transcript_empty");
  }
}

}  // namespace
}  // namespace tavolet::voice

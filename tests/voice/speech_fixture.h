// Speech provider tests: a fake speech service, WAV files of chosen sizes in a folder of the test's own,
// the DashScope hosts pointed at "localhost", and providers built the way the recognition job builds them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/builtin_settings.h"
#include "support/fake_speech_provider.h"
#include "support/temp_dir.h"
#include "voice/recognition_route.h"

namespace tavolet::voice::testing {

// A file of exactly `bytes` bytes that begins like a WAV ("RIFF", size, "WAVE", a 16 kHz mono header).
inline std::string wav_of_size(std::size_t bytes, std::string_view form = "WAVE") {
  std::string header = "RIFF";
  const auto riff = static_cast<std::uint32_t>(bytes >= 8 ? bytes - 8 : 0);
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((riff >> (8 * i)) & 0xFF));
  header += form;
  header += "fmt ";
  header.resize(bytes, '\0');
  return header;
}

class SpeechProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    ASSERT_TRUE(fake);
    auto settings = core::release_builtin_settings();
    settings.dashscope_host = "localhost";
    settings.dashscope_intl_host = "dashscope-intl.example";
    settings.dashscope_domain_suffix = ".models.example";
    core::install_builtin_settings(settings);
  }
  void TearDown() override { core::install_builtin_settings(core::release_builtin_settings()); }

  std::filesystem::path write_audio(const std::string& bytes, const std::string& name = "utterance.wav") {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  VoiceProviderResult<std::unique_ptr<SpeechRecognitionProvider>> build(VoiceProviderKind kind,
                                                                        const std::string& endpoint,
                                                                        const std::string& model,
                                                                        const std::string& credential = "",
                                                                        SpeechClientOptions options = {}) {
    auto url = core::Url::parse(endpoint);
    EXPECT_TRUE(url) << endpoint;
    return build_speech_provider(VoiceRecognitionRoute{*url, model, account::SecretText(credential), kind},
                                 options);
  }

  // A provider that must build.
  std::unique_ptr<SpeechRecognitionProvider> provider(VoiceProviderKind kind, const std::string& endpoint,
                                                      const std::string& model,
                                                      const std::string& credential = "",
                                                      SpeechClientOptions options = {}) {
    auto built = build(kind, endpoint, model, credential, std::move(options));
    EXPECT_TRUE(built) << (built ? "" : built.error().code);
    return built ? std::move(*built) : nullptr;
  }

  TranscriptionRequest request(const std::filesystem::path& audio, std::vector<std::string> hotwords = {},
                               std::optional<std::string> language = std::nullopt) {
    return TranscriptionRequest{audio, std::move(hotwords), std::move(language), token};
  }

  // The transcript, or the failure's code.
  static std::string outcome(const VoiceProviderResult<TranscriptionResult>& result) {
    return result ? result->text : result.error().code;
  }

  test_support::TempDir folder;
  std::unique_ptr<test_support::FakeSpeechProvider> fake = test_support::FakeSpeechProvider::start();
  core::CancellationToken token;
};

}  // namespace tavolet::voice::testing

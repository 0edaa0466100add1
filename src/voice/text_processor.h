// Transcript polishing: the raw transcript left as recognised, or reorganised, shortened or translated by
// the language-model gateway, with a local cleanup of filler words and stammered repeats applied to the
// model's answer where the mode asks for a cleaned text. Polishing never loses the transcript: every
// failure hands the raw text back with the failure's code. Dictation and meeting transcription both call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.h"
#include "voice/voice_store.h"

namespace tavolet::ai {
class AccountAiRoute;
class LlmGateway;
class ProviderSettingsState;
}  // namespace tavolet::ai

namespace tavolet::voice {

inline constexpr std::string_view kTextProcessorModule = "tavolet_lib::voice::text_processor";
inline constexpr std::uint32_t kPolishingOutputTokens = 2048;

struct PolishedTranscript {
  std::string text;                       // the polished text; the raw transcript when not polished
  std::optional<std::string> error_code;  // why polishing failed
  bool polished = false;                  // true only when the model's answer was used
};

// The prompt of a mode (the template, a blank line and the transcript between transcript tags); none for
// faithful and custom.
std::optional<std::string> voice_polishing_prompt(VoicePolishingMode mode, std::string_view transcript);

// Blocks the calling thread (a blocking-pool task) for the length of one model request.
PolishedTranscript polish_voice_text(ai::ProviderSettingsState& settings, ai::AccountAiRoute& account,
                                     const ai::LlmGateway& gateway, const std::string& transcript,
                                     VoicePolishingMode mode, const core::CancellationToken& token);

// The local cleanup of a model's answer: text inside quotes stays as it is, every other run loses its
// filler words (strip_filler_words) and then its stammered repeats (collapse_repeated_words).
std::string clean_polished_text(std::string_view text);
std::string strip_filler_words(std::string_view text);
std::string collapse_repeated_words(std::string_view text);

}  // namespace tavolet::voice

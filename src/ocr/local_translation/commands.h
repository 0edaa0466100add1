// The translation commands of the capture editor and the translation model commands of the settings page,
// and the start-up steps that create the translation state and run the local model preparation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::ocr {

class LocalTranslationState;

// Segments 1 to 256, each non-blank and at most 20,000 characters, 20,000 in all; a target of exactly
// "zh-Hans" or "en". "invalid_translation_text" or "invalid_target_language".
core::Status validate_translation_request(const std::vector<std::string>& segments, std::string_view target);

core::Status register_local_translation_commands(shell::CommandRegistry& registry);

// The "local-model-preparation" thread: the translation preparation first (waited for through the
// worker's flush), then every later part in the order added (the OCR preparation adds itself here).
struct LocalModelPreparation {
  std::vector<std::function<void()>> after_translation;
  std::jthread thread;
};

void add_local_translation_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::ocr

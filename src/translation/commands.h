// The translation commands of the capture editor and the translation model commands of the settings page,
// and the start-up steps that create the translation state and run the local model preparation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ocr/local_model_preparation.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::translation {

class LocalTranslationState;

// Segments 1 to 256, each non-blank and at most 20,000 characters, 20,000 in all; a target of exactly
// "zh-Hans" or "en". "invalid_translation_text" or "invalid_target_language".
core::Status validate_translation_request(const std::vector<std::string>& segments, std::string_view target);

core::Status register_local_translation_commands(shell::CommandRegistry& registry);

void add_local_translation_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::translation

// The real translation engine: the bergamot translator's WebAssembly build (npm package
// @browsermt/bergamot-translator, carried inside the program) run in an in-process JavaScriptCore context.
// Each opened translator has a context of its own, made and used on the calling thread (the
// "local-translation" worker), so dropping it releases every byte of the engine and its model, and an
// engine that aborted on bad model bytes never serves again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "translation/translation_engine.h"

namespace tavolet::translation {

class BergamotEngine final : public TranslationEngine {
 public:
  core::Result<std::unique_ptr<Translator>> open_translator(const TranslatorFiles& files) override;
};

// Loads and instantiates the module without a model: true when it runs here. (Start-up does not need it;
// tests and diagnostics do.)
core::Status probe_bergamot_module();

// The module and glue the program carries, with their pinned digests.
std::span<const std::uint8_t> embedded_bergamot_wasm();
std::span<const std::uint8_t> embedded_bergamot_glue();
inline constexpr const char* kBergamotWasmSha256 =
    "95a2b58dd6773bf1b3f345d71f9149928b9f75f4ec9c9064c0b3e42c298671b2";
inline constexpr const char* kBergamotGlueSha256 =
    "748b2418418a2ffc6e70721aeb10098d8e6fb589ea156b91f4ae8bc3490d8f7a";

}  // namespace tavolet::translation

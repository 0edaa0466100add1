#include "translation/bergamot_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"

namespace tavolet::translation {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(BergamotEngine, CarriesThePinnedModuleAndGlue) {
  EXPECT_EQ(core::sha256_hex(embedded_bergamot_wasm()), kBergamotWasmSha256);
  EXPECT_EQ(core::sha256_hex(embedded_bergamot_glue()), kBergamotGlueSha256);
}

TEST(BergamotEngine, ModuleLoadsAndInstantiatesInProcess) {
  ASSERT_TRUE(probe_bergamot_module()) << "the WebAssembly build does not run in JavaScriptCore here";
}

// Bytes that are no model make the engine abort inside the module; the open must answer the load code,
// and a later open must start from a fresh engine rather than the aborted one.
TEST(BergamotEngine, RefusesModelBytesThatAreNoModelAndStaysUsable) {
  BergamotEngine engine;
  const std::string model(4096, '\x5a');
  const std::string shortlist(512, '\x01');
  const std::string vocabulary = "this is not a sentencepiece vocabulary";
  const std::string zero(1, '\0');
  const std::vector<TranslatorFiles> cases = {
      {bytes_of(model), {bytes_of(vocabulary)}, bytes_of(shortlist)},
      {bytes_of(model), {bytes_of(vocabulary), bytes_of(vocabulary)}, std::nullopt},
      {bytes_of(zero), {bytes_of(zero)}, std::nullopt},
  };
  for (const auto& files : cases) {
    auto opened = engine.open_translator(files);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "local_translation_model_load_failed");
  }
  EXPECT_TRUE(probe_bergamot_module());
}

}  // namespace
}  // namespace tavolet::translation

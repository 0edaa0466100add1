// A translation engine for tests: the real file side, and a dictionary translator opened from stand-in
// model files. An answer can be set for any input, including "", white space or text holding U+FFFD.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "translation/translation_engine.h"

namespace tavolet::translation {

class FakeTranslationEngine final : public TranslationEngine {
 public:
  // The answer for an input; inputs without one are answered "<model text>:" followed by the input, where
  // the model text is the stand-in model file's content.
  void set_answer(std::string input, std::string output);
  // Called on the worker thread with each text just before it is translated.
  void set_during_translate(std::function<void(std::string_view)> hook);
  // The stand-in model contents the translators were opened from, in order.
  std::vector<std::string> opened() const;
  // Model bytes beginning with this are refused as the real engine refuses bytes that are no model.
  static constexpr const char* kRefusedModelPrefix = "not a model";

  core::Result<std::unique_ptr<Translator>> open_translator(const TranslatorFiles& files) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> opened_;
  std::function<void(std::string_view)> during_translate_;
};

}  // namespace tavolet::translation

/*
 * Answers translation requests from a preset table, keyed by the whole input text. Answers and the
 * list of opened models share one mutex. Opening a translator copies the table as it stands, so
 * answers set later reach only translators opened afterwards.
 */
#include "ocr/local_translation/fake_translation_engine.h"

namespace tavolet::ocr {
namespace {

class DictionaryTranslator final : public Translator {
 public:
  DictionaryTranslator(std::string model, std::map<std::string, std::string> answers)
      : model_(std::move(model)), answers_(std::move(answers)) {}
  core::Result<std::string> translate(std::string_view text) override {
    if (auto it = answers_.find(std::string(text)); it != answers_.end()) return it->second;
    // An input without a preset answer still succeeds: model "m" given "hi" yields "m:hi", which
    // shows which model handled it.
    return model_ + ":" + std::string(text);
  }

 private:
  std::string model_;
  std::map<std::string, std::string> answers_;
};

}  // namespace

void FakeTranslationEngine::set_answer(std::string input, std::string output) {
  std::lock_guard lock(mutex_);
  answers_[std::move(input)] = std::move(output);
}

std::vector<std::string> FakeTranslationEngine::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

core::Result<std::unique_ptr<Translator>> FakeTranslationEngine::open_translator(const TranslatorFiles& files) {
  std::string model(reinterpret_cast<const char*>(files.model.data()), files.model.size());
  // Refusal comes before the model is recorded, so opened() lists successful opens only.
  if (model.starts_with(kRefusedModelPrefix) || files.vocabularies.empty())
    return core::fail("local_translation_model_load_failed");
  std::lock_guard lock(mutex_);
  opened_.push_back(model);
  return std::unique_ptr<Translator>(new DictionaryTranslator(model, answers_));
}

}  // namespace tavolet::ocr

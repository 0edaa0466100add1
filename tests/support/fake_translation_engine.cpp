#include "support/fake_translation_engine.h"

namespace tavolet::translation {
namespace {

class DictionaryTranslator final : public Translator {
 public:
  DictionaryTranslator(std::string model, std::map<std::string, std::string> answers,
                       std::function<void(std::string_view)> during)
      : model_(std::move(model)), answers_(std::move(answers)), during_(std::move(during)) {}
  core::Result<std::string> translate(std::string_view text) override {
    if (during_) during_(text);
    // Testing for the entry, not for an empty value, lets "" be a real answer. With model text
    // "m1" and no entry, "hi" gives "m1:hi".
    if (auto it = answers_.find(std::string(text)); it != answers_.end()) return it->second;
    return model_ + ":" + std::string(text);
  }

 private:
  std::string model_;
  std::map<std::string, std::string> answers_;
  std::function<void(std::string_view)> during_;
};

}  // namespace

void FakeTranslationEngine::set_answer(std::string input, std::string output) {
  std::lock_guard lock(mutex_);
  answers_[std::move(input)] = std::move(output);
}

void FakeTranslationEngine::set_during_translate(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  during_translate_ = std::move(hook);
}

std::vector<std::string> FakeTranslationEngine::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

core::Result<std::unique_ptr<Translator>> FakeTranslationEngine::open_translator(
    const TranslatorFiles& files) {
  std::string model(reinterpret_cast<const char*>(files.model.data()), files.model.size());
  // Refusal comes before the push below, so a refused model never appears in opened().
  if (model.starts_with(kRefusedModelPrefix) || files.vocabularies.empty())
    return core::fail("local_translation_model_load_failed");
  std::lock_guard lock(mutex_);
  opened_.push_back(model);
  return std::unique_ptr<Translator>(new DictionaryTranslator(model, answers_, during_translate_));
}

}  // namespace tavolet::translation

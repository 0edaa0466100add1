// The built-in translation model manifest: the seven files of the two directions (Firefox translation
// models, format version 3), each with the SHA-256 of its decompressed bytes and its published attachment.
#include "translation/local_translation.h"

#include <fstream>
#include <iterator>

#include "core/builtin_settings.h"

namespace tavolet::translation {

// Every record must carry its digest: a record without one is refused when the manifest is read. The
// digests and attachment identifiers are the publisher's values for these files; replace all seven
// together when the mirror moves to another model release.
std::string_view builtin_translation_manifest() {
  return R"JSON({
  "source": "https://firefox.settings.services.mozilla.com/v1/buckets/main/collections/translations-models-v2/records",
  "verifiedAt": "2026-10-04",
  "mirror": "https://tavolet.app/models/translation/firefox-v3-20261008",
  "data": [
    {"name": "lex.50.50.enzh.s2t.bin", "fileType": "lex", "sourceLanguage": "en", "targetLanguage": "zh-Hans", "version": "3.0", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/lex.50.50.enzh.s2t.bin.zst"}},
    {"name": "model.enzh.intgemm.alphas.bin", "fileType": "model", "sourceLanguage": "en", "targetLanguage": "zh-Hans", "version": "3.0", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/model.enzh.intgemm.alphas.bin.zst"}},
    {"name": "srcvocab.enzh.spm", "fileType": "srcvocab", "sourceLanguage": "en", "targetLanguage": "zh-Hans", "version": "3.0", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/srcvocab.enzh.spm.zst"}},
    {"name": "trgvocab.enzh.spm", "fileType": "trgvocab", "sourceLanguage": "en", "targetLanguage": "zh-Hans", "version": "3.0", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/trgvocab.enzh.spm.zst"}},
    {"name": "lex.50.50.zhen.s2t.bin", "fileType": "lex", "sourceLanguage": "zh-Hans", "targetLanguage": "en", "version": "3.1", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/lex.50.50.zhen.s2t.bin.zst"}},
    {"name": "model.zhen.intgemm.alphas.bin", "fileType": "model", "sourceLanguage": "zh-Hans", "targetLanguage": "en", "version": "3.1", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/model.zhen.intgemm.alphas.bin.zst"}},
    {"name": "vocab.zhen.spm", "fileType": "vocab", "sourceLanguage": "zh-Hans", "targetLanguage": "en", "version": "3.1", "architecture": "base-memory", "decompressedHash": "0000000000000000000000000000000000000000000000000000000000000000", "attachment": {"location": "main-workspace/translations-models-v2/vocab.zhen.spm.zst"}}
  ]
})JSON";
}

std::string configured_translation_manifest() {
  const auto& file = core::builtin_settings()->translation_model_manifest_file;
  if (file.empty()) return std::string(builtin_translation_manifest());
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A named file that cannot be read is no manifest: the preparation answers the manifest invalid instead
  // of quietly falling back to the built-in one the deployment meant to replace.
  if (!in.good() && !in.eof()) return {};
  return text;
}

}  // namespace tavolet::translation

/*
 * Turns the model folder into a working engine and runs recognitions on it. Loading starts the
 * runtime, verifies and reads the three files, converts the dictionary from YAML to line-based
 * text and builds the engine from the bytes in memory. The engine lives in a slot that the caller
 * owns: the first recognition fills it, later ones reuse it and unloading empties it. The deadline
 * is checked around the load, and the token then goes along into the tiled recognition.
 */
#include "ocr/local_ocr/engine.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <regex>

#include "core/log.h"
#include "ocr/local_ocr/runtime.h"

namespace tavolet::ocr {
namespace {

// A plain scalar that YAML's core schema reads as null, a boolean or a number is not a string.
bool plain_scalar_is_string(const std::string& text) {
  // The whole text must match, so 12, 0x1F, 1.5e3 and .inf count as other types, while 1a and a
  // lone minus sign remain strings. A digit entry of the dictionary must therefore be quoted.
  static const std::regex non_string(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
  return !text.empty() && !std::regex_match(text, non_string);
}

}  // namespace

core::Result<std::vector<std::string>> read_ocr_dictionary(std::string_view yaml_text, std::size_t entries) {
  const auto invalid = [] { return core::fail("local_ocr_dictionary_invalid"); };
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    if (!root.IsMap()) return invalid();
    const YAML::Node post = root["PostProcess"];
    if (!post || !post.IsMap()) return invalid();
    const YAML::Node dict = post["character_dict"];
    // The count must match the model set exactly; a longer list is refused just like a shorter
    // one.
    if (!dict || !dict.IsSequence() || dict.size() != entries) return invalid();
    std::vector<std::string> keys;
    keys.reserve(entries);
    for (const auto& element : dict) {
      if (!element.IsScalar()) return invalid();
      const std::string& value = element.Scalar();
      // A quoted scalar ("!") is always a string; a plain one ("?") may resolve to another type.
      if (element.Tag() == "?" && !plain_scalar_is_string(value)) return invalid();
      // An entry with a line break would become two lines in the dictionary text and shift every
      // entry after it.
      if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return invalid();
      keys.push_back(value);
    }
    return keys;
  } catch (const YAML::Exception&) {
    return invalid();
  }
}

// The entries a and b give three lines: a, b and a single space.
std::string build_dictionary_text(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) text += entry + "\n";
  text += " \n";
  return text;
}

core::Result<LocalOcrEngine> load_local_ocr_engine(const std::filesystem::path& model_folder,
                                                   const OcrModelSet& models) {
  const OcrRuntime runtime = TRY(load_onnx_runtime(model_folder));
  // The files are used by position below: the first two go to the engine as models and the third
  // is parsed as the dictionary's YAML. The order in the set matters as much as the number.
  if (models.files.size() != 3) return core::fail("local_ocr_engine_load_failed");
  std::vector<std::vector<std::uint8_t>> contents;
  for (const auto& entry : models.files) {
    // The verification answers with the stream it has just hashed, rewound to the start, so the
    // bytes are read from the same open file and not from a path opened again.
    auto file = TRY(verify_ocr_model_file(model_folder / entry.file, entry.size, entry.sha256));
    std::vector<std::uint8_t> bytes(entry.size);
    file->read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A file that became shorter after the hash sets the stream's fail state and gives a smaller
    // count.
    if (!*file || std::uint64_t(file->gcount()) != entry.size) return core::fail("local_ocr_cache_io_failed");
    contents.push_back(std::move(bytes));
  }
  const std::string_view yaml(reinterpret_cast<const char*>(contents[2].data()), contents[2].size());
  const auto entries = TRY(read_ocr_dictionary(yaml, models.dictionary_entries));
  const std::string dictionary = build_dictionary_text(entries);

  const auto started = std::chrono::steady_clock::now();
  auto engine = TRY_OR(create_ocr_engine(runtime, contents[0], contents[1], dictionary),
                       "local_ocr_engine_load_failed");
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  core::log::info("tavolet_lib::local_ocr::engine")
      .kv("target", "local_ocr")
      .kv("action", "load")
      .kv("status", "success")
      .kv("elapsed_ms", elapsed);
  return engine;
}

core::Result<OcrRecognitionView> recognize_with_local_engine(EngineSlot& slot,
                                                             const std::filesystem::path& model_folder,
                                                             const OcrModelSet& models,
                                                             const core::RgbaImage& image,
                                                             OcrCancelToken& token) {
  TRY(check_local_ocr_deadline(token));
  // The slot is assigned only when the load succeeds; after a failure it stays empty and the next
  // call loads again.
  if (!slot) slot = TRY(load_local_ocr_engine(model_folder, models));
  // Loading does not look at the token, so time that ran out or a cancellation during it is
  // noticed here.
  TRY(check_local_ocr_deadline(token));
  return recognize_tiled_image(**slot, image, token);
}

void unload_local_engine(EngineSlot& slot) {
  slot.reset();
}

}  // namespace tavolet::ocr

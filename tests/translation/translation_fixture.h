// Stand-in translation model files for tests: the seven files of both directions with their zstd forms, a
// manifest carrying their digests, and a makers' service that serves them (with ranges) on the mirror path.
#pragma once

#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/digest.h"
#include "translation/translation_engine.h"

namespace tavolet::translation::stand_ins {

inline std::string zstd_compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const auto size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(size);
  return out;
}

struct StandInFile {
  std::string name;
  std::string type;
  std::string source;
  std::string target;
  std::string version;
  std::string content;
  std::string compressed() const { return zstd_compress(content); }
};

// The model file's content names its direction, so the fake translator's answers show which one served.
inline std::vector<StandInFile> stand_in_files() {
  return {
      {"lex.50.50.enzh.s2t.bin", "lex", "en", "zh-Hans", "3.0", std::string(3000, 'l')},
      {"model.enzh.intgemm.alphas.bin", "model", "en", "zh-Hans", "3.0", "en-zh-Hans"},
      {"srcvocab.enzh.spm", "srcvocab", "en", "zh-Hans", "3.0", std::string(2000, 's')},
      {"trgvocab.enzh.spm", "trgvocab", "en", "zh-Hans", "3.0", std::string(2000, 't')},
      {"lex.50.50.zhen.s2t.bin", "lex", "zh-Hans", "en", "3.1", std::string(3000, 'x')},
      {"model.zhen.intgemm.alphas.bin", "model", "zh-Hans", "en", "3.1", "zh-Hans-en"},
      {"vocab.zhen.spm", "vocab", "zh-Hans", "en", "3.1", std::string(2000, 'v')},
  };
}

inline nlohmann::json manifest_record(const StandInFile& file) {
  return {{"name", file.name},
          {"fileType", file.type},
          {"sourceLanguage", file.source},
          {"targetLanguage", file.target},
          {"version", file.version},
          {"architecture", "base-memory"},
          {"decompressedHash", core::sha256_hex(file.content)},
          {"attachment", {{"location", "main-workspace/translations-models-v2/id-" + file.name + ".zst"}}}};
}

inline std::string test_manifest(const std::vector<StandInFile>& files = stand_in_files()) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& file : files) data.push_back(manifest_record(file));
  return nlohmann::json{{"source", "test"}, {"verifiedAt", "2026-10-04"}, {"mirror", "test"}, {"data", data}}
      .dump();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::out | std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Places every stand-in file of both directions as a finished installation would.
inline void install_stand_ins(const std::filesystem::path& models) {
  for (const auto& file : stand_in_files())
    write_file(models / pair_folder_name(file.source, file.target) / file.name, file.content);
}

}  // namespace tavolet::translation::stand_ins

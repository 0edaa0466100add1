// The translation engine end to end without the makers' models: a tiny Marian transformer with random
// weights (float matrices, each with the activation scale the engine's 8-bit multiplication wants), written
// at test time in Marian's binary model format, and a SentencePiece vocabulary trained at test time by
// Debian's spm_train. Its translations are nonsense; what is checked is that the binding loads a model made
// here, answers some non-empty text for a sentence and keeps the sentence count of a batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "translation/bergamot_engine.h"
#include "translation/local_translation.h"

namespace tavolet::translation {
namespace {

// Marian's element types (a class bit and the size in bytes).
constexpr std::uint64_t kInt8 = 0x100 + 1;
constexpr std::uint64_t kFloat32 = 0x400 + 4;

struct Item {
  std::string name;
  std::uint64_t type;
  std::vector<std::int32_t> shape;
  std::string bytes;
};

// Version 1 of the binary format: the version, the item count, one header per item (name length with its
// NUL, type, shape length, data length), the names, the shapes, a padding that puts the data on a 256-byte
// boundary (its length first), then the data of each item.
std::string marian_binary(const std::vector<Item>& items) {
  std::string out;
  const auto put = [&out](const auto& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(std::uint64_t{1});
  put(std::uint64_t(items.size()));
  for (const auto& item : items) {
    put(std::uint64_t(item.name.size() + 1));
    put(item.type);
    put(std::uint64_t(item.shape.size()));
    put(std::uint64_t(item.bytes.size()));
  }
  for (const auto& item : items) out.append(item.name.c_str(), item.name.size() + 1);
  for (const auto& item : items)
    for (auto dimension : item.shape) put(dimension);
  const std::uint64_t next = ((out.size() + sizeof(std::uint64_t)) / 256 + 1) * 256;
  const std::uint64_t padding = next - out.size() - sizeof(std::uint64_t);
  put(padding);
  out.append(padding, '\0');
  for (const auto& item : items) out += item.bytes;
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A corpus of both languages for the vocabulary.
std::string corpus() {
  const char* english[] = {"the",  "cat",   "reads", "a",    "line", "of",    "text",  "in",   "window",
                           "open", "close", "file",  "save", "copy", "hello", "world", "good", "morning"};
  const char* chinese[] = {"猫",   "读",   "一行", "文字", "窗口", "打开",
                           "关闭", "文件", "保存", "复制", "你好", "世界"};
  std::mt19937 random(7);
  std::string out;
  for (int line = 0; line < 300; ++line) {
    for (int i = 0, n = 3 + int(random() % 6); i < n; ++i) out += std::string(english[random() % 18]) + " ";
    out += "\n";
    for (int i = 0, n = 3 + int(random() % 6); i < n; ++i) out += chinese[random() % 12];
    out += "\n";
  }
  return out;
}

class TinyMarianModel : public ::testing::Test {
 protected:
  void SetUp() override {
    { std::ofstream(dir.path() / "corpus.txt") << corpus(); }
    const std::string train = std::string("'") + TAVOLET_SPM_TRAIN + "' --input='" +
                              (dir.path() / "corpus.txt").string() + "' --model_prefix='" +
                              (dir.path() / "vocab").string() +
                              "' --vocab_size=120 --character_coverage=1.0 --bos_id=-1 --eos_id=0 --unk_id=1"
                              " --pad_id=-1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(train.c_str()), 0) << train;
    vocabulary = read_file(dir.path() / "vocab.model");
    ASSERT_FALSE(vocabulary.empty());

    const std::string config =
        "type: transformer\ndim-emb: 16\ndim-vocabs:\n  - 120\n  - 120\nenc-depth: 1\ndec-depth: 1\n"
        "transformer-heads: 2\ntransformer-dim-ffn: 32\ntransformer-ffn-activation: relu\n"
        "transformer-preprocess: \"\"\ntransformer-postprocess: dan\ntransformer-postprocess-emb: d\n"
        "tied-embeddings-all: true\ntransformer-decoder-autoreg: self-attention\n";
    std::vector<Item> items;
    items.push_back({"special:model.yml", kInt8, {std::int32_t(config.size() + 1)}, config + '\0'});
    // Every parameter of a one-layer transformer with the embeddings tied everywhere: weights drawn at
    // random, biases zero, layer-norm scales one.
    std::mt19937 random(11);
    std::normal_distribution<float> weight(0.0f, 0.5f);
    const auto add = [&](const std::string& name, std::int32_t rows, std::int32_t columns, char kind) {
      std::string bytes(std::size_t(rows) * columns * sizeof(float), '\0');
      for (std::size_t i = 0; i < std::size_t(rows) * columns; ++i) {
        const float value = kind == 'w' ? weight(random) : kind == '1' ? 1.0f : 0.0f;
        std::memcpy(&bytes[i * sizeof(float)], &value, sizeof value);
      }
      items.push_back({name, kFloat32, {rows, columns}, std::move(bytes)});
      // The engine multiplies in 8-bit integers with a fixed scale for the activations of each matrix (its
      // "alpha"), which a model carries beside the matrix: activations up to about 8 in size here.
      if (kind == 'w') {
        const float alpha = 127.0f / 8.0f;
        items.push_back({name + "_QuantMultA",
                         kFloat32,
                         {1, 1},
                         std::string(reinterpret_cast<const char*>(&alpha), sizeof alpha)});
      }
    };
    constexpr std::int32_t kDim = 16, kFfn = 32, kVocab = 120;
    add("Wemb", kVocab, kDim, 'w');
    const auto attention = [&](const std::string& prefix) {
      for (const char* part : {"q", "k", "v", "o"}) {
        add(prefix + "_W" + part, kDim, kDim, 'w');
        add(prefix + "_b" + part, 1, kDim, '0');
      }
      add(prefix + "_Wo_ln_scale", 1, kDim, '1');
      add(prefix + "_Wo_ln_bias", 1, kDim, '0');
    };
    const auto feed_forward = [&](const std::string& prefix) {
      add(prefix + "_W1", kDim, kFfn, 'w');
      add(prefix + "_b1", 1, kFfn, '0');
      add(prefix + "_W2", kFfn, kDim, 'w');
      add(prefix + "_b2", 1, kDim, '0');
      add(prefix + "_ffn_ln_scale", 1, kDim, '1');
      add(prefix + "_ffn_ln_bias", 1, kDim, '0');
    };
    attention("encoder_l1_self");
    feed_forward("encoder_l1_ffn");
    attention("decoder_l1_self");
    attention("decoder_l1_context");
    feed_forward("decoder_l1_ffn");
    add("decoder_ff_logit_out_b", 1, kVocab, '0');
    model = marian_binary(items);
  }

  test_support::TempDir dir;
  std::string vocabulary;
  std::string model;
};

TEST_F(TinyMarianModel, TheEngineTranslatesASentenceIntoSomeText) {
  BergamotEngine engine;
  TranslatorFiles files{bytes_of(model), {bytes_of(vocabulary)}, std::nullopt};
  auto translator = engine.open_translator(files);
  ASSERT_TRUE(translator) << translator.error().code();
  auto one = (*translator)->translate("the cat reads a line of text");
  ASSERT_TRUE(one) << one.error().code();
  EXPECT_FALSE(core::trim_white_space(*one).empty());
}

// The whole way a capture's lines go: the files in their pair folder, checked against the manifest's
// digests, mapped and opened by the worker, and a batch of sentences answered one for one.
TEST_F(TinyMarianModel, TheWorkerTranslatesABatchSentenceForSentence) {
  const auto pair = dir.path() / "models" / "en-zh-Hans";
  std::filesystem::create_directories(pair);
  std::ofstream(pair / "model.enzh.intgemm.alphas.bin", std::ios::binary) << model;
  std::ofstream(pair / "vocab.enzh.spm", std::ios::binary) << vocabulary;
  const auto record = [](const char* name, const char* type, const std::string& content) {
    return nlohmann::json{{"name", name},
                          {"fileType", type},
                          {"sourceLanguage", "en"},
                          {"targetLanguage", "zh-Hans"},
                          {"version", "3.0"},
                          {"decompressedHash", core::sha256_hex(content)},
                          {"attachment", {{"location", std::string("tiny/") + name + ".zst"}}}};
  };
  const nlohmann::json manifest = {{"data",
                                    {record("model.enzh.intgemm.alphas.bin", "model", model),
                                     record("vocab.enzh.spm", "vocab", vocabulary)}}};
  LocalTranslationOptions options;
  options.models_folder = dir.path() / "models";
  options.manifest_text = manifest.dump();  // the real engine: no engine given
  auto state = create_local_translation_state(std::move(options));
  ASSERT_TRUE(state);
  {
    auto guard = (*state)->status.lock();
    (*guard)->installed = true;
    (*guard)->phase = TranslationPhase::ready;
  }
  const std::vector<std::string> batch = {"the cat reads a line of text", "open the file", "hello world",
                                          "copy the text in the window"};
  auto translated = request_local_translation(**state, batch, "zh-Hans");
  ASSERT_TRUE(translated) << translated.error().code();
  ASSERT_EQ(translated->size(), batch.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_FALSE(core::trim_white_space((*translated)[i]).empty()) << i;
    if ((*translated)[i] != batch[i]) ++changed;
  }
  // A blank engine answer would come back as the sentence itself: the engine answered these.
  EXPECT_EQ(changed, batch.size());
}

}  // namespace
}  // namespace tavolet::translation

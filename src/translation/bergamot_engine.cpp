/*
 * Turns text into its translation by driving a WebAssembly module from C++ through script globals
 * and small script functions. Opening a translator builds a context, checks that the module
 * started, copies the model, the optional shortlist and the vocabularies into module memory, and
 * then opens the service over them. The slot numbers of those copies link both sides: C++ gets
 * them from the script allocator and hands them back when opening. Translations pass through that
 * one context, and the first failure drops it for good, so after an error a new translator must be
 * opened.
 */
#include "translation/bergamot_engine.h"

#include <jsc/jsc.h>
#include <sys/random.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/digest.h"
#include "core/log.h"

// Marks around the carried bytes: only the addresses count, and an end mark lies one past the last
// byte, so a length is end minus start.
extern "C" const std::uint8_t tavolet_bergamot_wasm_start[];
extern "C" const std::uint8_t tavolet_bergamot_wasm_end[];
extern "C" const std::uint8_t tavolet_bergamot_glue_start[];
extern "C" const std::uint8_t tavolet_bergamot_glue_end[];

namespace tavolet::translation {
namespace {

using core::fail;
using core::Result;

constexpr const char* kLog = "tavolet_lib::local_translation";

// What the glue expects of a browser worker, and no more: no network, no file system. The module is
// compiled and instantiated synchronously from the carried bytes (no run loop turns on the worker thread),
// the integer GEMM comes from the module's own fallbacks (as the package's worker links them), randomness
// from the kernel, time from Date. Model bytes reach the module by copies into memory it allocated.
constexpr const char* kBootstrap = R"JS(
var __tavoletReady = false;
var __tavoletLastError = "";
var performance = { now: function () { return Date.now(); } };
var crypto = { getRandomValues: function (array) { __tavoletRandom(array); return array; } };
var Module = {
  print: function () {},
  printErr: function (text) { __tavoletLastError = String(text); },
  instantiateWasm: function (info, accept) {
    var fallbacks = {
      int8_prepare_a: "int8PrepareAFallback",
      int8_prepare_b: "int8PrepareBFallback",
      int8_prepare_b_from_transposed: "int8PrepareBFromTransposedFallback",
      int8_prepare_b_from_quantized_transposed: "int8PrepareBFromQuantizedTransposedFallback",
      int8_prepare_bias: "int8PrepareBiasFallback",
      int8_multiply_and_add_bias: "int8MultiplyAndAddBiasFallback",
      int8_select_columns_of_b: "int8SelectColumnsOfBFallback"
    };
    var gemm = {};
    Object.keys(fallbacks).forEach(function (key) {
      var name = fallbacks[key];
      gemm[key] = function () { return Module.asm[name].apply(null, arguments); };
    });
    info.wasm_gemm = gemm;
    var instance = new WebAssembly.Instance(new WebAssembly.Module(__tavoletWasm), info);
    accept(instance);
    return instance.exports;
  },
  onRuntimeInitialized: function () { __tavoletReady = true; }
};
)JS";

// The script half of the calls below. Slots are indexes into __tavoletMemories, which also keeps
// the copies reachable; slot 0 must be the model, and a negative shortlist slot becomes null. The
// module's own objects are not freed by garbage collection alone, hence the explicit delete()
// calls on the temporary vectors and lists.
constexpr const char* kBindings = R"JS(
var __tavoletMemories = [];
var __tavoletView = null;
var __tavoletService = null;
var __tavoletModel = null;
function __tavoletAllocate(size, alignment) {
  var memory = new Module.AlignedMemory(size, alignment);
  __tavoletMemories.push(memory);
  __tavoletView = memory.getByteArrayView();
  return __tavoletMemories.length - 1;
}
function __tavoletOpen(config, shortlist, vocabularies) {
  __tavoletService = new Module.BlockingService({ cacheSize: 0 });
  var list = new Module.AlignedMemoryList();
  vocabularies.forEach(function (index) { list.push_back(__tavoletMemories[index]); });
  __tavoletModel = new Module.TranslationModel(config, __tavoletMemories[0],
      shortlist < 0 ? null : __tavoletMemories[shortlist], list, null);
  list.delete();
  return true;
}
function __tavoletTranslate(text) {
  var input = new Module.VectorString();
  input.push_back(text);
  var options = new Module.VectorResponseOptions();
  options.push_back({ alignment: false, html: false, qualityScores: false });
  var responses = __tavoletService.translate(__tavoletModel, input, options);
  input.delete();
  options.delete();
  var out = responses.get(0).getTranslatedText();
  responses.delete();
  return out;
}
)JS";

// The package worker's model configuration: its defaults, then its overrides.
constexpr const char* kModelConfig =
    "beam-size: 1\nnormalize: 1.0\nword-penalty: 0\ncpu-threads: 0\ngemm-precision: int8shiftAlphaAll\n"
    "skip-cost: true\nalignment: soft\nquiet: true\nquiet-translation: true\nmax-length-break: 128\n"
    "mini-batch-words: 1024\nworkspace: 128\nmax-length-factor: 2.0\n";

// Fills the script's typed array in place. The loop counts bytes, not elements: a Uint32Array of 4
// elements needs 16 bytes. getrandom may deliver fewer bytes than asked for, so each round
// continues behind what is already filled.
void fill_random(JSCValue* array, gpointer) {
  if (!jsc_value_is_typed_array(array)) return;
  gsize elements = 0;
  auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &elements));
  const gsize size = jsc_value_typed_array_get_size(array);  // in bytes
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::getrandom(data + done, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Owns exactly one GObject reference. Declaring the moves removes the copies, so a reference
// cannot be released twice by two holders.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  // Adopts the reference p already carries and takes no further one; pass only pointers the caller
  // owns, not borrowed ones.
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(GObjectRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    // Without this test a self-move would release the object and leave the holder empty.
    if (this != &other) {
      reset();
      ptr = std::exchange(other.ptr, nullptr);
    }
    return *this;
  }
  ~GObjectRef() { reset(); }
  void reset() {
    if (ptr) g_object_unref(ptr);
    ptr = nullptr;
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

// One JavaScriptCore context with the module instantiated in it.
class BergamotContext {
 public:
  // Builds the context in a fixed order and answers it only after the ready check; on any earlier
  // return the unique_ptr tears the half-built context down.
  static Result<std::unique_ptr<BergamotContext>> create() {
    std::unique_ptr<BergamotContext> self(new BergamotContext());
    self->context_ = GObjectRef<JSCContext>(jsc_context_new());
    auto* context = self->context_.get();
    if (!context) return fail("local_translation_engine_failed");

    const auto wasm = embedded_bergamot_wasm();
    // The module bytes are read-only data of the program; the buffer only ever reads them.
    GObjectRef<JSCValue> buffer(jsc_value_new_array_buffer(context, const_cast<std::uint8_t*>(wasm.data()),
                                                           wasm.size(), nullptr, nullptr));
    if (!buffer) return fail("local_translation_engine_failed");
    jsc_context_set_value(context, "__tavoletWasm", buffer.get());
    // Registered as returning nothing and taking one JSCValue, which must match fill_random; its
    // trailing gpointer is the user data, null here.
    GObjectRef<JSCValue> random(jsc_value_new_function(context, "__tavoletRandom", G_CALLBACK(fill_random),
                                                       nullptr, nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
    jsc_context_set_value(context, "__tavoletRandom", random.get());

    // The order matters. The bootstrap uses the two globals set above and defines Module, which
    // the glue picks up when it runs; the bindings come last and work on the Module the glue has
    // completed. The GEMM imports look up Module.asm only when called, because the instance whose
    // exports they forward to does not exist while the imports are being built.
    TRY(self->evaluate(kBootstrap, "tavolet-bootstrap.js"));
    const auto glue = embedded_bergamot_glue();
    // The glue is passed with its length, so the carried bytes need no terminating zero.
    TRY(self->evaluate(std::string_view(reinterpret_cast<const char*>(glue.data()), glue.size()),
                       "bergamot-translator-worker.js"));
    TRY(self->evaluate(kBindings, "tavolet-bindings.js"));
    auto ready = TRY(self->evaluate_value("__tavoletReady === true"));
    // Scripts that ran without an exception do not prove a usable module: the flag turns true only
    // when the glue calls onRuntimeInitialized.
    if (!jsc_value_to_boolean(ready.get())) return fail("local_translation_engine_failed");
    return self;
  }

  Result<GObjectRef<JSCValue>> evaluate_value(std::string_view code, const char* uri = "tavolet-call.js") {
    GObjectRef<JSCValue> value(jsc_context_evaluate_with_source_uri(
        context_.get(), code.data(), static_cast<gssize>(code.size()), uri, 1));
    // A thrown script error shows up as the context's pending exception, not as a null value, so
    // it is looked up after every evaluation. The pointer is borrowed and therefore not wrapped in
    // GObjectRef.
    if (auto* exception = jsc_context_get_exception(context_.get())) {
      const char* message = jsc_exception_get_message(exception);
      // The message belongs to the exception, so it is copied before clearing. Clearing is needed
      // too: a leftover exception would make the next evaluation on this context look failed.
      std::string detail = message ? message : "";
      jsc_context_clear_exception(context_.get());
      return fail("local_translation_engine_failed", detail);
    }
    return value;
  }
  core::Status evaluate(std::string_view code, const char* uri) {
    TRY(evaluate_value(code, uri));
    return core::ok();
  }

  // Copies bytes into memory the module allocated with the given alignment; answers its index.
  Result<int> copy_in(std::span<const std::uint8_t> bytes, int alignment) {
    // The allocation returns the new slot and leaves its byte view in __tavoletView. The first
    // call on a context answers 0, the second 1, and so on.
    auto index = TRY(evaluate_value("__tavoletAllocate(" + std::to_string(bytes.size()) + ", " +
                                    std::to_string(alignment) + ")"));
    const int slot = jsc_value_to_int32(index.get());
    // Fetched right after the allocation, since the next one replaces the global.
    GObjectRef<JSCValue> view(jsc_context_get_value(context_.get(), "__tavoletView"));
    if (!view || !jsc_value_is_typed_array(view.get())) return fail("local_translation_engine_failed");
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(view.get(), &length);
    // The view must span exactly the requested bytes; with a shorter one the memcpy below would
    // write past its end.
    if (!data || jsc_value_typed_array_get_size(view.get()) != bytes.size())
      return fail("local_translation_engine_failed");
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return slot;
  }

  Result<std::string> translate(std::string_view text) {
    // GBytes carries the length along: a string_view need not end in a zero byte, which the plain
    // C string constructor would require.
    GBytes* raw = g_bytes_new(text.data(), text.size());
    GObjectRef<JSCValue> input(jsc_value_new_string_from_bytes(context_.get(), raw));
    g_bytes_unref(raw);
    // Handing the text over as a global keeps it out of the script source, so quotes, backslashes
    // and line breaks need no escaping.
    jsc_context_set_value(context_.get(), "__tavoletInput", input.get());
    auto output = TRY(evaluate_value("__tavoletTranslate(__tavoletInput)"));
    if (!jsc_value_is_string(output.get())) return fail("local_translation_engine_failed");
    GBytes* utf8 = jsc_value_to_string_as_bytes(output.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(utf8, &size));
    // For empty bytes g_bytes_get_data answers null, which std::string must not be given; the
    // literal stands in, with size 0.
    std::string result(data ? data : "", size);
    g_bytes_unref(utf8);
    return result;
  }

  JSCContext* context() const { return context_.get(); }

 private:
  // Private so that create() is the only way to a context, and callers hold only ones that passed
  // the ready check.
  BergamotContext() = default;
  GObjectRef<JSCContext> context_;
};

// Serves one opened model until the first failed call. That call logs, drops the context and
// answers local_translation_response_invalid; later calls find no context and answer the same code
// at once, without a further log entry.
class BergamotTranslator final : public Translator {
 public:
  explicit BergamotTranslator(std::unique_ptr<BergamotContext> context) : context_(std::move(context)) {}
  Result<std::string> translate(std::string_view text) override {
    if (!context_) return fail("local_translation_response_invalid");
    auto out = context_->translate(text);
    if (!out) {
      // An engine that aborted is in no state to serve again.
      core::log::error(kLog)
          .kv("target", "local_translation")
          .kv("action", "engine_translate")
          .kv("status", "error")
          .kv("code", "local_translation_engine_failed");
      context_.reset();
      return fail("local_translation_response_invalid");
    }
    return out;
  }

 private:
  std::unique_ptr<BergamotContext> context_;
};

}  // namespace

std::span<const std::uint8_t> embedded_bergamot_wasm() {
  return {tavolet_bergamot_wasm_start,
          static_cast<std::size_t>(tavolet_bergamot_wasm_end - tavolet_bergamot_wasm_start)};
}
std::span<const std::uint8_t> embedded_bergamot_glue() {
  return {tavolet_bergamot_glue_start,
          static_cast<std::size_t>(tavolet_bergamot_glue_end - tavolet_bergamot_glue_start)};
}

// Goes one step past create(): making and deleting a service shows that the module's classes can
// be called. The context is released on return.
core::Status probe_bergamot_module() {
  auto context = TRY(BergamotContext::create());
  TRY(context->evaluate("new Module.BlockingService({ cacheSize: 0 }).delete();", "tavolet-probe.js"));
  return core::ok();
}

// Works in two stages, creating the context and then loading the files into it. Either failure is
// logged and reported as local_translation_model_load_failed; only the first stage logs the
// underlying code. On failure the context goes out of scope with everything already copied into
// it.
Result<std::unique_ptr<Translator>> BergamotEngine::open_translator(const TranslatorFiles& files) {
  auto created = BergamotContext::create();
  if (!created) {
    core::log::error(kLog)
        .kv("target", "local_translation")
        .kv("action", "engine_load")
        .kv("status", "error")
        .kv("code", created.error().code());
    return fail("local_translation_model_load_failed");
  }
  auto context = std::move(*created);
  // The model first (slot 0, 256-byte aligned as marian's binary model wants), then the shortlist, then
  // each distinct vocabulary.
  auto opened = [&]() -> core::Status {
    // Inside the lambda TRY leaves only the lambda, so every loading error meets the single log
    // entry below.
    TRY(context->copy_in(files.model, 256));
    // -1 tells __tavoletOpen that there is no shortlist. With a shortlist and two vocabularies the
    // slots are 0, 1 and [2,3]; without one, the call gets -1 and [1,2].
    int shortlist = -1;
    if (files.shortlist) shortlist = TRY(context->copy_in(*files.shortlist, 64));
    std::string vocabularies = "[";
    for (std::size_t i = 0; i < files.vocabularies.size(); ++i) {
      const int slot = TRY(context->copy_in(files.vocabularies[i], 64));
      vocabularies += (i ? "," : "") + std::to_string(slot);
    }
    vocabularies += "]";
    // The configuration spans several lines, which a quoted script string could not hold
    // unescaped, so it travels as a global as well.
    GObjectRef<JSCValue> config(jsc_value_new_string(context->context(), kModelConfig));
    jsc_context_set_value(context->context(), "__tavoletConfig", config.get());
    TRY(context->evaluate(
        "__tavoletOpen(__tavoletConfig, " + std::to_string(shortlist) + ", " + vocabularies + ")",
        "tavolet-open.js"));
    return core::ok();
  }();
  if (!opened) {
    core::log::error(kLog)
        .kv("target", "local_translation")
        .kv("action", "engine_load")
        .kv("status", "error")
        .kv("code", "local_translation_model_load_failed");
    return fail("local_translation_model_load_failed");
  }
  return std::unique_ptr<Translator>(new BergamotTranslator(std::move(context)));
}

}  // namespace tavolet::translation

/*
 * Builds the OCR engine from two model images and a dictionary. Each model becomes an inference
 * session on the CPU. Input and output names, the recognition input size and the class count are
 * read from the sessions, and the dictionary is split into one key per line. Failures come back as
 * pipeline errors, and a half-built engine is discarded. A key count that does not fit the model
 * is only logged.
 */
#include "ocr/paddle/lib.h"

#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>

#include "ocr/paddle/log.h"

namespace tavolet::ocr {
namespace {

constexpr std::string_view kLogTarget = "paddle_ocr";

// Offset where the text stops being well-formed UTF-8 (the start of the first bad sequence), or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. The special cases below narrow them to shut out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached for stray continuation bytes, for C0 and C1, which could only start overlong
      // forms, and for F5 and above.
      return i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      // A sequence cut short by the end of the text is reported at its first byte, like any other
      // bad sequence.
      if (i + k >= n) return i;
      const unsigned char b = s[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return std::nullopt;
}

using NameGetter = ort::OrtStatus* (ort::Api::*)(const ort::OrtSession*, std::size_t, ort::OrtAllocator*,
                                                 char**) const;

// Reads the name at index 0, with the getter choosing between input and output. The session must
// have such an entry, which require_io establishes first.
PipelineResult<std::string> first_name(const ort::Api& api, const ort::OrtSession* session,
                                       NameGetter getter) {
  std::string error;
  ort::OrtAllocator* allocator = nullptr;
  if (!api.call_ok(api.default_allocator(&allocator), error))
    return std::unexpected(OcrPipelineError::runtime(error));
  char* raw = nullptr;
  if (!api.call_ok((api.*getter)(session, 0, allocator, &raw), error))
    return std::unexpected(OcrPipelineError::runtime(error));
  // Copied into a string of our own before the runtime's buffer is freed. A null name becomes an
  // empty one, and a failure to free does not fail the call.
  std::string name = raw ? raw : "";
  if (raw) api.take_error(api.allocator_free(allocator, raw));
  return name;
}

using TypeGetter = ort::OrtStatus* (ort::Api::*)(const ort::OrtSession*, std::size_t,
                                                 ort::OrtTypeInfo**) const;

// Dimensions of a session's first input or output; none when it is not a tensor.
PipelineResult<std::optional<std::vector<std::int64_t>>> first_dims(const ort::Api& api,
                                                                    const ort::OrtSession* session,
                                                                    TypeGetter getter) {
  std::string error;
  ort::OrtTypeInfo* raw = nullptr;
  if (!api.call_ok((api.*getter)(session, 0, &raw), error))
    return std::unexpected(OcrPipelineError::runtime(error));
  // Given an owner at once, so that the early returns below do not leak it.
  ort::TypeInfo info(raw, {&api});
  auto shape = ort::shape_of_type(api, info.get());
  if (!shape) return std::unexpected(OcrPipelineError::runtime(shape.error()));
  // Not being a tensor counts as success without a value, so callers can tell it from a failed
  // query.
  if (!shape->is_tensor) return std::optional<std::vector<std::int64_t>>{};
  return std::optional<std::vector<std::int64_t>>(shape->dims);
}

PipelineResult<void> require_io(const ort::Api& api, const ort::OrtSession* session, std::string_view which) {
  std::string error;
  std::size_t inputs = 0, outputs = 0;
  if (!api.call_ok(api.input_count(session, &inputs), error) ||
      !api.call_ok(api.output_count(session, &outputs), error))
    return std::unexpected(OcrPipelineError::runtime(error));
  if (inputs == 0 || outputs == 0)
    return std::unexpected(
        OcrPipelineError::text(fmt::format("{} model needs an input and an output", which)));
  return {};
}

// Sessions get a single intra-op thread. The options are needed only while the session is being
// created and are released on return.
PipelineResult<ort::Session> create_session(const OcrRuntime& runtime, std::span<const std::uint8_t> model) {
  auto options = build_ocr_session_options(*runtime.api, OcrDevice::CPU, 1);
  if (!options) return std::unexpected(options.error());
  std::string error;
  ort::OrtSession* raw = nullptr;
  if (!runtime.api->call_ok(runtime.api->create_session_from_array(runtime.env, model.data(), model.size(),
                                                                   options->get(), &raw),
                            error))
    return std::unexpected(OcrPipelineError::runtime(error));
  return ort::Session(raw, {runtime.api});
}

}  // namespace

std::string_view device_name(OcrDevice device) {
  switch (device) {
    case OcrDevice::CPU:
      return "CPU";
    case OcrDevice::DirectML:
      return "DirectML";
    case OcrDevice::CUDA:
      return "CUDA";
    case OcrDevice::OpenVINO:
      return "OpenVINO";
    case OcrDevice::NNAPI:
      return "NNAPI";
    case OcrDevice::CoreML:
      return "CoreML";
    case OcrDevice::CANN:
      return "CANN";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  return "CPU";
}

// Ownership of the options passes in and back out. Devices other than the CPU add a log line but
// change nothing in the options.
ort::SessionOptions append_execution_provider(ort::SessionOptions options, OcrDevice device) {
  if (device == OcrDevice::CPU) return options;
  pipeline_log(PipelineLogLevel::info, kLogTarget,
               fmt::format("[ep] configuring {} execution provider", device_name(device)));
  // The Linux runtime we carry has the CPU provider only: registration of any other one is refused, and a
  // refused provider leaves the options as they were.
  return options;
}

PipelineResult<ort::SessionOptions> build_ocr_session_options(const ort::Api& api, OcrDevice device,
                                                              int intra_op_threads) {
  std::string error;
  ort::OrtSessionOptions* raw = nullptr;
  if (!api.call_ok(api.create_session_options(&raw), error))
    return std::unexpected(OcrPipelineError::runtime(error));
  ort::SessionOptions options = append_execution_provider(ort::SessionOptions(raw, {&api}), device);
  // Captures error by reference and so picks up the message of whichever call has just failed. It
  // must be used only after a failing call_ok.
  auto refused = [&] { return std::unexpected(OcrPipelineError::text(error)); };
  if (!api.call_ok(api.set_intra_op_threads(options.get(), intra_op_threads), error)) return refused();
  if (!api.call_ok(api.set_inter_op_threads(options.get(), 1), error)) return refused();
  if (!api.call_ok(api.set_execution_mode(options.get(), ort::kExecutionSequential), error)) return refused();
  // Idle workers that spin burn CPU between requests.
  if (!api.call_ok(api.add_config_entry(options.get(), "session.intra_op.allow_spinning", "0"), error))
    return refused();
  if (!api.call_ok(api.add_config_entry(options.get(), "session.inter_op.allow_spinning", "0"), error))
    return refused();
  return options;
}

// The position of a line decides its class, since key n belongs to class n + 1, so empty lines are
// kept as empty keys. "a\r\nb\n" gives "a" and "b", because a final newline adds no further key.
// The text is checked as UTF-8 first, and the error carries the offset of the first bad sequence.
PipelineResult<std::vector<std::string>> split_dictionary(std::string_view text) {
  if (auto bad = first_invalid_utf8(text)) return std::unexpected(OcrPipelineError::invalid_utf8(*bad));
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      keys.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return directly before a newline is removed. A last line without a newline
    // is taken as it stands, above.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    keys.emplace_back(line);
    start = end + 1;
  }
  return keys;
}

// Reads dimensions 2 and 3 as height and width. A height below 1 is raised to 1, while a width of
// 0 or less, such as the -1 of a variable dimension, leaves the default of RecGeometry in place. A
// missing shape gives 48 x 320.
RecGeometry rec_geometry_from_dims(const std::optional<std::vector<std::int64_t>>& dims) {
  const std::vector<std::int64_t> fallback{1, 3, 48, 320};
  const std::vector<std::int64_t>& d = dims ? *dims : fallback;
  RecGeometry geometry;
  if (d.size() >= 3) geometry.height = std::uint32_t(std::clamp<std::int64_t>(d[2], 1, UINT32_MAX));
  if (d.size() >= 4 && d[3] > 0) geometry.width = std::uint32_t(std::min<std::int64_t>(d[3], UINT32_MAX));
  return geometry;
}

// The processor count is ignored. create_ocr_engine puts exactly one session into the pool, so a
// larger answer here would also need more sessions created there.
std::uint32_t rec_pool_size(std::uint32_t) {
  return 1;
}

// Falls back to 2 when the system cannot tell. The count currently affects only the log, as
// rec_pool_size ignores it.
std::uint32_t available_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::uint32_t(n) : 2;
}

// The steps depend on their order: both sessions must exist and have an input and an output before
// names and shapes at index 0 are read. The runtime's api must outlive the engine, which keeps a
// pointer to it.
PipelineResult<std::unique_ptr<OcrEngine>> create_ocr_engine(const OcrRuntime& runtime,
                                                             std::span<const std::uint8_t> det_model,
                                                             std::span<const std::uint8_t> rec_model,
                                                             std::string_view dictionary_text) {
  const ort::Api& api = *runtime.api;
  auto engine = std::make_unique<OcrEngine>();
  engine->api = &api;
  engine->device = OcrDevice::CPU;
  pipeline_log(PipelineLogLevel::info, kLogTarget,
               fmt::format("[ocr] creating engine with device: {}", device_name(engine->device)));

  auto det = create_session(runtime, det_model);
  if (!det) return std::unexpected(det.error());
  auto rec = create_session(runtime, rec_model);
  if (!rec) return std::unexpected(rec.error());
  if (auto io = require_io(api, det->get(), "detection"); !io) return std::unexpected(io.error());
  if (auto io = require_io(api, rec->get(), "recognition"); !io) return std::unexpected(io.error());

  auto det_in = first_name(api, det->get(), &ort::Api::input_name);
  auto det_out = first_name(api, det->get(), &ort::Api::output_name);
  auto rec_in = first_name(api, rec->get(), &ort::Api::input_name);
  auto rec_out = first_name(api, rec->get(), &ort::Api::output_name);
  // All four results are checked before any is dereferenced, and the first failure in this order
  // is the one reported.
  for (auto* name : {&det_in, &det_out, &rec_in, &rec_out})
    if (!*name) return std::unexpected(name->error());
  engine->det_input_name = *det_in;
  engine->det_output_name = *det_out;
  engine->rec_input_name = *rec_in;
  engine->rec_output_name = *rec_out;

  auto rec_input = first_dims(api, rec->get(), &ort::Api::input_type_info);
  if (!rec_input) return std::unexpected(rec_input.error());
  const RecGeometry geometry = rec_geometry_from_dims(*rec_input);
  engine->rec_input_height = geometry.height;
  engine->rec_input_width = geometry.width;

  auto keys = split_dictionary(dictionary_text);
  if (!keys) return std::unexpected(keys.error());
  engine->keys = std::move(*keys);

  auto rec_output = first_dims(api, rec->get(), &ort::Api::output_type_info);
  if (!rec_output) return std::unexpected(rec_output.error());
  // The last output dimension is taken as the number of classes. A missing or empty shape counts
  // as 0, and a variable dimension can be negative, so the log line below guards its subtraction.
  std::int64_t classes = (*rec_output && !(*rec_output)->empty()) ? (*rec_output)->back() : 0;
  const std::size_t key_count = engine->keys.size();
  pipeline_log(PipelineLogLevel::info, kLogTarget,
               fmt::format("[ocr] keys: {} lines, model output classes: {} (blank + {} chars)", key_count,
                           classes, classes > 0 ? classes - 1 : 0));
  // Class 0 is the blank, so 100 keys fit a model with 101 classes. A mismatch does not stop the
  // engine, because ctc_greedy_decode drops classes that have no key.
  if (std::int64_t(key_count) + 1 != classes)
    pipeline_log(PipelineLogLevel::warning, kLogTarget,
                 fmt::format("[ocr] WARNING: keys({}) + 1(blank) = {} != model_classes({})", key_count,
                             key_count + 1, classes));

  const std::uint32_t cores = available_processors();
  const std::uint32_t pool_size = rec_pool_size(cores);
  pipeline_log(PipelineLogLevel::info, kLogTarget,
               fmt::format("[ocr] creating rec session pool of size {} (cores={})", pool_size, cores));
  // The sessions move into the engine only now, since the queries above still read through det and
  // rec.
  engine->rec_pool.queue.push_back(std::move(*rec));
  engine->det_session = std::move(*det);
  return engine;
}

}  // namespace tavolet::ocr

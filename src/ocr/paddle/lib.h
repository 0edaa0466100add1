// The engine of the detection and recognition pipeline: both inference sessions, the dictionary and the
// tensor facts the two stages need. Sessions come from model bytes in memory, on the CPU, one thread each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/paddle/ort_api.h"
#include "ocr/paddle/pipeline_error.h"

namespace tavolet::ocr {

template <class T>
using PipelineResult = std::expected<T, OcrPipelineError>;

enum class OcrDevice { CPU, DirectML, CUDA, OpenVINO, NNAPI, CoreML, CANN };
std::string_view device_name(OcrDevice device);

// The recognition sessions, handed out one at a time.
struct RecSessionPool {
  std::mutex mutex;
  std::condition_variable returned;
  std::deque<ort::Session> queue;
};

struct OcrEngine {
  const ort::Api* api = nullptr;
  std::string det_input_name;
  std::string det_output_name;
  std::string rec_input_name;
  std::string rec_output_name;
  std::vector<std::string> keys;
  std::optional<std::uint32_t> rec_input_width;
  std::uint32_t rec_input_height = 48;
  OcrDevice device = OcrDevice::CPU;

  // One detection at a time.
  std::timed_mutex det_lock;
  ort::Session det_session;
  RecSessionPool rec_pool;
};

// The runtime an engine is built on: its API table and environment, loaded once by the caller.
struct OcrRuntime {
  const ort::Api* api = nullptr;
  ort::OrtEnv* env = nullptr;
};

PipelineResult<std::unique_ptr<OcrEngine>> create_ocr_engine(const OcrRuntime& runtime,
                                                             std::span<const std::uint8_t> det_model,
                                                             std::span<const std::uint8_t> rec_model,
                                                             std::string_view dictionary_text);

PipelineResult<ort::SessionOptions> build_ocr_session_options(const ort::Api& api, OcrDevice device,
                                                              int intra_op_threads);
ort::SessionOptions append_execution_provider(ort::SessionOptions options, OcrDevice device);

// The dictionary lines: "\n" or "\r\n" ends a line, a last line without one is kept, no empty line after a
// final "\n". Fails with the offset of the first byte that is not valid UTF-8.
PipelineResult<std::vector<std::string>> split_dictionary(std::string_view text);

// Recognition input geometry from the model's first input dimensions (none when it is not a tensor).
struct RecGeometry {
  std::uint32_t height = 48;
  std::optional<std::uint32_t> width;
};
RecGeometry rec_geometry_from_dims(const std::optional<std::vector<std::int64_t>>& dims);

// The pool's log line figures: its size (always 1) and the processors reported (2 when unknown).
std::uint32_t rec_pool_size(std::uint32_t processors);
std::uint32_t available_processors();

}  // namespace tavolet::ocr

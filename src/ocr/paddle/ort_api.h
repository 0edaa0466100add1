// The part of the ONNX Runtime C API that the pipeline uses, declared by us: the library ships no header.
// Functions are taken from the OrtApi table by their slot number; the slots and enum values below were
// checked against the 1.24.2 library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <expected>

namespace tavolet::ocr::ort {

// Failures of the runtime carry its own error text.
template <class T>
using Expected = std::expected<T, std::string>;

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

enum class LoggingLevel : int { verbose = 0, info = 1, warning = 2, error = 3, fatal = 4 };
using LoggingFunction = void (*)(void* param, LoggingLevel severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

inline constexpr int kExecutionSequential = 0;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;

// The loaded library's API table (version 24 of the C API).
class Api {
 public:
  explicit Api(const void* const* table) : table_(table) {}

  // Error text of a failed call; releases the status. A null status is success and answers "".
  std::string take_error(OrtStatus* status) const;
  bool call_ok(OrtStatus* status, std::string& error) const {
    if (!status) return true;
    error = take_error(status);
    return false;
  }

  OrtStatus* create_env_with_logger(LoggingFunction fn, void* param, LoggingLevel level, const char* id,
                                    OrtEnv** out) const;
  OrtStatus* create_session_from_array(const OrtEnv* env, const void* data, std::size_t size,
                                       const OrtSessionOptions* options, OrtSession** out) const;
  OrtStatus* run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                 const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                 std::size_t output_count, OrtValue** outputs) const;
  OrtStatus* create_session_options(OrtSessionOptions** out) const;
  OrtStatus* set_execution_mode(OrtSessionOptions* options, int mode) const;
  OrtStatus* set_intra_op_threads(OrtSessionOptions* options, int threads) const;
  OrtStatus* set_inter_op_threads(OrtSessionOptions* options, int threads) const;
  OrtStatus* add_config_entry(OrtSessionOptions* options, const char* key, const char* value) const;
  OrtStatus* input_count(const OrtSession* session, std::size_t* out) const;
  OrtStatus* output_count(const OrtSession* session, std::size_t* out) const;
  OrtStatus* input_type_info(const OrtSession* session, std::size_t index, OrtTypeInfo** out) const;
  OrtStatus* output_type_info(const OrtSession* session, std::size_t index, OrtTypeInfo** out) const;
  OrtStatus* input_name(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                        char** out) const;
  OrtStatus* output_name(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                         char** out) const;
  OrtStatus* create_run_options(OrtRunOptions** out) const;
  OrtStatus* run_options_set_terminate(OrtRunOptions* options) const;
  OrtStatus* run_options_unset_terminate(OrtRunOptions* options) const;
  OrtStatus* create_tensor(const OrtMemoryInfo* info, void* data, std::size_t bytes,
                           const std::int64_t* shape, std::size_t shape_len, int element_type,
                           OrtValue** out) const;
  OrtStatus* is_tensor(const OrtValue* value, int* out) const;
  OrtStatus* tensor_data(OrtValue* value, void** out) const;
  OrtStatus* cast_to_tensor_info(const OrtTypeInfo* info, const OrtTensorTypeAndShapeInfo** out) const;
  OrtStatus* element_type(const OrtTensorTypeAndShapeInfo* info, int* out) const;
  OrtStatus* dimensions_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) const;
  OrtStatus* dimensions(const OrtTensorTypeAndShapeInfo* info, std::int64_t* out, std::size_t count) const;
  OrtStatus* element_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) const;
  OrtStatus* tensor_type_and_shape(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) const;
  OrtStatus* create_cpu_memory_info(int allocator_type, int mem_type, OrtMemoryInfo** out) const;
  OrtStatus* allocator_free(OrtAllocator* allocator, void* p) const;
  OrtStatus* default_allocator(OrtAllocator** out) const;
  void release_env(OrtEnv* p) const;
  void release_memory_info(OrtMemoryInfo* p) const;
  void release_session(OrtSession* p) const;
  void release_value(OrtValue* p) const;
  void release_run_options(OrtRunOptions* p) const;
  void release_type_info(OrtTypeInfo* p) const;
  void release_tensor_info(OrtTensorTypeAndShapeInfo* p) const;
  void release_session_options(OrtSessionOptions* p) const;

 private:
  template <class F>
  F slot(std::size_t index) const {
    return reinterpret_cast<F>(const_cast<void*>(table_[index]));
  }
  const void* const* table_;
};

// The API table of a library loaded by absolute path with dlopen; never unloaded. Fails when the library
// cannot be loaded or exports no usable OrtGetApiBase.
struct LoadedLibrary {
  void* handle = nullptr;
  const Api* api = nullptr;
  std::string version;
};
Expected<LoadedLibrary> load_library(const std::string& absolute_path);

// Owning handles of ONNX Runtime objects; each releases through the API it came from.
template <class T>
struct Releaser {
  const Api* api = nullptr;
  void operator()(T* p) const;
};
template <class T>
using Handle = std::unique_ptr<T, Releaser<T>>;

using Env = Handle<OrtEnv>;
using Session = Handle<OrtSession>;
using SessionOptions = Handle<OrtSessionOptions>;
using Value = Handle<OrtValue>;
using TypeInfo = Handle<OrtTypeInfo>;
using MemoryInfo = Handle<OrtMemoryInfo>;

// The run options of one request: created once, terminated from any thread, reset before every run.
class RunOptions {
 public:
  static Expected<std::shared_ptr<RunOptions>> create(const Api& api);
  ~RunOptions();
  RunOptions(const RunOptions&) = delete;
  RunOptions& operator=(const RunOptions&) = delete;

  // Asks a running inference with these options to stop; answers ONNX Runtime's error text on failure.
  Expected<void> terminate() const;
  // The terminate flag is sticky: every run clears it first.
  Expected<void> reset() const;
  OrtRunOptions* get() const { return options_; }
  const Api& api() const { return *api_; }

 private:
  RunOptions(const Api* api, OrtRunOptions* options) : api_(api), options_(options) {}
  const Api* api_;
  OrtRunOptions* options_;
};

// Shape of a tensor type; empty and not a tensor when the type is something else.
struct TensorShape {
  bool is_tensor = false;
  int element_type = 0;
  std::vector<std::int64_t> dims;
};
Expected<TensorShape> shape_of_type(const Api& api, const OrtTypeInfo* info);

// Runs one input through a session and copies the named output's float values and dimensions. The
// terminate flag is cleared first; a cancellation that came before that clearing is seen in `cancelled`.
struct FloatOutput {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
};
Expected<FloatOutput> run_single(const Api& api, OrtSession* session, const RunOptions& options,
                                 const std::string& input_name, const std::string& output_name,
                                 std::vector<float>& input, const std::vector<std::int64_t>& shape,
                                 const std::atomic<bool>* cancelled = nullptr);

}  // namespace tavolet::ocr::ort

/*
 * Calls the ONNX Runtime C library through a raw table of function pointers and puts owning C++
 * types on top. load_library opens the shared object, asks it for the table of one API version and
 * wraps that in an Api, whose methods cast a numbered slot to the matching signature. A failed
 * call answers an OrtStatus, which call_ok turns into text and releases. run_single is the path of
 * one inference: wrap the input, clear the terminate flag, look for a cancellation, run, check the
 * output's type and copy it out.
 */
#include "ocr/paddle/ort_api.h"

#include <dlfcn.h>

#include <cstring>

namespace tavolet::ocr::ort {
namespace {

// Slot numbers in the OrtApi table.
enum Slot : std::size_t {
  // Each number is a zero-based position in the table, so kRun = 9 reads the tenth pointer. The
  // compiler can't check a slot against the signature it is cast to: a wrong number calls another
  // function with the wrong arguments. The enum is unscoped so that its values convert to the
  // std::size_t index that slot() takes.
  kGetErrorMessage = 2,
  kCreateEnvWithCustomLogger = 4,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33,
  kSessionGetOutputTypeInfo = 34,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateRunOptions = 39,
  kRunOptionsSetTerminate = 46,
  kRunOptionsUnsetTerminate = 47,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseRunOptions = 97,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// Passed to the library's get_api, which answers null when the library is too old to offer this
// version; load_library then fails.
constexpr std::uint32_t kApiVersion = 24;

// Mirrors the C struct behind OrtGetApiBase, so the order of the two pointers is part of the
// binary layout and must stay.
struct OrtApiBase {
  const void* const* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

}  // namespace

// Takes ownership of the status: the caller must not use or release it afterwards.
std::string Api::take_error(OrtStatus* status) const {
  if (!status) return {};
  const char* message = slot<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
  // The message belongs to the status, so it is copied before the release below.
  std::string text = message ? message : "";
  slot<void (*)(OrtStatus*)>(kReleaseStatus)(status);
  return text;
}

// The environment calls fn with param for its log lines, so whatever param points to must live as
// long as the environment.
OrtStatus* Api::create_env_with_logger(LoggingFunction fn, void* param, LoggingLevel level, const char* id,
                                       OrtEnv** out) const {
  return slot<OrtStatus* (*)(LoggingFunction, void*, LoggingLevel, const char*, OrtEnv**)>(
      kCreateEnvWithCustomLogger)(fn, param, level, id, out);
}
OrtStatus* Api::create_session_from_array(const OrtEnv* env, const void* data, std::size_t size,
                                          const OrtSessionOptions* options, OrtSession** out) const {
  return slot<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                             OrtSession**)>(kCreateSessionFromArray)(env, data, size, options, out);
}
// Names and values are parallel arrays: input_names[i] belongs to inputs[i], and output_names[i]
// to outputs[i]. An output entry that is null on entry is allocated by the runtime and then
// belongs to the caller.
OrtStatus* Api::run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                    std::size_t output_count, OrtValue** outputs) const {
  return slot<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                             std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun)(
      session, options, input_names, inputs, input_count, output_names, output_count, outputs);
}
OrtStatus* Api::create_session_options(OrtSessionOptions** out) const {
  return slot<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(out);
}
OrtStatus* Api::set_execution_mode(OrtSessionOptions* options, int mode) const {
  return slot<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetSessionExecutionMode)(options, mode);
}
OrtStatus* Api::set_intra_op_threads(OrtSessionOptions* options, int threads) const {
  return slot<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options, threads);
}
OrtStatus* Api::set_inter_op_threads(OrtSessionOptions* options, int threads) const {
  return slot<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options, threads);
}
OrtStatus* Api::add_config_entry(OrtSessionOptions* options, const char* key, const char* value) const {
  return slot<OrtStatus* (*)(OrtSessionOptions*, const char*, const char*)>(kAddSessionConfigEntry)(
      options, key, value);
}
OrtStatus* Api::input_count(const OrtSession* session, std::size_t* out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t*)>(kSessionGetInputCount)(session, out);
}
OrtStatus* Api::output_count(const OrtSession* session, std::size_t* out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t*)>(kSessionGetOutputCount)(session, out);
}
// The index must be below input_count. The type info answered belongs to the caller, who can hold
// it in a TypeInfo handle; the same goes for output_type_info.
OrtStatus* Api::input_type_info(const OrtSession* session, std::size_t index, OrtTypeInfo** out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(kSessionGetInputTypeInfo)(
      session, index, out);
}
OrtStatus* Api::output_type_info(const OrtSession* session, std::size_t index, OrtTypeInfo** out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(kSessionGetOutputTypeInfo)(
      session, index, out);
}
// The name is allocated with the given allocator and must go back through allocator_free with that
// same allocator, not through free or delete. output_name works alike.
OrtStatus* Api::input_name(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                           char** out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(kSessionGetInputName)(
      session, index, allocator, out);
}
OrtStatus* Api::output_name(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                            char** out) const {
  return slot<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(kSessionGetOutputName)(
      session, index, allocator, out);
}
OrtStatus* Api::create_run_options(OrtRunOptions** out) const {
  return slot<OrtStatus* (*)(OrtRunOptions**)>(kCreateRunOptions)(out);
}
// Sets a flag that a run using these options looks at; the stopped run then answers an error
// status. The flag stays set until run_options_unset_terminate.
OrtStatus* Api::run_options_set_terminate(OrtRunOptions* options) const {
  return slot<OrtStatus* (*)(OrtRunOptions*)>(kRunOptionsSetTerminate)(options);
}
OrtStatus* Api::run_options_unset_terminate(OrtRunOptions* options) const {
  return slot<OrtStatus* (*)(OrtRunOptions*)>(kRunOptionsUnsetTerminate)(options);
}
// The tensor is a view of data, not a copy: the buffer must stay alive and in place until the
// value is released. bytes counts bytes, while shape counts elements.
OrtStatus* Api::create_tensor(const OrtMemoryInfo* info, void* data, std::size_t bytes,
                              const std::int64_t* shape, std::size_t shape_len, int element_type,
                              OrtValue** out) const {
  return slot<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int,
                             OrtValue**)>(kCreateTensorWithDataAsOrtValue)(info, data, bytes, shape,
                                                                           shape_len, element_type, out);
}
OrtStatus* Api::is_tensor(const OrtValue* value, int* out) const {
  return slot<OrtStatus* (*)(const OrtValue*, int*)>(kIsTensor)(value, out);
}
// The pointer leads into the value's own buffer and is dead once the value is released.
OrtStatus* Api::tensor_data(OrtValue* value, void** out) const {
  return slot<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(value, out);
}
// The result is a view into info: it must not be released and ends with info. A type that isn't a
// tensor succeeds with a null result.
OrtStatus* Api::cast_to_tensor_info(const OrtTypeInfo* info, const OrtTensorTypeAndShapeInfo** out) const {
  return slot<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(
      kCastTypeInfoToTensorInfo)(info, out);
}
OrtStatus* Api::element_type(const OrtTensorTypeAndShapeInfo* info, int* out) const {
  return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info, out);
}
OrtStatus* Api::dimensions_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) const {
  return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetDimensionsCount)(info, out);
}
// out must have room for count entries, so ask dimensions_count first.
OrtStatus* Api::dimensions(const OrtTensorTypeAndShapeInfo* info, std::int64_t* out,
                           std::size_t count) const {
  return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(kGetDimensions)(
      info, out, count);
}
// The product of the dimensions: a shape of 1 x 40 x 97 gives 3880.
OrtStatus* Api::element_count(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) const {
  return slot<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetTensorShapeElementCount)(
      info, out);
}
// Unlike the result of cast_to_tensor_info, this one belongs to the caller and needs
// release_tensor_info.
OrtStatus* Api::tensor_type_and_shape(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) const {
  return slot<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(kGetTensorTypeAndShape)(value,
                                                                                                    out);
}
OrtStatus* Api::create_cpu_memory_info(int allocator_type, int mem_type, OrtMemoryInfo** out) const {
  return slot<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(allocator_type, mem_type, out);
}
OrtStatus* Api::allocator_free(OrtAllocator* allocator, void* p) const {
  return slot<OrtStatus* (*)(OrtAllocator*, void*)>(kAllocatorFree)(allocator, p);
}
// The default allocator is shared and owned by the runtime, which is why Api has no release for
// it.
OrtStatus* Api::default_allocator(OrtAllocator** out) const {
  return slot<OrtStatus* (*)(OrtAllocator**)>(kGetAllocatorWithDefaultOptions)(out);
}
// The release slots return nothing, so unlike the calls above they have no status to pass to
// call_ok.
void Api::release_env(OrtEnv* p) const {
  slot<void (*)(OrtEnv*)>(kReleaseEnv)(p);
}
void Api::release_memory_info(OrtMemoryInfo* p) const {
  slot<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(p);
}
void Api::release_session(OrtSession* p) const {
  slot<void (*)(OrtSession*)>(kReleaseSession)(p);
}
void Api::release_value(OrtValue* p) const {
  slot<void (*)(OrtValue*)>(kReleaseValue)(p);
}
void Api::release_run_options(OrtRunOptions* p) const {
  slot<void (*)(OrtRunOptions*)>(kReleaseRunOptions)(p);
}
void Api::release_type_info(OrtTypeInfo* p) const {
  slot<void (*)(OrtTypeInfo*)>(kReleaseTypeInfo)(p);
}
void Api::release_tensor_info(OrtTensorTypeAndShapeInfo* p) const {
  slot<void (*)(OrtTensorTypeAndShapeInfo*)>(kReleaseTensorTypeAndShapeInfo)(p);
}
void Api::release_session_options(OrtSessionOptions* p) const {
  slot<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(p);
}

// Every handle type needs its own specialisation, because each object has its own release slot.
// unique_ptr skips its deleter for a null pointer, so an empty handle whose api is null can be
// destroyed.
template <>
void Releaser<OrtEnv>::operator()(OrtEnv* p) const {
  api->release_env(p);
}
template <>
void Releaser<OrtSession>::operator()(OrtSession* p) const {
  api->release_session(p);
}
template <>
void Releaser<OrtSessionOptions>::operator()(OrtSessionOptions* p) const {
  api->release_session_options(p);
}
template <>
void Releaser<OrtValue>::operator()(OrtValue* p) const {
  api->release_value(p);
}
template <>
void Releaser<OrtTypeInfo>::operator()(OrtTypeInfo* p) const {
  api->release_type_info(p);
}
template <>
void Releaser<OrtMemoryInfo>::operator()(OrtMemoryInfo* p) const {
  api->release_memory_info(p);
}
template <>
void Releaser<OrtTensorTypeAndShapeInfo>::operator()(OrtTensorTypeAndShapeInfo* p) const {
  api->release_tensor_info(p);
}

Expected<LoadedLibrary> load_library(const std::string& absolute_path) {
  // RTLD_LOCAL keeps its symbols out of the global namespace; the path is absolute, so no search happens.
  void* handle = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and kept; it may be null, which
    // std::string can't take.
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : "dlopen failed"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  // A missing symbol, a null base and an unsupported version all end as a null table, handled in
  // one place below.
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  const void* const* table = base && base->get_api ? base->get_api(kApiVersion) : nullptr;
  if (!table) {
    dlclose(handle);
    return std::unexpected(std::string("the library offers no ONNX Runtime API table"));
  }
  // One table per process lives as long as the library, which is never unloaded.
  static Api* api_storage = nullptr;
  // Later loads are handed the Api built by the first successful one, so pointers to it kept in
  // handles and run options stay valid.
  if (!api_storage) api_storage = new Api(table);
  LoadedLibrary loaded;
  loaded.handle = handle;
  loaded.api = api_storage;
  loaded.version = base->get_version_string ? base->get_version_string() : "";
  return loaded;
}

// Shared ownership lets a cancelling thread keep the options alive while the request that runs
// with them ends.
Expected<std::shared_ptr<RunOptions>> RunOptions::create(const Api& api) {
  OrtRunOptions* options = nullptr;
  std::string error;
  if (!api.call_ok(api.create_run_options(&options), error)) return std::unexpected(error);
  // The constructor is private, so std::make_shared can't reach it.
  return std::shared_ptr<RunOptions>(new RunOptions(&api, options));
}

RunOptions::~RunOptions() {
  if (options_) api_->release_run_options(options_);
}

// Const because only the runtime's object changes, not the two pointers held here.
Expected<void> RunOptions::terminate() const {
  std::string error;
  if (!api_->call_ok(api_->run_options_set_terminate(options_), error)) return std::unexpected(error);
  return {};
}

Expected<void> RunOptions::reset() const {
  std::string error;
  if (!api_->call_ok(api_->run_options_unset_terminate(options_), error)) return std::unexpected(error);
  return {};
}

// Reads the type a model declares, before any run, so a dimension left open by the model shows up
// as a negative number.
Expected<TensorShape> shape_of_type(const Api& api, const OrtTypeInfo* info) {
  TensorShape shape;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  std::string error;
  if (!api.call_ok(api.cast_to_tensor_info(info, &tensor), error)) return std::unexpected(error);
  if (!tensor) return shape;  // a sequence or map: not a tensor
  shape.is_tensor = true;
  std::size_t count = 0;
  if (!api.call_ok(api.element_type(tensor, &shape.element_type), error)) return std::unexpected(error);
  if (!api.call_ok(api.dimensions_count(tensor, &count), error)) return std::unexpected(error);
  // The vector is sized before the runtime writes into it; a scalar has no dimensions and skips
  // the call.
  shape.dims.resize(count);
  if (count > 0 && !api.call_ok(api.dimensions(tensor, shape.dims.data(), count), error))
    return std::unexpected(error);
  return shape;
}

// input is borrowed for the length of the call and must hold as many floats as shape multiplies
// to: 1 x 3 x 48 x 320 needs 46080 floats, passed on as 184320 bytes.
Expected<FloatOutput> run_single(const Api& api, OrtSession* session, const RunOptions& options,
                                 const std::string& input_name, const std::string& output_name,
                                 std::vector<float>& input, const std::vector<std::int64_t>& shape,
                                 const std::atomic<bool>* cancelled) {
  std::string error;
  OrtMemoryInfo* raw_info = nullptr;
  if (!api.call_ok(api.create_cpu_memory_info(kArenaAllocator, kMemTypeDefault, &raw_info), error))
    return std::unexpected(error);
  // Each raw pointer goes into a handle right after its call succeeds, so the early returns below
  // release what exists so far.
  MemoryInfo info(raw_info, {&api});
  OrtValue* raw_input = nullptr;
  if (!api.call_ok(api.create_tensor(info.get(), input.data(), input.size() * sizeof(float), shape.data(),
                                     shape.size(), kElementFloat, &raw_input),
                   error))
    return std::unexpected(error);
  Value input_value(raw_input, {&api});

  // A terminate request that stopped an earlier run must not stop this one.
  if (auto reset = options.reset(); !reset) return std::unexpected(reset.error());
  // A canceller sets its flag before it terminates: a terminate lost to the reset above shows here.
  if (cancelled && cancelled->load()) return std::unexpected(std::string("OCR cancelled"));
  // These pointers borrow from the two strings, which outlive the run.
  const char* input_names[] = {input_name.c_str()};
  const char* output_names[] = {output_name.c_str()};
  const OrtValue* inputs[] = {input_value.get()};
  // Null asks the runtime to allocate the output, whose size isn't known here beforehand.
  OrtValue* raw_output = nullptr;
  // A run stopped by terminate() comes back here as an error too, with the runtime's text and not
  // "OCR cancelled".
  if (!api.call_ok(api.run(session, options.get(), input_names, inputs, 1, output_names, 1, &raw_output),
                   error))
    return std::unexpected(error);
  Value output(raw_output, {&api});

  int tensor = 0;
  if (!api.call_ok(api.is_tensor(output.get(), &tensor), error)) return std::unexpected(error);
  if (!tensor) return std::unexpected(std::string("output is not a tensor"));
  OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
  if (!api.call_ok(api.tensor_type_and_shape(output.get(), &raw_shape), error)) return std::unexpected(error);
  Handle<OrtTensorTypeAndShapeInfo> out_shape(raw_shape, {&api});
  int type = 0;
  std::size_t count = 0, elements = 0;
  if (!api.call_ok(api.element_type(out_shape.get(), &type), error)) return std::unexpected(error);
  // Must come before the cast to float below: another element type would be misread, and a
  // narrower one read past its end.
  if (type != kElementFloat) return std::unexpected(std::string("output is not a float tensor"));
  if (!api.call_ok(api.dimensions_count(out_shape.get(), &count), error)) return std::unexpected(error);
  FloatOutput result;
  result.dims.resize(count);
  if (count > 0 && !api.call_ok(api.dimensions(out_shape.get(), result.dims.data(), count), error))
    return std::unexpected(error);
  if (!api.call_ok(api.element_count(out_shape.get(), &elements), error)) return std::unexpected(error);
  void* data = nullptr;
  if (!api.call_ok(api.tensor_data(output.get(), &data), error)) return std::unexpected(error);
  const float* values = static_cast<const float*>(data);
  // Copied because the buffer goes away with output when this function returns.
  result.values.assign(values, values + elements);
  return result;
}

}  // namespace tavolet::ocr::ort

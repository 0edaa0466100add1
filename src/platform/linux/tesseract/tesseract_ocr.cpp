#include "platform/linux/tesseract/tesseract_ocr.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace tavolet::platform::tesseract {
namespace {

// Tesseract's own limit on a side is 32767 pixels; the recogniser is offered the same bound as the
// system recognisers of other desktops.
constexpr std::uint32_t kMaxDimension = 10000;

// Tesseract, Leptonica and their image libraries are loaded at the first recognition instead of at every
// start: about 2.5 MB that a pet whose user never recognises text would keep all day. The library is never
// unloaded. The names are the C API's, so the calls below read as they would linked.
struct Library {
#define TAVOLET_TESS_FUNCTIONS(X)       \
  X(TessBaseAPICreate)                  \
  X(TessBaseAPIDelete)                  \
  X(TessBaseAPIEnd)                     \
  X(TessBaseAPIInit3)                   \
  X(TessBaseAPISetImage)                \
  X(TessBaseAPISetPageSegMode)          \
  X(TessBaseAPISetSourceResolution)     \
  X(TessBaseAPIClear)                   \
  X(TessBaseAPIClearAdaptiveClassifier) \
  X(TessBaseAPIRecognize)               \
  X(TessBaseAPIGetUTF8Text)             \
  X(TessBaseAPIGetIterator)             \
  X(TessDeleteText)                     \
  X(TessMonitorCreate)                  \
  X(TessMonitorDelete)                  \
  X(TessMonitorSetCancelFunc)           \
  X(TessMonitorSetCancelThis)           \
  X(TessResultIteratorGetPageIterator)  \
  X(TessResultIteratorGetUTF8Text)      \
  X(TessResultIteratorNext)             \
  X(TessResultIteratorDelete)           \
  X(TessPageIteratorIsAtBeginningOf)    \
  X(TessPageIteratorBoundingBox)
#define TAVOLET_TESS_MEMBER(name) decltype(&::name) name = nullptr;
  TAVOLET_TESS_FUNCTIONS(TAVOLET_TESS_MEMBER)
#undef TAVOLET_TESS_MEMBER
  // OpenMP's, from the runtime Tesseract itself loads.
  void (*omp_set_dynamic)(int) = nullptr;
  void (*omp_set_num_threads)(int) = nullptr;
};

// The loaded library, or null when it cannot be loaded (the recogniser then has no language).
const Library* library() {
  static const Library* loaded = []() -> const Library* {
    // A soname: the system's own library search, as linking would have found it.
    void* handle = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto* api = new Library;
    bool complete = true;
    auto bind = [&](auto& member, const char* name) {
      member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
      complete = complete && member != nullptr;
    };
#define TAVOLET_TESS_BIND(name) bind(api->name, #name);
    TAVOLET_TESS_FUNCTIONS(TAVOLET_TESS_BIND)
#undef TAVOLET_TESS_BIND
    bind(api->omp_set_dynamic, "omp_set_dynamic");
    bind(api->omp_set_num_threads, "omp_set_num_threads");
    if (!complete) {
      delete api;
      dlclose(handle);
      return nullptr;
    }
    return api;
  }();
  return loaded;
}
#undef TAVOLET_TESS_FUNCTIONS

// Only after `library()` answered one.
const Library& lib() {
  return *library();
}

struct ApiDeleter {
  void operator()(TessBaseAPI* api) const {
    lib().TessBaseAPIEnd(api);
    lib().TessBaseAPIDelete(api);
  }
};
using Api = std::unique_ptr<TessBaseAPI, ApiDeleter>;

std::string take_text(char* text) {
  if (!text) return {};
  std::string out(text);
  lib().TessDeleteText(text);
  return out;
}

// The languages of the list whose data Tesseract finds, "+"-joined; empty when none.
std::string available_languages(const std::string& wanted) {
  Api probe(lib().TessBaseAPICreate());
  std::string found;
  std::stringstream list(wanted);
  for (std::string language; std::getline(list, language, '+');) {
    if (language.empty()) continue;
    if (lib().TessBaseAPIInit3(probe.get(), nullptr, language.c_str()) == 0)
      found += (found.empty() ? "" : "+") + language;
  }
  return found;
}

std::atomic<std::size_t>& apis_initialised() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Initialised APIs kept for the next recognition: loading the language data (chi_sim+eng) takes about as
// long as reading a screenshot, so it is done once per thread that recognises at the same time (in practice
// one: a capture recognises one picture at a time) rather than on every call. An API is lent to one
// operation at a time and comes back when that operation ends.
class ApiPool {
 public:
  Api take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    Api api = std::move(free_.back());
    free_.pop_back();
    return api;
  }
  void give_back(Api api) {
    if (!api) return;
    // Drops the picture, its results and what the classifier adapted to it; keeps the language data, so
    // that the next picture is read as a fresh API would read it.
    lib().TessBaseAPIClear(api.get());
    lib().TessBaseAPIClearAdaptiveClassifier(api.get());
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(api));
  }

 private:
  std::mutex mutex_;
  std::vector<Api> free_;
};

// The picture as Tesseract is given it. Tesseract's command line reads a screenshot's file as RGB and
// binarises it with one global threshold; on a dark theme (light text on a dark page, lighter and coloured
// bubbles) that threshold puts part of the text on the wrong side and reads it as noise or Latin letters.
// A dark picture is therefore handed over as grey levels turned over, dark text on a light page, which is
// what the recogniser's data was trained on; a light one goes as it is, read exactly as the command line
// reads its file.
struct PreparedImage {
  std::vector<std::uint8_t> bytes;
  int bytes_per_pixel = 4;
};

PreparedImage prepare_image(std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t(width) * height;
  std::vector<std::uint8_t> grey(pixels);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &bgra[i * 4];
    // Rec. 601 luma from B, G, R, in fixed point.
    const auto y = std::uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
    grey[i] = y;
    total += y;
  }
  if (total < std::uint64_t(pixels) * 100) {
    for (auto& y : grey) y = std::uint8_t(255 - y);
    return {std::move(grey), 1};
  }
  // Tesseract reads four-byte pixels as R, G, B, A.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return {std::move(bgra), 4};
}

class TesseractOperation final : public SystemOcrOperation {
 public:
  TesseractOperation(std::shared_ptr<ApiPool> pool, Api api, PreparedImage image, std::uint32_t width,
                     std::uint32_t height)
      : pool_(std::move(pool)), api_(std::move(api)), image_(std::move(image)) {
    monitor_ = lib().TessMonitorCreate();
    lib().TessMonitorSetCancelThis(monitor_, this);
    lib().TessMonitorSetCancelFunc(monitor_, [](void* self, int) {
      return static_cast<TesseractOperation*>(self)->cancel_requested_.load();
    });
    // The command line's page segmentation (its own default), not the API's single uniform block: a
    // screenshot holds several blocks, columns and pictures, and read as one block its rows run across
    // them.
    lib().TessBaseAPISetPageSegMode(api_.get(), ::tesseract::PSM_AUTO);
    lib().TessBaseAPISetImage(api_.get(), image_.bytes.data(), int(width), int(height),
                              image_.bytes_per_pixel, int(width) * image_.bytes_per_pixel);
    lib().TessBaseAPISetSourceResolution(api_.get(), 96);
    thread_ = std::jthread([this] { run(); });
  }
  ~TesseractOperation() override {
    cancel();
    if (thread_.joinable()) thread_.join();
    lib().TessMonitorDelete(monitor_);
    // A cancelled recognition leaves the API in no known state: only a finished one is kept.
    if (status_.load() == SystemOcrStatus::completed) pool_->give_back(std::move(api_));
  }

  core::Result<SystemOcrStatus> status() override { return status_.load(); }
  void cancel() override { cancel_requested_.store(true); }
  core::Result<SystemOcrResult> results() override {
    if (status_.load() != SystemOcrStatus::completed) return core::fail("ocr_recognition_failed");
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void run() {
    // Tesseract's OpenMP teams (it asks for up to ten threads) spin while they wait for each other; beside
    // the program's other threads on a busy machine that made a two-second recognition miss its 15 s
    // deadline. With dynamic teams the runtime sizes them by the machine's load.
    lib().omp_set_dynamic(1);
    lib().omp_set_num_threads(1);
    const int code = lib().TessBaseAPIRecognize(api_.get(), monitor_);
    if (cancel_requested_.load()) {
      status_.store(SystemOcrStatus::cancelled);
      return;
    }
    if (code != 0) {
      status_.store(SystemOcrStatus::error);
      return;
    }
    SystemOcrResult result;
    result.text = take_text(lib().TessBaseAPIGetUTF8Text(api_.get()));
    if (TessResultIterator* it = lib().TessBaseAPIGetIterator(api_.get())) {
      const TessPageIterator* page = lib().TessResultIteratorGetPageIterator(it);
      // Laid out by blocks, a page also has lines without text (a picture's or a rule's region): those are
      // no lines of the result, and their words (none with text) belong to no line.
      bool in_line = false;
      do {
        if (lib().TessPageIteratorIsAtBeginningOf(page, ::tesseract::RIL_TEXTLINE)) {
          std::string text = take_text(lib().TessResultIteratorGetUTF8Text(it, ::tesseract::RIL_TEXTLINE));
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          in_line = text.find_first_not_of(" \t") != std::string::npos;
          if (in_line) result.lines.push_back({std::move(text), {}});
        }
        int left = 0, top = 0, right = 0, bottom = 0;
        if (in_line &&
            lib().TessPageIteratorBoundingBox(page, ::tesseract::RIL_WORD, &left, &top, &right, &bottom))
          result.lines.back().words.push_back(
              {float(left), float(top), float(right - left), float(bottom - top)});
      } while (lib().TessResultIteratorNext(it, ::tesseract::RIL_WORD));
      lib().TessResultIteratorDelete(it);
    }
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    status_.store(SystemOcrStatus::completed);
  }

  std::shared_ptr<ApiPool> pool_;
  Api api_;
  PreparedImage image_;
  ETEXT_DESC* monitor_ = nullptr;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<SystemOcrStatus> status_{SystemOcrStatus::started};
  std::mutex mutex_;
  SystemOcrResult result_;
  std::jthread thread_;
};

class TesseractOcr final : public SystemOcr {
 public:
  explicit TesseractOcr(std::string languages) : wanted_(std::move(languages)) {}

  core::Result<std::uint32_t> max_image_dimension() override { return kMaxDimension; }

  core::Result<std::unique_ptr<SystemOcrOperation>> recognize(std::vector<std::uint8_t> bgra,
                                                              std::uint32_t width,
                                                              std::uint32_t height) override {
    if (width == 0 || height == 0 || bgra.size() != std::size_t(width) * height * 4)
      return core::fail("ocr_decode_failed");
    if (!library()) return core::fail("ocr_language_unavailable");
    const std::string languages = languages_once();
    if (languages.empty()) return core::fail("ocr_language_unavailable");
    Api api = pool_->take();
    if (!api) {
      api.reset(lib().TessBaseAPICreate());
      if (!api || lib().TessBaseAPIInit3(api.get(), nullptr, languages.c_str()) != 0)
        return core::fail("ocr_language_unavailable");
      apis_initialised().fetch_add(1);
    }
    try {
      return std::unique_ptr<SystemOcrOperation>(std::make_unique<TesseractOperation>(
          pool_, std::move(api), prepare_image(std::move(bgra), width, height), width, height));
    } catch (const std::system_error&) {
      return core::fail("ocr_recognition_failed");
    }
  }

 private:
  std::string languages_once() {
    std::call_once(found_once_, [this] { found_ = available_languages(wanted_); });
    return found_;
  }
  std::string wanted_;
  std::once_flag found_once_;
  std::string found_;
  std::shared_ptr<ApiPool> pool_ = std::make_shared<ApiPool>();
};

}  // namespace

std::size_t tesseract_apis_initialised() {
  return apis_initialised().load();
}

std::shared_ptr<SystemOcr> make_tesseract_ocr(std::string languages) {
  return std::make_shared<TesseractOcr>(std::move(languages));
}

}  // namespace tavolet::platform::tesseract

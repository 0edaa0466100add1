// The local OCR state with a scripted backend in place of the engine: preparations and recognitions answer
// what the test sets, can be held until the test lets them go, and count the unloads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ocr/local_ocr_state.h"
#include "ocr/ocr_fixture.h"

namespace tavolet::ocr::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

inline OcrRecognitionView hello_view() {
  OcrRecognitionView view;
  view.text = "hello";
  view.lines = {{"hello", 1, 2, 3, 4}};
  return view;
}

struct BackendScript {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;  // prepare and recognize wait until released
  int prepares = 0;
  int recognitions = 0;
  int unloads = 0;
  bool running = false;
  core::Status prepare_outcome = core::ok();
  core::Result<OcrRecognitionView> recognize_outcome = hello_view();
  std::function<void(OcrCancelToken&)> during_recognition;

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  int count(int BackendScript::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  void wait_released() {
    std::unique_lock lock(mutex);
    running = true;
    cv.wait(lock, [&] { return !hold; });
    running = false;
  }
};

class ScriptedBackend final : public LocalOcrBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}
  core::Status prepare(const std::filesystem::path&, const InstallProgressCallback& progress) override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->prepares;
    }
    if (progress) progress({InstallProgress::Kind::downloaded, 100});
    script_->wait_released();
    std::lock_guard lock(script_->mutex);
    return script_->prepare_outcome;
  }
  core::Result<OcrRecognitionView> recognize(const std::filesystem::path&, const core::RgbaImage&,
                                             OcrCancelToken& token) override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->recognitions;
    }
    if (script_->during_recognition) script_->during_recognition(token);
    script_->wait_released();
    if (token.cancelled()) return core::fail("local_ocr_cancelled");
    std::lock_guard lock(script_->mutex);
    return script_->recognize_outcome;
  }
  void unload() override {
    std::lock_guard lock(script_->mutex);
    ++script_->unloads;
  }

 private:
  std::shared_ptr<BackendScript> script_;
};

// The test model set's manifest (three files with the given sizes), so that the status counts them.
inline OcrModelSet tiny_model_set() {
  return {kOcrModelId,
          {{"mobile_det.onnx", "", 10, std::string(64, '0')},
           {"mobile_rec.onnx", "", 20, std::string(64, '0')},
           {"mobile_rec.yml", "", 30, std::string(64, '0')}},
          3};
}

struct ScriptedOcr {
  TempDir dir;
  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  std::shared_ptr<core::Clock> clock;
  std::shared_ptr<LocalOcrState> state;

  explicit ScriptedOcr(std::shared_ptr<core::Clock> with_clock = core::system_clock_ptr())
      : clock(with_clock) {
    LocalOcrOptions options;
    options.models = tiny_model_set();
    options.backend = std::make_unique<ScriptedBackend>(script);
    options.clock = clock;
    auto created = create_local_ocr_state(dir.path() / "ocr-models", std::move(options));
    EXPECT_TRUE(created.has_value());
    if (created) state = *created;
  }

  LocalOcrStatus status() const { return snapshot_local_ocr_status(state->status(), state->models()); }
  void mark_ready() {
    auto guard = state->status()->lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->phase = LocalOcrPhase::ready;
    (*guard)->installed = true;
  }
};

}  // namespace tavolet::ocr::testing

// The "local-model-preparation" thread of the start-up: the translation preparation first (waited for
// through its worker's flush), then every later part in the order added (the OCR preparation adds itself
// here). Shared by the translation start-up, which runs the thread, and the OCR start-up.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace tavolet::ocr {

struct LocalModelPreparation {
  std::vector<std::function<void()>> after_translation;
  std::jthread thread;
};

}  // namespace tavolet::ocr

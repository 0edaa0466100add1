// The system text recogniser on Linux: Tesseract through its C API with Debian's language data.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/system_ocr.h"

namespace tavolet::platform::tesseract {

// languages: Tesseract's "+"-joined list; a language whose data is missing is left out, and with none left
// a recognition answers "ocr_language_unavailable".
// A recogniser keeps the APIs it initialised (with their language data) for its next recognitions: one
// for each recognition running at the same time.
std::shared_ptr<SystemOcr> make_tesseract_ocr(std::string languages = "chi_sim+eng");

// How many Tesseract APIs this process has initialised with language data (tests).
std::size_t tesseract_apis_initialised();

}  // namespace tavolet::platform::tesseract

// The system text recogniser on Linux: Tesseract through its C API with Debian's language data.
#pragma once

#include <memory>
#include <string>

#include "platform/system_ocr.h"

namespace tavolet::platform::tesseract {

// languages: Tesseract's "+"-joined list; a language whose data is missing is left out, and with none left
// a recognition answers "ocr_language_unavailable".
std::shared_ptr<SystemOcr> make_tesseract_ocr(std::string languages = "chi_sim+eng");

}  // namespace tavolet::platform::tesseract

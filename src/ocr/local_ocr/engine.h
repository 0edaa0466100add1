// The local OCR engine: the verified model files read into memory, the dictionary taken from the
// recognition configuration, and the pipeline engine built on the loaded runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/png.h"
#include "ocr/local_ocr/deadline.h"
#include "ocr/local_ocr/models.h"
#include "ocr/local_ocr/tiling.h"
#include "ocr/paddle/lib.h"

namespace tavolet::ocr {

using LocalOcrEngine = std::unique_ptr<OcrEngine>;
using EngineSlot = std::optional<LocalOcrEngine>;

core::Result<LocalOcrEngine> load_local_ocr_engine(const std::filesystem::path& model_folder,
                                                   const OcrModelSet& models);

core::Result<OcrRecognitionView> recognize_with_local_engine(EngineSlot& slot,
                                                             const std::filesystem::path& model_folder,
                                                             const OcrModelSet& models,
                                                             const core::RgbaImage& image,
                                                             OcrCancelToken& token);

void unload_local_engine(EngineSlot& slot);

// The character_dict entries under PostProcess, exactly `entries` non-empty strings without line breaks;
// "local_ocr_dictionary_invalid" otherwise.
core::Result<std::vector<std::string>> read_ocr_dictionary(std::string_view yaml_text, std::size_t entries);

// The entries one a line, each ended by "\n", then a line holding a single space.
std::string build_dictionary_text(const std::vector<std::string>& entries);

}  // namespace tavolet::ocr

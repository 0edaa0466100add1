// The installation of the local OCR models: every missing or damaged file of the manifest streamed from
// the makers' service, checked for size and SHA-256 while it arrives and moved onto its name only then, all
// within a 900 s budget; then a fresh engine must read the built-in probe image's three lines exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/clock.h"
#include "core/error.h"
#include "ocr/local_ocr/engine.h"
#include "ocr/local_ocr/models.h"

namespace tavolet::ocr {

struct InstallProgress {
  enum class Kind { downloaded, verifying } kind = Kind::verifying;
  std::uint64_t total = 0;  // downloaded: the bytes this installation has downloaded so far
};
using InstallProgressCallback = std::function<void(const InstallProgress&)>;

inline constexpr std::chrono::seconds kOcrInstallBudget{900};
inline constexpr std::chrono::seconds kOcrProbeDeadline{15};

// The probe image (640 x 260, three lines) and the lines it must read back, in order.
std::span<const std::uint8_t> ocr_probe_png();
inline constexpr const char* kOcrProbeLines[] = {"订单编号20261007", "未支付请勿发货", "不要删除原始文件"};

// Success only when the lines are exactly the probe's three, in order; "local_ocr_probe_failed" otherwise.
core::Status check_ocr_probe_result(const OcrRecognitionView& view);

// Removes the download temporaries a cut installation left in the model folder (a killed process cannot
// delete its own): regular files named ".tmp" and six ASCII letters or digits, in that folder only. Run only
// where no installation can be writing, which the one worker thread ensures: at its start and before each
// installation. Answers how many it removed.
std::size_t sweep_ocr_download_temporaries(const std::filesystem::path& model_folder);

core::Status install_ocr_models(EngineSlot& slot, const std::filesystem::path& model_folder,
                                const OcrModelSet& models, const InstallProgressCallback& progress,
                                const core::Clock& clock);

}  // namespace tavolet::ocr

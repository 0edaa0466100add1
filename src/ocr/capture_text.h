// Text recognition of a capture editor's selection: the page sends the PNG, the local models read it when
// they are installed and the worker is free, the system recogniser otherwise (with the local reason), all
// within 15 s, and a result reaches only the session that is still being edited in the calling window.
// Also the clipboard text commands of the editor's text panel.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/png.h"
#include "ocr/local_ocr/tiling.h"
#include "platform/system_ocr.h"

namespace tavolet::shell {
class AppContext;
struct Request;
}  // namespace tavolet::shell

namespace tavolet::ocr {

class LocalOcrState;

inline constexpr std::size_t kMaxOcrPngBytes = 140'000'000;
inline constexpr std::size_t kClipboardTextLimit = 20'000;

// The codes of the local attempt after which the system recogniser is tried.
bool is_local_ocr_fallback_code(std::string_view code);

// The system recogniser on the decoded image, polled every 10 ms against the deadline; engine "windows".
core::Result<OcrRecognitionView> recognize_with_system_ocr(platform::SystemOcr& ocr,
                                                           const core::RgbaImage& image,
                                                           core::MonoTime deadline, const core::Clock& clock);

// {"text", "lines": [{"text", "x", "y", "width", "height"}], "engine", "fallbackReason"}.
nlohmann::ordered_json ocr_recognition_view_json(const OcrRecognitionView& view);

struct CaptureRecognitionInput {
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  std::string label;
  std::string session_id;
  core::MonoTime deadline;
  std::uint32_t editor_width = 0;
  std::uint32_t editor_height = 0;
};
// The blocking part: decode, the local attempt, the decision and the fallback.
core::Result<OcrRecognitionView> run_capture_recognition(shell::AppContext& app,
                                                         const CaptureRecognitionInput& input,
                                                         const std::shared_ptr<LocalOcrState>& local);

// "recognize_capture_text": the raw PNG body and the header "x-capture-session".
core::Result<nlohmann::json> recognize_capture_text(shell::AppContext& app, const std::string& label,
                                                    const shell::Request& request);

// The clipboard's text (empty when it holds none), tried four times while another program holds it.
core::Result<std::string> read_clipboard_text(shell::AppContext& app);

core::Result<nlohmann::json> read_capture_clipboard_text(shell::AppContext& app, const std::string& label,
                                                         const std::string& session_id);
core::Result<nlohmann::json> copy_text_to_clipboard(shell::AppContext& app, const std::string& text);

}  // namespace tavolet::ocr

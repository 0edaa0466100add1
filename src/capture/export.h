// The editor's export: the finished PNG copied to the clipboard or saved to a file chosen by the user, and
// the small result toast ("capture-result") that says which, shown 1.5 s at the bottom of the monitor and
// click-through. Also the header and body checks every raw-body command of the editor shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture.h"
#include "capture/capture_state.h"
#include "core/error.h"
#include "core/file_ops.h"
#include "shell/command_registry.h"

namespace tavolet::platform {
class Clipboard;
}

namespace tavolet::capture {

inline constexpr std::chrono::milliseconds kResultToastShown{1500};
inline constexpr std::size_t kMaxCapturePngBytes = 140'000'000;
inline constexpr std::string_view kSessionHeader = "x-capture-session";
inline constexpr std::string_view kActionHeader = "x-capture-action";
inline constexpr std::string_view kResultEvent = "capture://result";

enum class ExportAction { copy, save };
std::string_view export_action_name(ExportAction action);

// A header value of visible ASCII characters (32 to 126) and tabs only.
bool is_visible_ascii(std::string_view value);
// The session header's value, or "invalid_capture_session".
core::Result<std::string> capture_session_header(const shell::Request& request);
// Exactly "copy" or "save", else "invalid_export_action".
core::Result<ExportAction> export_action_header(const shell::Request& request);

// The toast's physical rectangle: 240 x 48 logical pixels, centred on the monitor, 32 above its bottom.
struct ToastPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ToastPlacement&) const = default;
};
ToastPlacement capture_result_placement(const CaptureMonitor& monitor);

// The clipboard write of the decoded image, retried after 20, 40 and 80 ms while another program holds the
// clipboard; "clipboard_busy" after the fourth attempt, "clipboard_write_failed" for any other failure.
using Wait = std::function<void(std::chrono::milliseconds)>;
core::Status copy_capture_image(platform::Clipboard& clipboard, const RgbaFrame& frame, const Wait& wait);

// Replaces the file with the bytes through a temporary file in its folder, flushed and renamed onto it: a
// failed write leaves the old file as it was ("capture_save_failed").
core::Status write_capture_png(std::span<const std::uint8_t> png, const std::filesystem::path& target,
                               core::FileOps& ops = core::real_file_ops());

struct ExportOutcome {
  bool saved = false;  // something was written (false: the save dialog was dismissed)
  std::size_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Blocking: decode, then the clipboard, or the save dialog and the file.
core::Result<ExportOutcome> save_capture_png(shell::AppContext& app, std::span<const std::uint8_t> png,
                                             std::uint32_t max_width, std::uint32_t max_height,
                                             ExportAction action, std::string_view label);

// "export_capture": true once copied or saved (the capture has ended), false when the dialog was dismissed.
core::Result<bool> export_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                                  const shell::Request& request);

// The result toast.
core::Status publish_capture_result(shell::AppContext& app, const std::string& session_id,
                                    ExportAction action, const CaptureMonitor& monitor);
core::Status capture_result_ready(shell::AppContext& app, std::uint64_t revision);
core::Result<nlohmann::json> get_capture_result(shell::AppContext& app);
// Hides the toast 1.5 s later unless something newer happened meanwhile (runs on a thread of its own).
void hide_capture_result_later(shell::AppContext& app, std::uint64_t revision);

core::Status register_capture_export_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::capture

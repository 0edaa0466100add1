#include "voice/injection.h"

#include <array>
#include <chrono>

#include "core/clock.h"
#include "platform/platform.h"
#include "platform/shell_services.h"
#include "shell/app_context.h"

namespace tavolet::voice {

namespace {

using std::chrono::milliseconds;

// The waits between the four attempts of a clipboard operation that finds the clipboard held elsewhere.
constexpr std::array<milliseconds, 3> kBusyBackoff{milliseconds(20), milliseconds(40), milliseconds(80)};

}  // namespace

core::Status write_clipboard_text(platform::Clipboard& clipboard, const core::Clock& clock,
                                  std::string_view text) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto written = clipboard.write_text(text);
    if (written) return core::ok();
    if (written.error().code() != "clipboard_busy") return core::fail("clipboard_write_failed");
    if (attempt == kBusyBackoff.size()) return core::fail("clipboard_busy");
    clock.sleep_for(kBusyBackoff[attempt]);
  }
}

core::Status write_clipboard_text(const shell::AppContext& app, std::string_view text) {
  return write_clipboard_text(*app.platform().clipboard, app.clock(), text);
}

}  // namespace tavolet::voice

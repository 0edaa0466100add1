// Pasting dictated text into the control of another application, with what the user had on the clipboard
// put back afterwards; and the application's one operation for putting a text on the clipboard.
#pragma once

#include <string_view>

#include "core/error.h"

namespace tavolet::core {
class Clock;
}
namespace tavolet::platform {
class Clipboard;
}
namespace tavolet::shell {
class AppContext;
}

namespace tavolet::voice {

// Puts the text on the clipboard as plain text (an empty text too), replacing what is there. While another
// program holds the clipboard it tries again after 20, 40 and 80 ms (four attempts) and then answers
// "clipboard_busy"; any other failure answers "clipboard_write_failed". Blocks while it waits: callers on
// the runtime run it on the blocking pool.
core::Status write_clipboard_text(platform::Clipboard& clipboard, const core::Clock& clock,
                                  std::string_view text);
// The same on the application's clipboard and clock.
core::Status write_clipboard_text(const shell::AppContext& app, std::string_view text);

}  // namespace tavolet::voice

// Pasting dictated text into the control of another application, with what the user had on the clipboard
// put back afterwards; and the application's one operation for putting a text on the clipboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "voice/target.h"

namespace tavolet::core {
class Clock;
}
namespace tavolet::platform {
class Clipboard;
class FocusProbe;
class PasteKeystroke;
}  // namespace tavolet::platform
namespace tavolet::shell {
class AppContext;
}

namespace tavolet::voice {

inline constexpr std::string_view kInjectionModule = "tavolet_lib::voice::injection";

// Puts the text on the clipboard as plain text (an empty text too), replacing what is there. While another
// program holds the clipboard it tries again after 20, 40 and 80 ms (four attempts) and then answers
// "clipboard_busy"; any other failure answers "clipboard_write_failed". Blocks while it waits: callers on
// the runtime run it on the blocking pool.
core::Status write_clipboard_text(platform::Clipboard& clipboard, const core::Clock& clock,
                                  std::string_view text);
// The same on the application's clipboard and clock.
core::Status write_clipboard_text(const shell::AppContext& app, std::string_view text);

// The recoverable outcomes of a paste: the text then waits in the preview with the failure's code.
enum class InjectionFailure {
  target_sensitive,          // "voice_target_sensitive"
  target_changed,            // "voice_target_changed"
  control_changed,           // "voice_control_changed"
  clipboard_unavailable,     // "voice_clipboard_unavailable"
  clipboard_restore_failed,  // "voice_clipboard_restore_failed"
  input_rejected,            // "voice_input_rejected"
  control_unknown,           // "voice_target_control_unknown": the focus could not be read at paste time
};
std::string_view injection_failure_code(InjectionFailure failure);
// The failure an error code stands for; nullopt for every other code.
std::optional<InjectionFailure> injection_failure_of(std::string_view code);

enum class TargetCheck { same, changed, control_changed, sensitive, unknown };

// What a paste touches of the desktop.
struct InjectionDesk {
  platform::Clipboard& clipboard;
  platform::PasteKeystroke& keys;
  const platform::FocusProbe& focus;
  const core::Clock& clock;
};
InjectionDesk injection_desk(const shell::AppContext& app);

// The most of the user's clipboard a paste keeps aside: content beyond it could not be put back whole, so
// such a paste is refused before the clipboard is touched.
inline constexpr std::size_t kClipboardSaveBound = 64u * 1024 * 1024;

// Compares the control focused now with the target. Never fails: a focus that cannot be read (no focused
// control found, the probe failed) is `unknown`, never `changed`: nothing says the focus moved.
TargetCheck verify_voice_target(const platform::FocusProbe& focus, const VoiceTarget& target);

// How long a paste waits for the user to let go of a held modifier (the dictation shortcut's Alt, still down
// when the stop press ends the recording or the shortcut writes a kept result), looking every 20 ms.
inline constexpr std::chrono::milliseconds kModifierReleaseBound{1000};
inline constexpr std::chrono::milliseconds kModifierReleasePoll{20};

// Waits up to kModifierReleaseBound for every modifier to be up, then sends Ctrl+V.
// "voice_injection_modifier_held" (still held, or unreadable) or "voice_injection_input_failed".
core::Status send_paste_keystroke(platform::PasteKeystroke& keys, const core::Clock& clock);

// Saves every representation of the clipboard, puts the text there, checks the focus again, types Ctrl+V,
// waits until the target has asked for the text (at most 1.5 s; a clipboard that cannot tell waits 80 ms)
// and puts the saved content back (four attempts, 20, 40 and 80 ms apart). A target that never asks is
// "voice_input_rejected". Answers success, an InjectionFailure's code, or "voice_injection_empty_text".
// Blocks for up to about 3 s (a held modifier, a slow target).
core::Status inject_text_into_target(const InjectionDesk& desk, const VoiceTarget& target,
                                     std::string_view text);

}  // namespace tavolet::voice

// Stand-ins for a desktop facility that could not be opened (no X connection for the shortcut service, no
// data folder for credential protection, no configuration folder for autostart): each answers its failure
// from every operation, so that the platform stays complete and callers never test for a missing facility.
#pragma once

#include <memory>

#include "core/error.h"
#include "platform/credential_protection.h"
#include "platform/desktop_input.h"
#include "platform/focus_probe.h"
#include "platform/screen_capture.h"
#include "platform/shell_services.h"
#include "platform/window_probe.h"

namespace tavolet::platform {

// Refuses every combination with `why`; releasing one succeeds, as nothing is held.
std::shared_ptr<GlobalShortcuts> unavailable_global_shortcuts(core::Error why);
// start() answers `why`.
std::shared_ptr<KeyboardObserver> unavailable_keyboard_observer(core::Error why);
// start() answers `why`; no foreground window and no owners are known.
std::shared_ptr<ForegroundWatcher> unavailable_foreground_watcher(core::Error why);
// Every probe reads nothing: all values zero, as a failed query leaves them.
std::shared_ptr<WindowProbe> unavailable_window_probe();
// No active window can be read: every capture answers "voice_target_not_available".
std::shared_ptr<FocusProbe> unavailable_focus_probe();
// No keystroke can be sent: "paste_input_failed" (and no modifier is reported held).
std::shared_ptr<PasteKeystroke> unavailable_paste_keystroke();
// Configuring does nothing (start-up goes on without the entry); reading and changing the state answer
// "autostart_unavailable".
std::shared_ptr<Autostart> unavailable_autostart();
// "credential_encrypt_failed" and "credential_decrypt_failed".
std::shared_ptr<CredentialProtection> unavailable_credential_protection();
// Listing monitors answers "monitor_enumeration_failed", grabbing `why`, listing windows
// "window_enumeration_failed".
std::shared_ptr<ScreenCapture> unavailable_screen_capture(core::Error why);

}  // namespace tavolet::platform

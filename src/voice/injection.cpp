#include "voice/injection.h"

#include <array>
#include <chrono>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/shell_services.h"
#include "shell/app_context.h"

namespace tavolet::voice {

namespace {

using std::chrono::milliseconds;

// The waits between the four attempts of a clipboard operation that finds the clipboard held elsewhere.
constexpr std::array<milliseconds, 3> kBusyBackoff{milliseconds(20), milliseconds(40), milliseconds(80)};
// The same between the four attempts to put the user's content back.
constexpr std::array<milliseconds, 3> kRestoreBackoff{milliseconds(20), milliseconds(40), milliseconds(80)};
// Without a way to see the target ask for the text, how long it has after Ctrl+V.
constexpr milliseconds kPasteWait{80};
// With one, how long a target has to ask before the paste counts as refused, and how often to look.
constexpr milliseconds kPasteReadBound{1500};
constexpr milliseconds kPasteReadPoll{10};

constexpr std::array<std::pair<InjectionFailure, std::string_view>, 7> kFailureCodes{{
    {InjectionFailure::target_sensitive, "voice_target_sensitive"},
    {InjectionFailure::target_changed, "voice_target_changed"},
    {InjectionFailure::control_changed, "voice_control_changed"},
    {InjectionFailure::clipboard_unavailable, "voice_clipboard_unavailable"},
    {InjectionFailure::clipboard_restore_failed, "voice_clipboard_restore_failed"},
    {InjectionFailure::input_rejected, "voice_input_rejected"},
    {InjectionFailure::control_unknown, "voice_target_control_unknown"},
}};

core::Status failure(InjectionFailure kind) {
  return core::fail(std::string(injection_failure_code(kind)));
}

core::Status restore_clipboard(platform::Clipboard& clipboard, const platform::ClipboardContents& saved) {
  if (!clipboard.restore_contents(saved)) return core::fail("clipboard_restore_failed");
  return core::ok();
}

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

std::string_view injection_failure_code(InjectionFailure kind) {
  for (const auto& [k, code] : kFailureCodes)
    if (k == kind) return code;
  return "voice_target_changed";
}

std::optional<InjectionFailure> injection_failure_of(std::string_view code) {
  for (const auto& [kind, c] : kFailureCodes)
    if (c == code) return kind;
  return std::nullopt;
}

InjectionDesk injection_desk(const shell::AppContext& app) {
  auto& p = app.platform();
  return InjectionDesk{*p.clipboard, *p.paste, *p.focus, app.clock()};
}

TargetCheck verify_voice_target(const platform::FocusProbe& focus, const VoiceTarget& target) {
  if (target.is_password) return TargetCheck::sensitive;
  auto now = capture_focused_target(focus);
  if (!now) return TargetCheck::unknown;
  if (now->window != target.window || now->process_id != target.process_id) return TargetCheck::changed;
  if (now->process_image_name != target.process_image_name) return TargetCheck::changed;
  if (now->is_password) return TargetCheck::sensitive;
  if (now->runtime_id != target.runtime_id) return TargetCheck::control_changed;
  return TargetCheck::same;
}

core::Status send_paste_keystroke(platform::PasteKeystroke& keys, const core::Clock& clock) {
  // An unreadable keyboard state is treated as held: a paste combined with an unknown modifier could do
  // anything in the target application. A held one is waited for a while: the person who just pressed the
  // shortcut lets go of it in a few hundred milliseconds.
  const auto deadline = clock.now() + kModifierReleaseBound;
  for (;;) {
    auto held = keys.modifier_held();
    if (!held) return core::fail("voice_injection_modifier_held");
    if (!*held) break;
    if (clock.now() >= deadline) return core::fail("voice_injection_modifier_held");
    clock.sleep_for(kModifierReleasePoll);
  }
  if (!keys.send_paste()) return core::fail("voice_injection_input_failed");
  return core::ok();
}

core::Status inject_text_into_target(const InjectionDesk& desk, const VoiceTarget& target,
                                     std::string_view text) {
  if (core::trim_white_space(text).empty()) return core::fail("voice_injection_empty_text");
  if (target.is_password) return failure(InjectionFailure::target_sensitive);
  switch (verify_voice_target(desk.focus, target)) {
    case TargetCheck::same:
      break;
    case TargetCheck::changed:
      return failure(InjectionFailure::target_changed);
    case TargetCheck::control_changed:
      return failure(InjectionFailure::control_changed);
    case TargetCheck::sensitive:
      return failure(InjectionFailure::target_sensitive);
    case TargetCheck::unknown:
      return failure(InjectionFailure::control_unknown);
  }
  // Every representation the user's clipboard offers is kept, or the paste does not touch it at all:
  // putting back only a part would lose the rest (rich text, images, files) without a word.
  auto saved = desk.clipboard.save_contents(kClipboardSaveBound);
  if (!saved) {
    core::log::info(kInjectionModule)
        .kv("target", "voice_injection")
        .kv("action", "save_clipboard")
        .kv("status", "error")
        .kv("code", saved.error().text());
    return failure(InjectionFailure::clipboard_unavailable);
  }
  if (!write_clipboard_text(desk.clipboard, desk.clock, text)) {
    core::ignore_error(restore_clipboard(desk.clipboard, *saved), "the paste is refused either way");
    return failure(InjectionFailure::clipboard_unavailable);
  }
  if (const auto again = verify_voice_target(desk.focus, target); again != TargetCheck::same) {
    core::ignore_error(restore_clipboard(desk.clipboard, *saved), "the paste is refused either way");
    // A second probe that cannot read the focus says nothing about a move.
    return failure(again == TargetCheck::unknown ? InjectionFailure::control_unknown
                                                 : InjectionFailure::target_changed);
  }
  const auto asked_before = desk.clipboard.text_requests();
  if (!send_paste_keystroke(desk.keys, desk.clock)) {
    core::ignore_error(restore_clipboard(desk.clipboard, *saved), "the paste is refused either way");
    return failure(InjectionFailure::input_rejected);
  }
  // The user's content goes back only once the target has read the text: put back earlier, a slow target
  // (one busy with the accessibility bus, say) would paste the user's content instead. A target that never
  // asks has not pasted, and the text waits in the preview.
  if (asked_before) {
    const auto deadline = desk.clock.now() + kPasteReadBound;
    for (;;) {
      const auto asked = desk.clipboard.text_requests();
      if (asked && *asked > *asked_before) break;
      if (desk.clock.now() >= deadline) {
        core::ignore_error(restore_clipboard(desk.clipboard, *saved), "the paste is refused either way");
        core::log::info(kInjectionModule)
            .kv("target", "voice_injection")
            .kv("action", "paste_read")
            .kv("status", "timeout");
        return failure(InjectionFailure::input_rejected);
      }
      desk.clock.sleep_for(kPasteReadPoll);
    }
  } else {
    desk.clock.sleep_for(kPasteWait);
  }
  for (std::size_t attempt = 0;; ++attempt) {
    if (restore_clipboard(desk.clipboard, *saved)) break;
    if (attempt == kRestoreBackoff.size()) {
      core::log::error(kInjectionModule)
          .kv("target", "voice_injection")
          .kv("action", "restore_clipboard")
          .kv("status", "error");
      return failure(InjectionFailure::clipboard_restore_failed);
    }
    desk.clock.sleep_for(kRestoreBackoff[attempt]);
  }
  core::log::info(kInjectionModule)
      .kv("target", "voice_injection")
      .kv("action", "inject")
      .kv("status", "success");
  return core::ok();
}

}  // namespace tavolet::voice

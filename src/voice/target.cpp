/*
 * Reads the focused control through a FocusProbe, accepts it only when its window, process,
 * identity and program name are all known, and picks between it and a remembered target.
 * pick_voice_target reads and fills the shared VoiceTargetState under its lock, while
 * choose_injection_target touches no shared state and has no error to return. Both go through
 * capture_focused_target, so they apply the same checks.
 */
#include "voice/target.h"

#include <unistd.h>

namespace tavolet::voice {

VoiceTarget empty_voice_target() {
  return VoiceTarget{
      .process_image_name = {}, .runtime_id = {}, .window = 0, .process_id = 0, .is_password = true};
}

std::string_view process_image_file_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::uint32_t own_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

core::Result<VoiceTarget> capture_focused_target(const platform::FocusProbe& probe) {
  auto focused = TRY(probe.focused_control());
  if (focused.window == 0 || focused.process_id == 0) return core::fail("voice_target_not_available");
  if (focused.control_id.empty()) return core::fail("voice_target_control_unknown");
  // The window and the control are compared by process, so a control of another program is never
  // paired with this window's program name.
  if (focused.control_process_id != focused.process_id) return core::fail("voice_target_control_changed");
  auto name = process_image_file_name(focused.image_path);
  // A path ending in a separator, such as "/opt/app/", gives an empty name and is refused here.
  if (name.empty()) return core::fail("voice_target_process_failed");
  return VoiceTarget{.process_image_name = std::string(name),
                     .runtime_id = std::move(focused.control_id),
                     .window = focused.window,
                     .process_id = focused.process_id,
                     .is_password = focused.is_password};
}

core::Result<VoiceTarget> pick_voice_target(VoiceTargetState& state, const platform::FocusProbe& probe,
                                            std::uint32_t own_pid) {
  auto captured = TRY(capture_focused_target(probe));
  auto stored = TRY(state.stored.lock());
  if (captured.process_id == own_pid) {
    if (!*stored) return core::fail("voice_target_not_available");
    return **stored;
  }
  *stored = captured;
  return captured;
}

VoiceTarget choose_injection_target(const platform::FocusProbe& probe, const VoiceTarget& session_target,
                                    std::uint32_t own_pid) {
  auto now = capture_focused_target(probe);
  if (now && now->process_id != own_pid) return std::move(*now);
  return session_target;
}

}  // namespace tavolet::voice

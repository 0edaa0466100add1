// The injection target: the control that had the keyboard focus in another application when dictation
// began, remembered so that the text can be pasted there later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "platform/focus_probe.h"
#include "platform/geometry.h"

namespace tavolet::voice {

struct VoiceTarget {
  std::string process_image_name;        // file name of the focused window's program
  std::vector<std::int32_t> runtime_id;  // identity of the focused control; never empty when captured
  platform::NativeWindow window = 0;
  std::uint32_t process_id = 0;
  bool is_password = false;
  bool operator==(const VoiceTarget&) const = default;
};

// What a session holds when no target could be picked: nothing to paste into, and treated as sensitive so
// that no paste goes anywhere by accident.
VoiceTarget empty_voice_target();

// The last target captured in a program other than this one.
struct VoiceTargetState {
  core::Guarded<std::optional<VoiceTarget>> stored{"voice_target_state_lock_failed"};
};

// The last part of an image path after the last "\" or "/".
std::string_view process_image_file_name(std::string_view path);

core::Result<VoiceTarget> capture_focused_target(const platform::FocusProbe& probe);
// At session start: the target focused now, or while one of our own windows has the focus the stored one
// ("voice_target_not_available" when none is stored yet).
core::Result<VoiceTarget> pick_voice_target(VoiceTargetState& state, const platform::FocusProbe& probe,
                                            std::uint32_t own_process_id);
// At paste time: the control focused now when it belongs to another program, else the session's target.
VoiceTarget choose_injection_target(const platform::FocusProbe& probe, const VoiceTarget& session_target,
                                    std::uint32_t own_process_id);

std::uint32_t own_process_id();

}  // namespace tavolet::voice

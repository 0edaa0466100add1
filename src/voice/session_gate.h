// What the history's deletions need of the dictation session: while the history is deleted or cleared the
// session lock is held, so no dictation can begin meanwhile, and a session that exists (in any phase)
// refuses the deletion. The dictation session provides the gate; without one no session can exist.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace tavolet::voice {

class VoiceSessionGate {
 public:
  virtual ~VoiceSessionGate() = default;
  // Runs `work` while holding the session lock. "voice_state_lock_failed" when that lock is broken,
  // "voice_history_busy" while a session exists; `work` does not run then.
  virtual core::Result<std::int64_t> run_without_session(
      const std::function<core::Result<std::int64_t>()>& work) = 0;
};

}  // namespace tavolet::voice

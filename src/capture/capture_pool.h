// The pool of pre-warmed overlay windows: one hidden window per monitor with the capture page already loaded,
// so that a capture shows without creating a web view on the way. A session reserves all of them at once and
// hands them back at its end; a page that does not report in time is evicted. The pool follows the number of
// monitors through the pre-warm only, which runs 100 ms after start-up, after every teardown and after an
// eviction on reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

inline constexpr std::string_view kCaptureSessionStartEvent = "capture://session-start";
inline constexpr std::string_view kCaptureSessionResetEvent = "capture://session-reset";
inline constexpr std::chrono::milliseconds kPrewarmDelay{100};
inline constexpr std::chrono::seconds kPoolInitializeTimeout{5};
inline constexpr std::chrono::seconds kPoolResetTimeout{2};
inline constexpr std::string_view kCaptureOverlayTitle = "区域截图";
inline constexpr std::string_view kCapturePage = "capture.html";

enum class PoolBinding { idle, bound, resetting };

struct CapturePoolEntry {
  PoolBinding binding = PoolBinding::idle;
  std::string session_id;  // of bound and resetting entries
  std::uint64_t generation = 0;
  bool created = false;
  bool ready = false;
  bool reservable() const { return binding == PoolBinding::idle && created && ready; }
};

struct CapturePoolState {
  core::Guarded<std::map<std::string, CapturePoolEntry, std::less<>>> entries{"capture_pool_state_failed"};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> prewarm_running{false};
};

std::string pooled_label(std::size_t index);
// {"sessionId": id}
nlohmann::json capture_session_event(const std::string& session_id);
// "window.__CAPTURE_POOL_GENERATION__ = <n>;"
std::string generation_script(std::uint64_t generation);

void schedule_capture_prewarm(shell::AppContext& app);
core::Status prewarm_capture_windows(shell::AppContext& app);
core::Status create_capture_overlay_window(shell::AppContext& app, const std::string& label,
                                           std::optional<std::uint64_t> generation);
// The desktop's own show and hide animations are off for the overlays; X11 has none to turn off, so this
// only checks that the window has its native handle.
core::Status disable_window_transitions(shell::AppContext& app, std::string_view label);

bool remove_pool_entry_if(CapturePoolState& pool, std::string_view label,
                          const std::optional<std::string>& expected_session);
bool reserve_pooled_windows(CapturePoolState& pool, const std::vector<std::string>& labels,
                            const std::string& session_id);
void discard_pool_window(shell::AppContext& app, const std::string& label,
                         const std::optional<std::string>& expected_session);
// Bound to this session -> resetting; false when the entry is not bound to it (nothing to do).
bool mark_pool_resetting(CapturePoolState& pool, std::string_view label, const std::string& session_id);

void watch_pool_initialization(shell::AppContext& app, const std::string& label, std::uint64_t generation);
void watch_pool_reset(shell::AppContext& app, const std::string& label, const std::string& session_id);

// The two commands of a pooled page.
core::Status capture_pool_initialized(CapturePoolState& pool, std::string_view label,
                                      std::uint64_t generation);
core::Status capture_pool_reset(CapturePoolState& pool, std::string_view label,
                                const std::string& session_id);

}  // namespace tavolet::capture

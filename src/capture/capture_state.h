// The capture session: at most one at a time, held by CaptureState under one lock. The records exchanged with
// the capture pages (rectangles, modes, the overlay context), the short check-and-update operations every
// other capture module uses, the busy probe other subsystems consult, and the change notification that the
// overlay pages' context requests wait on. No operation here holds the lock across window, file or pixel
// work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/one_shot.h"

namespace tavolet::shell {
class AppContext;
}
namespace tavolet::core {
struct RgbaImage;
}

namespace tavolet::capture {

// Log modules of the capture: session flow and windows, and pixels, budgets, candidates and the busy probe.
inline constexpr std::string_view kWindowingModule = "windowing";
inline constexpr std::string_view kCaptureModule = "capture";

inline constexpr std::uint64_t kMaxMonitorPixels = 33'177'600;  // 7680 x 4320
inline constexpr std::uint64_t kMaxSessionPixels = 66'355'200;
inline constexpr std::size_t kMaxWindowCandidates = 256;
inline constexpr std::string_view kOverlayLabelPrefix = "capture-";
inline constexpr std::string_view kPooledLabelPrefix = "capture-warm-";

// Physical pixels relative to a monitor's top-left corner. JSON: {"x","y","width","height"} in this order;
// read from that object or from an array of the four numbers.
struct PhysicalRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};
// CSS pixels of an overlay page, read the same two ways.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};
nlohmann::ordered_json physical_rect_json(const PhysicalRect& rect);
void to_json(nlohmann::json& out, const PhysicalRect& rect);
void from_json(const nlohmann::json& in, PhysicalRect& rect);
void from_json(const nlohmann::json& in, LogicalRect& rect);

enum class CaptureMode { auto_, region, window, screen };
enum class AfterCapture { edit, copy, save, ocr, ask_ai };
// In this order; "at most selecting" compares by it.
enum class CapturePhase { preparing, selecting, editing, scrolling, exporting };

std::string_view capture_mode_name(CaptureMode mode);         // "auto"
std::string_view capture_mode_log_name(CaptureMode mode);     // "Auto"
std::string_view after_capture_name(AfterCapture after);      // "ask_ai"
std::string_view after_capture_log_name(AfterCapture after);  // "AskAi"
std::string_view capture_phase_name(CapturePhase phase);
// The JSON reader's answers for an unknown name list the accepted ones.
void from_json(const nlohmann::json& in, CaptureMode& mode);
void from_json(const nlohmann::json& in, AfterCapture& after);

// One monitor as listed for a session.
struct CaptureMonitor {
  std::string monitor_id;  // decimal text of the low 32 bits of the monitor's handle
  std::string overlay_label;
  double scale_factor = 1.0;
  std::int32_t x = 0;  // virtual-screen physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureMonitor&) const = default;
};

using PngBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One monitor's image, frozen at the start; copies share the PNG buffer.
struct FrozenFrame {
  std::string monitor_id;
  std::vector<PhysicalRect> window_candidates;  // topmost first, at most 256
  PngBytes image;
  PhysicalRect frame;  // {0, 0, width, height}
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The grabbed pixels, until the overlay window has been handed its picture of them (the frame as its
  // page first shows it, for the window to show before the page's first paint); never copied.
  std::shared_ptr<const core::RgbaImage> pixels = {};
};

struct EditingCapture {
  std::string monitor_id;
  FrozenFrame frame;
  PhysicalRect selection;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureSession {
  std::string id;
  std::vector<CaptureMonitor> monitors;
  std::vector<std::string> hidden_pins;
  std::vector<FrozenFrame> frozen_frames;
  std::optional<std::string> editor_label;
  std::optional<EditingCapture> editing;
  core::MonoTime created_at{};
  std::set<std::string> ready_overlays;
  bool pet_was_visible = false;
  bool workbench_was_visible = false;
  CaptureMode mode = CaptureMode::auto_;
  CapturePhase phase = CapturePhase::preparing;
  AfterCapture after = AfterCapture::edit;
  // Window work of a committing step (showing the overlays, entering the editor) runs without the lock;
  // meanwhile the session cannot be taken, and an end asked for then is carried out when the step is done.
  bool committing = false;
  bool end_requested = false;
};

// Wakes every waiter registered at the moment of the notification; nothing is stored for later waiters, so a
// waiter registers (notes the epoch) before it checks and waits only for a later epoch.
class ChangeNotification {
 public:
  std::uint64_t register_waiter() const;
  // Waits until a notification after `epoch` or the deadline; true when notified.
  bool wait(std::uint64_t epoch, core::MonoTime deadline, const core::Clock& clock) const;
  void notify_all();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::uint64_t epoch_ = 0;
};

class CaptureState {
 public:
  core::Guarded<std::optional<CaptureSession>> session{"capture_state_poisoned"};
  ChangeNotification changes;
  std::atomic<bool> tearing_down{false};
  std::atomic<bool> starting{false};
  // The overlay windows' first-show pictures of the session being handed over beside the pages' set-up:
  // the show of the overlays waits a moment for them.
  std::mutex backdrops_mutex;
  std::string backdrops_session;
  std::shared_ptr<core::OneShot<void>> backdrops_handed;
};

// Clears a flag of CaptureState once, when cleared or dropped.
class FlagHandle {
 public:
  FlagHandle() = default;
  FlagHandle(CaptureState* state, std::atomic<bool> CaptureState::*flag) : state_(state), flag_(flag) {}
  FlagHandle(FlagHandle&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), flag_(other.flag_) {}
  FlagHandle& operator=(FlagHandle&& other) noexcept;
  FlagHandle(const FlagHandle&) = delete;
  FlagHandle& operator=(const FlagHandle&) = delete;
  ~FlagHandle() { clear(); }
  void clear();

 private:
  CaptureState* state_ = nullptr;
  std::atomic<bool> CaptureState::*flag_ = nullptr;
};

struct TakenSession {
  CaptureSession session;
  FlagHandle tearing_down;  // clear it after the teardown
};

// The session operations; "current" means a session with this id exists.
core::Status begin_capture_session(CaptureState& state, const std::string& id,
                                   std::vector<CaptureMonitor> monitors, CaptureMode mode, AfterCapture after,
                                   core::MonoTime now);
core::Status set_capture_overlay_labels(CaptureState& state, const std::string& id,
                                        const std::vector<CaptureMonitor>& monitors);
core::Status record_pet_visibility(CaptureState& state, const std::string& id, bool visible);
core::Status record_workbench_visibility(CaptureState& state, const std::string& id, bool visible);
core::Status record_hidden_pins(CaptureState& state, const std::string& id, std::vector<std::string> labels);
core::Result<FlagHandle> mark_capture_starting(CaptureState& state, const std::string& id);
// starting := false, then the waiters are woken.
void clear_capture_starting(FlagHandle& handle);
void notify_capture_waiters(CaptureState& state);

// What an overlay window sees of the session.
struct OverlayView {
  std::string session_id;
  CaptureMonitor monitor;
  std::vector<PhysicalRect> window_candidates;
  std::optional<PhysicalRect> selection;
  std::uint32_t editor_width = 0;
  std::uint32_t editor_height = 0;
  CaptureMode mode = CaptureMode::auto_;
  CapturePhase phase = CapturePhase::preparing;
  AfterCapture after = AfterCapture::edit;
};
core::Result<OverlayView> read_overlay_view(CaptureState& state, std::string_view label);
// The CaptureOverlayContext of a view, keys in their order.
nlohmann::ordered_json overlay_context_json(const OverlayView& view);

core::Result<std::pair<std::uint32_t, std::uint32_t>> begin_capture_export(CaptureState& state,
                                                                           const std::string& id,
                                                                           std::string_view label);
bool restore_capture_editing(CaptureState& state, const std::string& id);
// Takes the session out for its teardown: the caller forces it, or the phase is at most editing. While a
// committing step runs, nothing is taken and the end is carried out by that step: `deferred` says so.
std::optional<TakenSession> take_capture_session(CaptureState& state, const std::string& id, bool force,
                                                 bool* deferred = nullptr);
bool is_capture_session_current(CaptureState& state, const std::string& id);
// True while a session exists or one is being torn down; a broken lock counts as active.
bool is_capture_active(CaptureState& state);
bool is_capture_active(const shell::AppContext& app);

// Record look-ups.
const FrozenFrame* find_frozen_frame(const std::vector<FrozenFrame>& frames, std::string_view monitor_id);
FrozenFrame copy_frozen_frame(const FrozenFrame& frame);
bool has_frozen_frame(const std::vector<FrozenFrame>& frames, std::string_view monitor_id);
std::vector<std::string> collect_overlay_labels(const std::vector<CaptureMonitor>& monitors);
const CaptureMonitor* find_monitor_by_label(const std::vector<CaptureMonitor>& monitors,
                                            std::string_view label);
bool monitor_ids_differ(const std::vector<CaptureMonitor>& a, const std::vector<CaptureMonitor>& b);

}  // namespace tavolet::capture

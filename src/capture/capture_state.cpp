/*
 * Moves one optional session record through its phases; each operation takes the session lock,
 * checks the id or phase, and changes the record before letting go. begin_capture_session puts the
 * session in, the labels and visibility notes are added early on, overlay windows read it as an
 * OverlayView, export moves it from editing to exporting and back, and take_capture_session moves
 * it out. The starting and tearing_down flags sit beside the lock and are cleared through a
 * FlagHandle, so they can cover work that outlasts one locked step. The rest converts rectangles
 * and enum names to and from JSON and searches plain vectors of records.
 */
#include "capture/capture_state.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "shell/app_context.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Shared by an unknown id, a wrong phase and a wrong label, so the error text does not tell the
// caller which check refused it.
constexpr std::string_view kInvalidSession = "invalid_capture_session";

// Number picks the rule for the fields: an integral type takes whole numbers from 0 to 4294967295,
// a floating type takes any JSON number, negative ones included.
template <class Rect, class Number>
Rect read_rect(const json& in) {
  auto number = [](const json& value) -> Number {
    if constexpr (std::is_integral_v<Number>) {
      // A value built from a signed C++ integer can be non-negative without being stored as
      // unsigned, so both forms pass; -1 is refused, and so is 12.0, which is stored as a float.
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        throw json::type_error::create(302, "expected an unsigned 32-bit integer", &value);
      const auto v = value.get<std::uint64_t>();
      // Checked before the cast, which would wrap: 4294967296 would become 0.
      if (v > 0xFFFFFFFFull) throw json::out_of_range::create(406, "integer out of range", &value);
      return static_cast<Number>(v);
    } else {
      if (!value.is_number()) throw json::type_error::create(302, "expected a number", &value);
      return value.get<Number>();
    }
  };
  if (in.is_array()) {
    if (in.size() != 4) throw json::type_error::create(302, "expected an array of four numbers", &in);
    return Rect{number(in[0]), number(in[1]), number(in[2]), number(in[3])};
  }
  if (!in.is_object()) throw json::type_error::create(302, "expected an object or an array", &in);
  // All four keys are looked for before one is converted, so a missing height is reported even
  // when x has the wrong type. Extra keys are ignored.
  for (const char* key : {"x", "y", "width", "height"})
    if (!in.contains(key))
      throw json::out_of_range::create(403, std::string("missing field `") + key + "`", &in);
  return Rect{number(in.at("x")), number(in.at("y")), number(in.at("width")), number(in.at("height"))};
}

// The two arrays run in parallel, and N forces them to the same length; the index of the matching
// name picks the value. Matching is exact, including case.
template <class E, std::size_t N>
E read_variant(const json& in, const std::string_view (&names)[N], const E (&values)[N]) {
  if (!in.is_string()) throw json::type_error::create(302, "expected a string", &in);
  const auto text = in.get<std::string>();
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return values[i];
    // Collects the accepted names for the error below while searching; for the modes it ends up as
    // auto, region, window or screen, each in backquotes.
    expected += (i ? (i + 1 == N ? " or `" : ", `") : "`") + std::string(names[i]) + "`";
  }
  throw json::other_error::create(501, "unknown variant `" + text + "`, expected one of " + expected, &in);
}

// Indexed by the enum's number in capture_mode_name and paired by position with kModes when
// reading, so both arrays must follow the order of CaptureMode.
constexpr std::string_view kModeNames[] = {"auto", "region", "window", "screen"};
constexpr CaptureMode kModes[] = {CaptureMode::auto_, CaptureMode::region, CaptureMode::window,
                                  CaptureMode::screen};
constexpr std::string_view kAfterNames[] = {"edit", "copy", "save", "ocr", "ask_ai"};
constexpr AfterCapture kAfters[] = {AfterCapture::edit, AfterCapture::copy, AfterCapture::save,
                                    AfterCapture::ocr, AfterCapture::ask_ai};

// Call it with the session lock held; the id is read only if a session exists.
bool current(const std::optional<CaptureSession>& session, const std::string& id) {
  return session && session->id == id;
}

}  // namespace

ordered_json physical_rect_json(const PhysicalRect& rect) {
  ordered_json out;
  out["x"] = rect.x;
  out["y"] = rect.y;
  out["width"] = rect.width;
  out["height"] = rect.height;
  return out;
}
// Plain json sorts its keys, so this form comes out as height, width, x, y; use physical_rect_json
// where x must come first.
void to_json(json& out, const PhysicalRect& rect) {
  out = json(physical_rect_json(rect));
}
void from_json(const json& in, PhysicalRect& rect) {
  rect = read_rect<PhysicalRect, std::uint32_t>(in);
}
void from_json(const json& in, LogicalRect& rect) {
  rect = read_rect<LogicalRect, double>(in);
}

std::string_view capture_mode_name(CaptureMode mode) {
  return kModeNames[static_cast<int>(mode)];
}
std::string_view capture_mode_log_name(CaptureMode mode) {
  static constexpr std::string_view names[] = {"Auto", "Region", "Window", "Screen"};
  return names[static_cast<int>(mode)];
}
std::string_view after_capture_name(AfterCapture after) {
  return kAfterNames[static_cast<int>(after)];
}
std::string_view after_capture_log_name(AfterCapture after) {
  static constexpr std::string_view names[] = {"Edit", "Copy", "Save", "Ocr", "AskAi"};
  return names[static_cast<int>(after)];
}
std::string_view capture_phase_name(CapturePhase phase) {
  static constexpr std::string_view names[] = {"preparing", "selecting", "editing", "scrolling", "exporting"};
  return names[static_cast<int>(phase)];
}
void from_json(const json& in, CaptureMode& mode) {
  mode = read_variant(in, kModeNames, kModes);
}
void from_json(const json& in, AfterCapture& after) {
  after = read_variant(in, kAfterNames, kAfters);
}

// Nothing is recorded per waiter; the number is a snapshot to hand to wait(). If it is 7 and a
// notification arrives before wait() is called, the epoch is 8 and the condition there already
// holds.
std::uint64_t ChangeNotification::register_waiter() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool ChangeNotification::wait(std::uint64_t epoch, core::MonoTime deadline, const core::Clock& clock) const {
  std::unique_lock lock(mutex_);
  return clock.wait_until(lock, changed_, deadline, {}, [&] { return epoch_ != epoch; });
}

void ChangeNotification::notify_all() {
  {
    // Counting under the mutex keeps a waiter from testing the old epoch and then missing the
    // wake-up just before it sleeps. The lock is dropped before notifying so that woken threads do
    // not run straight into it.
    std::lock_guard lock(mutex_);
    ++epoch_;
  }
  changed_.notify_all();
}

// The flag already held is cleared first, because overwriting the pointer would leave it set with
// no handle to clear it. The source is left with a null state_, so its destructor does nothing.
// Without the self check, assigning a handle to itself would clear its flag.
FlagHandle& FlagHandle::operator=(FlagHandle&& other) noexcept {
  if (this != &other) {
    clear();
    state_ = std::exchange(other.state_, nullptr);
    flag_ = other.flag_;
  }
  return *this;
}

void FlagHandle::clear() {
  if (!state_) return;
  (state_->*flag_).store(false);
  // The flag is already false when the waiters wake, so their recheck sees the change. Nulling
  // state_ turns later calls and the destructor into no-ops. The pointer is not owned:
  // CaptureState must outlive the handle.
  std::exchange(state_, nullptr)->changes.notify_all();
}

// An id of nothing but white space is refused, yet an accepted id is stored untrimmed, so later
// calls must pass exactly the same text.
Status begin_capture_session(CaptureState& state, const std::string& id, std::vector<CaptureMonitor> monitors,
                             CaptureMode mode, AfterCapture after, core::MonoTime now) {
  if (core::trim_white_space(id).empty() || monitors.empty()) return fail(std::string(kInvalidSession));
  auto guard = TRY(state.session.lock());
  // An empty slot is not enough: tearing_down covers a session already taken out but not yet
  // cleaned up, and starting covers a start whose session ended before the start did.
  if (guard->has_value() || state.tearing_down.load() || state.starting.load())
    return fail("capture_already_active");
  CaptureSession session;
  session.id = id;
  session.monitors = std::move(monitors);
  session.created_at = now;
  session.mode = mode;
  session.after = after;
  *guard = std::move(session);
  return ok();
}

Status set_capture_overlay_labels(CaptureState& state, const std::string& id,
                                  const std::vector<CaptureMonitor>& monitors) {
  auto guard = TRY(state.session.lock());
  auto& session = *guard;
  // The whole list is checked before a label is written, so a refusal changes nothing. Sizes are
  // compared because monitor_ids_differ looks only at the shared length. Position decides which
  // monitor gets which label.
  if (!current(session, id) || session->phase > CapturePhase::selecting || !session->ready_overlays.empty() ||
      session->monitors.size() != monitors.size() || monitor_ids_differ(session->monitors, monitors))
    return fail(std::string(kInvalidSession));
  for (std::size_t i = 0; i < monitors.size(); ++i)
    session->monitors[i].overlay_label = monitors[i].overlay_label;
  return ok();
}

namespace {
// Runs change with the lock held, and not at all when the session is another one or past
// preparing, so change must stay short.
template <class F>
Status while_preparing(CaptureState& state, const std::string& id, F&& change) {
  auto guard = TRY(state.session.lock());
  auto& session = *guard;
  if (!current(session, id) || session->phase != CapturePhase::preparing)
    return fail(std::string(kInvalidSession));
  change(*session);
  return ok();
}
}  // namespace

Status record_pet_visibility(CaptureState& state, const std::string& id, bool visible) {
  return while_preparing(state, id, [&](CaptureSession& s) { s.pet_was_visible = visible; });
}
Status record_workbench_visibility(CaptureState& state, const std::string& id, bool visible) {
  return while_preparing(state, id, [&](CaptureSession& s) { s.workbench_was_visible = visible; });
}
// Replaces the stored list instead of adding to it, so a second call must carry all the labels.
Status record_hidden_pins(CaptureState& state, const std::string& id, std::vector<std::string> labels) {
  return while_preparing(state, id, [&](CaptureSession& s) { s.hidden_pins = std::move(labels); });
}

Result<FlagHandle> mark_capture_starting(CaptureState& state, const std::string& id) {
  auto guard = TRY(state.session.lock());
  if (!current(*guard, id) || (*guard)->phase > CapturePhase::selecting)
    return fail(std::string(kInvalidSession));
  bool expected = false;
  // Test and set in one step, so one start at a time gets a handle; with a plain store two handles
  // could share the flag and the first one dropped would clear it for both. The caller must keep
  // the handle for as long as its start runs.
  if (!state.starting.compare_exchange_strong(expected, true)) return fail("capture_already_active");
  return FlagHandle(&state, &CaptureState::starting);
}

void clear_capture_starting(FlagHandle& handle) {
  handle.clear();
}

void notify_capture_waiters(CaptureState& state) {
  state.changes.notify_all();
}

Result<OverlayView> read_overlay_view(CaptureState& state, std::string_view label) {
  auto guard = TRY(state.session.lock());
  const auto& session = *guard;
  if (!session) return fail(std::string(kInvalidSession));
  // Up to selecting, each monitor's overlay is served; from editing on, only the editor's. An
  // unset editor_label compares unequal to every label and so refuses too.
  if (session->phase > CapturePhase::selecting && session->editor_label != label)
    return fail(std::string(kInvalidSession));
  const CaptureMonitor* monitor = find_monitor_by_label(session->monitors, label);
  if (!monitor) return fail(std::string(kInvalidSession));
  OverlayView view;
  view.session_id = session->id;
  view.monitor = *monitor;
  view.mode = session->mode;
  view.phase = session->phase;
  view.after = session->after;
  // The list stays empty outside selecting, and also when this monitor has no frozen frame.
  if (session->phase == CapturePhase::selecting)
    if (const auto* frame = find_frozen_frame(session->frozen_frames, monitor->monitor_id))
      view.window_candidates = frame->window_candidates;
  // An editing capture brings its own size, which need not be the monitor's. Without one, the
  // monitor's full size is reported and the selection stays unset.
  if (session->editing) {
    view.selection = session->editing->selection;
    view.editor_width = session->editing->width;
    view.editor_height = session->editing->height;
  } else {
    view.editor_width = monitor->width;
    view.editor_height = monitor->height;
  }
  return view;
}

// Works on the copied view alone, so the JSON is built without the session lock.
ordered_json overlay_context_json(const OverlayView& view) {
  ordered_json monitor;
  monitor["monitorId"] = view.monitor.monitor_id;
  monitor["physicalX"] = view.monitor.x;
  monitor["physicalY"] = view.monitor.y;
  monitor["physicalWidth"] = view.monitor.width;
  monitor["physicalHeight"] = view.monitor.height;
  monitor["scaleFactor"] = view.monitor.scale_factor;
  ordered_json out;
  out["sessionId"] = view.session_id;
  out["monitor"] = std::move(monitor);
  out["overlayLabel"] = view.monitor.overlay_label;
  out["phase"] = capture_phase_name(view.phase);
  out["initialSelection"] = view.selection ? physical_rect_json(*view.selection) : ordered_json(nullptr);
  out["editorPhysicalWidth"] = view.editor_width;
  out["editorPhysicalHeight"] = view.editor_height;
  // Made an array up front so that an empty list is sent as [] and not as null.
  auto candidates = ordered_json::array();
  for (const auto& rect : view.window_candidates) candidates.push_back(physical_rect_json(rect));
  out["windowCandidates"] = std::move(candidates);
  out["mode"] = capture_mode_name(view.mode);
  out["afterCapture"] = after_capture_name(view.after);
  return out;
}

Result<std::pair<std::uint32_t, std::uint32_t>> begin_capture_export(CaptureState& state,
                                                                     const std::string& id,
                                                                     std::string_view label) {
  auto guard = TRY(state.session.lock());
  auto& session = *guard;
  // The phase changes under the same lock as this check, so a second export request finds
  // exporting and is refused. restore_capture_editing is the way back.
  if (!current(session, id) || session->phase != CapturePhase::editing || session->committing ||
      !session->editor_label || *session->editor_label != label || !session->editing)
    return fail(std::string(kInvalidSession));
  session->phase = CapturePhase::exporting;
  return std::pair{session->editing->width, session->editing->height};
}

// Leads back from scrolling or exporting only; a late call cannot push a session that is still
// selecting into editing. A failed lock also gives false.
bool restore_capture_editing(CaptureState& state, const std::string& id) {
  auto guard = state.session.lock();
  if (!guard) return false;
  auto& session = **guard;
  if (!current(session, id) ||
      (session->phase != CapturePhase::scrolling && session->phase != CapturePhase::exporting))
    return false;
  session->phase = CapturePhase::editing;
  return true;
}

// When several callers end the same session, one of them receives it: the record is moved out and
// reset under one lock, and the others then find no current session.
std::optional<TakenSession> take_capture_session(CaptureState& state, const std::string& id, bool force,
                                                 bool* deferred) {
  if (deferred) *deferred = false;
  auto guard = state.session.lock();
  if (!guard) return std::nullopt;
  auto& session = **guard;
  if (!current(session, id) || (!force && session->phase > CapturePhase::editing)) return std::nullopt;
  // This holds for forced calls too. It comes after the phase check, so an unforced call refused
  // during exporting leaves no end request behind.
  if (session->committing) {
    session->end_requested = true;
    if (deferred) *deferred = true;
    return std::nullopt;
  }
  TakenSession taken{std::move(*session), {}};
  // A moved-from optional still has a value, so without the reset the emptied session would count
  // as an existing one.
  session.reset();
  // Raised before the lock is released, so no one can see a moment with neither a session nor a
  // teardown. The FlagHandle only clears the flag; setting it is up to this line.
  state.tearing_down.store(true);
  taken.tearing_down = FlagHandle(&state, &CaptureState::tearing_down);
  state.changes.notify_all();
  return taken;
}

// The answer can be outdated as soon as the lock is released; changes to the session need their
// own check under the lock.
bool is_capture_session_current(CaptureState& state, const std::string& id) {
  auto guard = state.session.lock();
  return guard && current(**guard, id);
}

bool is_capture_active(CaptureState& state) {
  if (state.tearing_down.load()) return true;
  auto guard = state.session.lock();
  if (!guard) {
    core::log::error(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "is_active")
        .kv("status", "error")
        .kv("code", "state_lock_failed");
    return true;
  }
  // The flag is read again because take_capture_session may have run between the first test and
  // the lock: the session is then gone, but the flag is set.
  return (*guard)->has_value() || state.tearing_down.load();
}

bool is_capture_active(const shell::AppContext& app) {
  auto state = app.find<CaptureState>();
  return state && is_capture_active(*state);
}

// The pointer leads into the caller's vector and is good only while that vector is unchanged, for
// a session's frames only under the lock. The first match wins.
const FrozenFrame* find_frozen_frame(const std::vector<FrozenFrame>& frames, std::string_view monitor_id) {
  for (const auto& frame : frames)
    if (frame.monitor_id == monitor_id) return &frame;
  return nullptr;
}

FrozenFrame copy_frozen_frame(const FrozenFrame& frame) {
  FrozenFrame copy = frame;  // the PNG buffer is shared, everything else copied
  copy.pixels = nullptr;     // but the overlay window's, which only the start hands over
  return copy;
}

bool has_frozen_frame(const std::vector<FrozenFrame>& frames, std::string_view monitor_id) {
  return find_frozen_frame(frames, monitor_id) != nullptr;
}

std::vector<std::string> collect_overlay_labels(const std::vector<CaptureMonitor>& monitors) {
  std::vector<std::string> out;
  out.reserve(monitors.size());
  for (const auto& monitor : monitors) out.push_back(monitor.overlay_label);
  return out;
}

const CaptureMonitor* find_monitor_by_label(const std::vector<CaptureMonitor>& monitors,
                                            std::string_view label) {
  for (const auto& monitor : monitors)
    if (monitor.overlay_label == label) return &monitor;
  return nullptr;
}

// Compares by position over the shorter length: A, B against B, A differs, while A against A, B
// does not, so callers must compare the sizes themselves.
bool monitor_ids_differ(const std::vector<CaptureMonitor>& a, const std::vector<CaptureMonitor>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i].monitor_id != b[i].monitor_id) return true;
  return false;
}

}  // namespace tavolet::capture

/*
 * Keeps a map of pooled windows in step with the real ones and moves each entry from idle to
 * bound, to resetting and back to idle. The pre-warm fills the map and creates the windows, a
 * session reserves them, and the page's two reports make an entry reservable again. The map's lock
 * covers only the entries: windows are created and destroyed outside it, so code that comes back
 * to an entry later checks its generation or session id first. Timed watches evict entries whose
 * page stays silent. Whoever erases an entry then destroys its window.
 */
#include "capture/capture_pool.h"

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/capture_state.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/app_context.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Status;

namespace {

// Without a runtime this gives a default stop token, which can never report a stop, so a sleep
// that uses it simply runs to its due time.
std::stop_token runtime_stop(shell::AppContext& app) {
  auto* runtime = app.runtime();
  return runtime ? runtime->stop_token() : std::stop_token{};
}

void destroy_ignoring_failure(shell::AppContext& app, const std::string& label) {
  auto& windows = *app.platform().windows;
  if (windows.has_window(label))
    core::ignore_error(windows.destroy_window(label),
                       "a window that cannot be destroyed is left to the next pre-warm");
}

}  // namespace

// The index counts monitors and does not identify one: three monitors use indexes 0 to 2, and
// swapping one monitor for another leaves the labels as they are.
std::string pooled_label(std::size_t index) {
  return std::string(kPooledLabelPrefix) + std::to_string(index);
}

nlohmann::json capture_session_event(const std::string& session_id) {
  return nlohmann::json{{"sessionId", session_id}};
}

std::string generation_script(std::uint64_t generation) {
  return "window.__CAPTURE_POOL_GENERATION__ = " + std::to_string(generation) + ";";
}

// The due time is fixed before the task is queued, so time spent waiting for a pool thread counts
// towards the delay. The task holds the app by reference, so the app must outlive it.
void schedule_capture_prewarm(shell::AppContext& app) {
  const auto due = app.clock().now() + kPrewarmDelay;
  app.spawn_blocking([&app, due] {
    if (!app.clock().sleep_until(due, runtime_stop(app))) return;
    if (auto warmed = prewarm_capture_windows(app); !warmed)
      core::log::warn(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "prewarm")
          .kv("status", "degraded")
          .kv("code", "capture_pool_prepare_failed");
  });
}

// Brings the pool to one entry per monitor in steps: drop idle entries whose window is gone, erase
// surplus entries and add missing ones under the lock, destroy leftover windows, then create the
// new ones. A failure to create one window is logged and does not stop the others.
Status prewarm_capture_windows(shell::AppContext& app) {
  auto pool = app.find<CapturePoolState>();
  auto capture = app.find<CaptureState>();
  if (!pool || !capture) return fail("capture_pool_state_failed");
  bool expected = false;
  // Only one pre-warm runs at a time; a second call returns ok at once and leaves the work to the
  // first.
  if (!pool->prewarm_running.compare_exchange_strong(expected, true)) return ok();
  // Clears the flag on every way out, including the early returns hidden in TRY. It is set up only
  // after the exchange succeeded, so a call that lost cannot clear the winner's flag.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{pool->prewarm_running};
  if (is_capture_active(*capture)) return ok();
  const auto started = app.clock().now();
  // The listing accepts only letters, digits and "-" as a session id, so this fixed word passes
  // although no session exists.
  auto monitors = TRY(list_capture_monitors(*app.platform().screen, "prewarm"));
  const std::size_t n = monitors.size();
  // The grab's shared segment and frame buffers are built now, not at the first key of the run.
  std::vector<std::size_t> frame_bytes;
  // Four bytes a pixel: 1920 x 1080 gives 8,294,400. The cast comes first so that the product is
  // computed in size_t.
  for (const auto& monitor : monitors) frame_bytes.push_back(std::size_t(monitor.width) * monitor.height * 4);
  app.platform().screen->prepare_grabs(frame_bytes);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back(pooled_label(i));
  auto& windows = *app.platform().windows;
  for (const auto& label : labels)
    if (!windows.has_window(label)) remove_pool_entry_if(*pool, label, std::nullopt);

  std::vector<std::string> stale;
  std::vector<std::pair<std::string, std::uint64_t>> fresh;
  {
    auto guard = TRY(pool->entries.lock());
    for (auto it = guard->begin(); it != guard->end();) {
      const bool wanted = std::find(labels.begin(), labels.end(), it->first) != labels.end();
      // A surplus entry that is bound stays, because a session is using its window. One that is
      // resetting goes, and a late reset report from its page then gets
      // "capture_pool_window_missing".
      if (!wanted && it->second.binding != PoolBinding::bound) {
        stale.push_back(it->first);
        it = guard->erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& label : labels) {
      if (guard->contains(label)) continue;
      // fetch_add returns the old value, so the first generation is 1 and the entry's default of 0
      // is not handed out.
      const std::uint64_t generation = pool->generation.fetch_add(1) + 1;
      (*guard)[label] = CapturePoolEntry{PoolBinding::idle, {}, generation, false, false};
      // The entry goes in before its window exists, so that the page's first report finds it. With
      // created and ready both false it cannot be reserved yet.
      fresh.emplace_back(label, generation);
    }
  }
  // A window standing under a label that had no entry belongs to nobody (a creation its caller gave up on
  // finished after all): it goes, or the index could never be rebuilt.
  for (const auto& [label, generation] : fresh) stale.push_back(label);
  for (const auto& label : stale)
    if (windows.has_window(label) && !windows.destroy_window(label))
      return fail("capture_pool_destroy_failed");
  for (const auto& [label, generation] : fresh) {
    // Checked again for each window, since a capture may have begun during the previous creation.
    // The unused entry is removed so that a later pre-warm adds it afresh.
    if (is_capture_active(*capture)) {
      remove_pool_entry_if(*pool, label, std::nullopt);
      continue;
    }
    if (auto created = create_capture_overlay_window(app, label, generation); !created) {
      remove_pool_entry_if(*pool, label, std::nullopt);
      core::log::warn(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "prewarm_window")
          .kv("status", "degraded")
          .kv("detail", created.error());
      continue;
    }
    // The lock was free during the creation, so the entry may have been erased or replaced since.
    // Only the same generation may be marked created; otherwise the new window has no entry and is
    // destroyed. The page may already have set ready by now, which is fine because reserving needs
    // both flags in either order.
    bool kept = false;
    if (auto guard = pool->entries.lock()) {
      auto it = (*guard)->find(label);
      if (it != (*guard)->end() && it->second.generation == generation) {
        it->second.created = true;
        kept = true;
      }
    }
    if (!kept) {
      destroy_ignoring_failure(app, label);
      continue;
    }
    watch_pool_initialization(app, label, generation);
  }
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "prewarm")
      .kv("status", "completed")
      .kv("monitor_count", n)
      .kv("elapsed_ms",
          std::max<std::int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - started).count(), 0));
  return ok();
}

Status create_capture_overlay_window(shell::AppContext& app, const std::string& label,
                                     std::optional<std::uint64_t> generation) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.title = std::string(kCaptureOverlayTitle);
  // No size of its own: a session gives it its monitor's position and size before it is shown.
  spec.logical_width = 1;
  spec.logical_height = 1;
  spec.resizable = false;
  spec.transparent = true;
  // The page covers every pixel of its monitor with the frozen frame. Until the page's first paint after
  // the show the window shows its backdrop, the frame the start hands it; without a compositor an alpha
  // channel would only cost the display server a blend of the whole monitor at every paint (under X about
  // 80 ms of server time for each show).
  spec.opaque_without_compositor = true;
  spec.page = std::string(kCapturePage);
  // A window made without a generation gets no script, so its page has no pool number to report.
  if (generation) spec.init_script = generation_script(*generation);
  TRY(app.platform().windows->create_window(spec));
  if (auto disabled = disable_window_transitions(app, label); !disabled)
    core::log::warn(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "disable_transitions")
        .kv("detail", disabled.error());
  return ok();
}

Status disable_window_transitions(shell::AppContext& app, std::string_view label) {
  auto handle = app.platform().windows->native_handle(label);
  if (!handle || *handle == 0) return fail("capture_window_handle_failed");
  return ok();
}

// Without a session only an idle entry matches; with one, only an entry bound to or resetting from
// that session. An entry bound to "a" survives a call with no session or with "b" and is erased by
// a call with "a". True means this call erased it, so just one caller goes on to destroy the
// window.
bool remove_pool_entry_if(CapturePoolState& pool, std::string_view label,
                          const std::optional<std::string>& expected_session) {
  auto guard = pool.entries.lock();
  if (!guard) return false;
  auto it = (*guard)->find(label);
  if (it == (*guard)->end()) return false;
  const auto& entry = it->second;
  const bool matches = expected_session
                           ? (entry.binding != PoolBinding::idle && entry.session_id == *expected_session)
                           : entry.binding == PoolBinding::idle;
  if (!matches) return false;
  (*guard)->erase(it);
  return true;
}

// All or nothing: the first loop checks every label and the second binds them, under one lock, so
// a refusal leaves no entry half reserved. With two labels of which one is not ready, neither is
// bound.
bool reserve_pooled_windows(CapturePoolState& pool, const std::vector<std::string>& labels,
                            const std::string& session_id) {
  auto guard = pool.entries.lock();
  if (!guard) return false;
  for (const auto& label : labels) {
    auto it = (*guard)->find(label);
    if (it == (*guard)->end() || !it->second.reservable()) return false;
  }
  for (const auto& label : labels) {
    auto& entry = (*guard)->find(label)->second;
    entry.binding = PoolBinding::bound;
    entry.session_id = session_id;
  }
  return true;
}

// The entry goes first, so no session can reserve a window that is being destroyed. If the entry
// does not match, the window is left alone.
void discard_pool_window(shell::AppContext& app, const std::string& label,
                         const std::optional<std::string>& expected_session) {
  auto pool = app.find<CapturePoolState>();
  if (!pool || !remove_pool_entry_if(*pool, label, expected_session)) return;
  auto& windows = *app.platform().windows;
  if (!windows.has_window(label)) return;
  if (auto destroyed = windows.destroy_window(label); !destroyed)
    core::log::error(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "pool_discard")
        .kv("status", "error")
        .kv("detail", destroyed.error());
}

// The session id stays in the entry, because both the page's reset report and the reset watch are
// matched against it.
bool mark_pool_resetting(CapturePoolState& pool, std::string_view label, const std::string& session_id) {
  auto guard = pool.entries.lock();
  if (!guard) return false;
  auto it = (*guard)->find(label);
  if (it == (*guard)->end() || it->second.binding != PoolBinding::bound ||
      it->second.session_id != session_id)
    return false;
  it->second.binding = PoolBinding::resetting;
  return true;
}

// The generation ties the timer to one window: if label 0 was rebuilt as generation 5, the timer
// of generation 4 finds a mismatch and does nothing. The checks and the erase share one lock, so a
// ready report cannot slip in between.
void watch_pool_initialization(shell::AppContext& app, const std::string& label, std::uint64_t generation) {
  const auto due = app.clock().now() + kPoolInitializeTimeout;
  app.spawn_blocking([&app, label, generation, due] {
    if (!app.clock().sleep_until(due, runtime_stop(app))) return;
    auto pool = app.find<CapturePoolState>();
    if (!pool) return;
    {
      auto guard = pool->entries.lock();
      if (!guard) return;
      auto it = (*guard)->find(label);
      if (it == (*guard)->end() || it->second.generation != generation || it->second.ready ||
          it->second.binding != PoolBinding::idle)
        return;
      (*guard)->erase(it);
    }
    destroy_ignoring_failure(app, label);
    core::log::warn(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "pool_initialize")
        .kv("status", "timeout")
        .kv("generation", generation);
  });
}

void watch_pool_reset(shell::AppContext& app, const std::string& label, const std::string& session_id) {
  const auto due = app.clock().now() + kPoolResetTimeout;
  app.spawn_blocking([&app, label, session_id, due] {
    if (!app.clock().sleep_until(due, runtime_stop(app))) return;
    auto pool = app.find<CapturePoolState>();
    // A page that reported in time has left its entry idle with no session id, and a later session
    // has a different id, so neither is evicted here.
    if (!pool || !remove_pool_entry_if(*pool, label, session_id)) return;
    destroy_ignoring_failure(app, label);
    core::log::warn(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "pool_reset")
        .kv("status", "timeout")
        .kv("session_id", session_id);
    // The eviction leaves the pool one window short, so a new pre-warm is scheduled to replace it.
    schedule_capture_prewarm(app);
  });
}

// Called again for an idle entry of the same generation, this just sets ready once more. The lock
// is released before logging.
Status capture_pool_initialized(CapturePoolState& pool, std::string_view label, std::uint64_t generation) {
  auto guard = TRY(pool.entries.lock());
  auto it = guard->find(label);
  if (it == guard->end()) return fail("capture_pool_window_missing");
  if (it->second.generation != generation) return fail("capture_pool_generation_mismatch");
  if (it->second.binding != PoolBinding::idle) return fail("capture_pool_busy");
  it->second.ready = true;
  guard.unlock();
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "pool_initialized")
      .kv("status", "ready")
      .kv("label", label);
  return ok();
}

// Only a resetting entry is released; one still bound is refused even for the right session.
// Created, ready and the generation are kept, so the window can be reserved again at once without
// another initialized report.
Status capture_pool_reset(CapturePoolState& pool, std::string_view label, const std::string& session_id) {
  auto guard = TRY(pool.entries.lock());
  auto it = guard->find(label);
  if (it == guard->end()) return fail("capture_pool_window_missing");
  if (it->second.binding != PoolBinding::resetting || it->second.session_id != session_id)
    return fail("invalid_capture_session");
  it->second.binding = PoolBinding::idle;
  it->second.session_id.clear();
  guard.unlock();
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "pool_reset")
      .kv("status", "released")
      .kv("session_id", session_id)
      .kv("label", label);
  return ok();
}

}  // namespace tavolet::capture

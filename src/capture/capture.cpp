/*
 * Turns the screen into frozen frames for a capture session: one PNG per monitor, the raw pixels
 * and the window rectangles a user can pick. Monitors are listed and checked against pixel limits
 * to make requests, and compose_capture_snapshots then grabs, encodes and stores the frames.
 * Grabbing comes first for all monitors; encoding and window listing overlap to save time. The
 * result is stored only if the session is still the one being prepared, which moves it on to
 * selecting. Monitor positions are desktop coordinates, while grab regions and window candidates
 * count from their monitor's corner. Helpers at the end build the overlay's backdrop and decode
 * exported PNGs.
 */
#include "capture/capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "shell/app_context.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;

namespace {

// Also returned for a region outside its monitor, an unknown monitor id and frames that do not
// match the session, so this code alone does not prove that the session id was wrong.
constexpr std::string_view kInvalidSession = "invalid_capture_session";

// Clamped at 0, so a start time later than now does not put a negative duration in the log.
std::int64_t elapsed_ms(const core::Clock& clock, core::MonoTime since) {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count(), 0);
}

// The 64-bit parameters keep the product of two 32-bit sides exact. A zero side gives 0 pixels and
// is refused.
bool pixel_count_allowed(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t pixels = width * height;
  return pixels >= 1 && pixels <= kMaxMonitorPixels;
}

// Accepts ASCII letters, digits and hyphens only, because the id becomes part of each overlay
// label.
bool session_id_text(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// Keeps the low 32 bits: handle 0x100000005 becomes "5". grab_request_pixels finds the handle
// again by comparing this text, so both sides have to shorten it the same way.
std::string monitor_id_text(std::uint64_t handle) {
  return std::to_string(static_cast<std::uint32_t>(handle & 0xFFFFFFFFu));
}

Result<CaptureMonitor> read_capture_monitor(const platform::ScreenMonitor& monitor,
                                            const std::string& session_id, std::size_t index) {
  // The scale is worked out in single precision, as the desktop reports it, then widened.
  const double scale = static_cast<double>(static_cast<float>(monitor.scale_factor));
  // Written as a negation so that NaN fails too: any comparison with NaN is false. Infinity passes
  // the first test and is caught by the second.
  if (!(scale > 0) || !std::isfinite(scale) || monitor.width == 0 || monitor.height == 0)
    return fail("monitor_enumeration_failed");
  CaptureMonitor out;
  out.monitor_id = monitor_id_text(monitor.handle);
  // Session "s1" and index 2 give the prefix followed by "s1-2"; the index keeps the labels of one
  // session distinct.
  out.overlay_label = std::string(kOverlayLabelPrefix) + session_id + "-" + std::to_string(index);
  out.scale_factor = scale;
  out.x = monitor.x;
  out.y = monitor.y;
  out.width = monitor.width;
  out.height = monitor.height;
  return out;
}

Result<std::vector<CaptureMonitor>> list_capture_monitors(platform::ScreenCapture& screen,
                                                          const std::string& session_id) {
  if (!session_id_text(session_id)) return fail(std::string(kInvalidSession));
  auto listed = TRY_OR(screen.list_monitors(), "monitor_enumeration_failed");
  if (listed.empty()) return fail("monitor_enumeration_failed");
  std::vector<CaptureMonitor> out;
  // One unreadable monitor fails the whole listing, so a successful result covers every monitor
  // and keeps the order of the platform's list.
  for (std::size_t i = 0; i < listed.size(); ++i)
    out.push_back(TRY_OR(read_capture_monitor(listed[i], session_id, i), "monitor_enumeration_failed"));
  return out;
}

Result<GrabbedPixels> grab_monitor_pixels(platform::ScreenCapture& screen, std::uint64_t handle,
                                          const PhysicalRect& region) {
  if (!pixel_count_allowed(region.width, region.height)) return fail("capture_monitor_too_large");
  // Listed afresh rather than taken from the caller, so a monitor that has gone or shrunk since
  // the request was made is noticed before the grab.
  auto monitors = TRY_OR(screen.list_monitors(), "monitor_enumeration_failed");
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [handle](const platform::ScreenMonitor& m) { return m.handle == handle; });
  if (it == monitors.end()) return fail("monitor_enumeration_failed");
  // The region counts from the monitor's corner. On a monitor 1920 wide, x 1000 with width 1000
  // ends at 2000 and is refused. The sums are 64-bit so that large values cannot wrap round and
  // pass.
  const std::uint64_t right = std::uint64_t(region.x) + region.width;
  const std::uint64_t bottom = std::uint64_t(region.y) + region.height;
  if (right > 0xFFFFFFFFull || bottom > 0xFFFFFFFFull || right > it->width || bottom > it->height)
    return fail(std::string(kInvalidSession));
  // Moves the region to desktop coordinates. A monitor left of the origin has a negative x: -1920
  // plus 100 gives -1820. The offset is never negative, so only the upper limit has to be tested.
  const std::int64_t x = std::int64_t(it->x) + region.x;
  const std::int64_t y = std::int64_t(it->y) + region.y;
  if (x > std::numeric_limits<std::int32_t>::max() || y > std::numeric_limits<std::int32_t>::max())
    return fail(std::string(kInvalidSession));
  auto direct = screen.grab_direct(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), region.width,
                                   region.height);
  // A direct grab counts only if it has the size asked for and exactly four bytes per pixel. Later
  // steps index the buffer by width and height and rely on this.
  if (direct && direct->width == region.width && direct->height == region.height &&
      direct->pixels.size() == std::size_t(region.width) * region.height * 4)
    return GrabbedPixels{{direct->width, direct->height, std::move(direct->pixels)}, kDirectBackend};
  // A grab that succeeded with the wrong size has no error of its own, so it is logged as an
  // invalid buffer. Either way the fallback gets its turn.
  const std::string code = direct ? "invalid_image_buffer" : direct.error().text();
  core::log::warn(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "direct_capture")
      .kv("status", "fallback")
      .kv("code", code)
      .kv("backend", kFallbackBackend);
  auto fallback = screen.grab_fallback(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                       region.width, region.height);
  // The fallback has to pass the same checks. After it there is no other way to grab, and its own
  // error text is replaced by the general code.
  if (!fallback || fallback->width != region.width || fallback->height != region.height ||
      fallback->pixels.size() != std::size_t(region.width) * region.height * 4)
    return fail("screen_capture_failed");
  return GrabbedPixels{{fallback->width, fallback->height, std::move(fallback->pixels)}, kFallbackBackend};
}

CaptureRequest build_session_monitor(const CaptureMonitor& monitor, const std::string& session_id,
                                     const std::vector<std::string>& overlay_labels, bool pet_was_visible) {
  // Starts at 0, 0 wherever the monitor lies on the desktop, because request regions are relative
  // to the monitor. The same rectangle serves as grab region and as frame.
  const PhysicalRect whole{0, 0, monitor.width, monitor.height};
  return CaptureRequest{session_id, monitor.monitor_id, monitor.overlay_label, overlay_labels, whole,
                        whole,      pet_was_visible};
}

Result<std::vector<CaptureRequest>> check_capture_pixel_budget(const std::string& session_id,
                                                               const std::vector<CaptureMonitor>& monitors) {
  if (core::trim_white_space(session_id).empty() || monitors.empty())
    return fail(std::string(kInvalidSession));
  std::uint64_t total = 0;
  for (const auto& monitor : monitors) {
    const std::uint64_t pixels = std::uint64_t(monitor.width) * monitor.height;
    // Each monitor is checked before it is added, and the total right after. The sum therefore
    // stops at most one monitor's limit above the session limit and cannot overflow.
    if (pixels == 0 || pixels > kMaxMonitorPixels) return fail("capture_monitor_too_large");
    total += pixels;
    if (total > kMaxSessionPixels) return fail("capture_session_too_large");
  }
  core::log::debug(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "prepare_budget")
      .kv("status", "accepted")
      .kv("session_id", session_id)
      .kv("monitor_count", monitors.size())
      .kv("pixels", total);
  // Collected once from the whole monitor list and copied into each request, so every request
  // knows the overlays of the entire session.
  const auto labels = collect_overlay_labels(monitors);
  std::vector<CaptureRequest> out;
  for (const auto& monitor : monitors)
    out.push_back(build_session_monitor(monitor, session_id, labels, false));
  return out;
}

namespace {

// The pixels of one request's monitor, with their log.
Result<GrabbedPixels> grab_request_pixels(platform::ScreenCapture& screen, const CaptureRequest& request,
                                          std::span<const platform::ScreenMonitor> handles) {
  const auto& clock = core::system_clock();
  const auto started = clock.now();
  core::log::debug(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "capture_monitor_pixels")
      .kv("status", "start")
      .kv("session_id", request.session_id)
      .kv("monitor_id", request.monitor_id)
      .kv("width", request.grab_region.width)
      .kv("height", request.grab_region.height);
  // Requests carry only the shortened text id; the full handle needed for the grab is recovered
  // here. If none matches, the start record above stays without a result record.
  auto handle = std::find_if(handles.begin(), handles.end(), [&](const platform::ScreenMonitor& m) {
    return monitor_id_text(m.handle) == request.monitor_id;
  });
  if (handle == handles.end()) return fail(std::string(kInvalidSession));
  auto grabbed = grab_monitor_pixels(screen, handle->handle, request.grab_region);
  // Logged before the error is returned, so a failed grab leaves its elapsed time too.
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "capture_monitor_pixels")
      .kv("status", grabbed ? "success" : "error")
      .kv("session_id", request.session_id)
      .kv("monitor_id", request.monitor_id)
      .kv("elapsed_ms", elapsed_ms(clock, started))
      .kv("backend", grabbed ? grabbed->backend : std::string_view("failed"));
  if (!grabbed) return fail(grabbed.error());
  return grabbed;
}

// The PNG frozen frame of grabbed pixels, with the monitor's window candidates.
Result<FrozenFrame> encode_frozen_frame(const CaptureRequest& request, const GrabbedPixels& grabbed,
                                        std::vector<PhysicalRect> candidates) {
  const auto& clock = core::system_clock();
  const auto grabbed_at = clock.now();
  const auto& frame = grabbed.frame;
  // The frame records the size of the grabbed pixels while its position comes from the request, so
  // the two have to agree before they are combined.
  if (frame.width != request.grab_region.width || frame.height != request.grab_region.height)
    return fail("invalid_image_buffer");
  if (!pixel_count_allowed(frame.width, frame.height)) return fail("capture_monitor_too_large");
  // The screen is opaque, and only the overlay page reads this frame, which it must decode before its window
  // may show: without an alpha channel there is less to deflate here and to fill in there.
  auto png = TRY_OR(core::encode_opaque_png_fast(frame), "snapshot_encode_failed");
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "encode_monitor_snapshot")
      .kv("status", "success")
      .kv("session_id", request.session_id)
      .kv("monitor_id", request.monitor_id)
      .kv("width", frame.width)
      .kv("height", frame.height)
      .kv("encoded_bytes", png.size())
      .kv("elapsed_ms", elapsed_ms(clock, grabbed_at));
  // The raw pixels are not set here. Callers that need them for the overlay window attach them
  // afterwards, since this function only borrows the grab.
  FrozenFrame out;
  out.monitor_id = request.monitor_id;
  out.window_candidates = std::move(candidates);
  out.image = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
  out.frame = request.frame;
  out.width = frame.width;
  out.height = frame.height;
  return out;
}

// Grabbed pixels held for the overlay window's picture (made once the pages are on their way, not while
// they wait for the frames), given back to the grabber for its next grab when the last holder lets go.
std::shared_ptr<const core::RgbaImage> kept_for_the_window(GrabbedPixels grabbed,
                                                          std::shared_ptr<platform::ScreenCapture> screen) {
  // The deleter owns a share of the grabber, which keeps it alive until the last picture is
  // released and the buffer can be returned.
  return std::shared_ptr<const core::RgbaImage>(new core::RgbaImage(std::move(grabbed.frame)),
                                                [screen = std::move(screen)](const core::RgbaImage* image) {
                                                  // Casting const away is allowed because the image
                                                  // was created non-const; only the shared view of it
                                                  // is const. The pixels are moved out before the
                                                  // object is deleted.
                                                  auto* owned = const_cast<core::RgbaImage*>(image);
                                                  screen->recycle(std::move(owned->pixels));
                                                  delete owned;
                                                });
}

// An unknown monitor gives an empty list instead of an error, so a frame can do without
// candidates.
std::vector<PhysicalRect> candidates_of(const CandidateMap& candidates, const std::string& monitor_id) {
  auto it = candidates.find(monitor_id);
  return it == candidates.end() ? std::vector<PhysicalRect>{} : it->second;
}

}  // namespace

Result<FrozenFrame> capture_monitor_snapshot(platform::ScreenCapture& screen, const CaptureRequest& request,
                                             std::span<const platform::ScreenMonitor> handles,
                                             const CandidateMap& candidates) {
  auto grabbed = TRY(grab_request_pixels(screen, request, handles));
  // Kept as a Result rather than unwrapped with TRY, so that the pixel buffer goes back to the
  // grabber below even when encoding fails.
  auto frame = encode_frozen_frame(request, grabbed, candidates_of(candidates, request.monitor_id));
  screen.recycle(std::move(grabbed.frame.pixels));
  return frame;
}

Result<CandidateListing> clip_window_candidates(std::span<const platform::ScreenWindow> windows,
                                                const std::vector<CaptureMonitor>& monitors) {
  CandidateListing out;
  // Indexing creates an empty list for each monitor. A monitor without windows thus still has an
  // entry, and the lookup below finds one for each.
  for (const auto& monitor : monitors) out.lists[monitor.monitor_id];
  for (const auto& window : windows) {
    // A property the platform could not read is absent. Testing for that first makes the
    // dereferences below valid.
    if (!window.title || !window.x || !window.y || !window.width || !window.height) {
      ++out.skipped;
      continue;
    }
    if (window.minimized || *window.width < 2 || *window.height < 2 ||
        core::trim_white_space(*window.title).empty()) {
      ++out.skipped;
      continue;
    }
    // Widened to 64 bits so that position plus size cannot overflow near the edge of the 32-bit
    // range.
    const std::int64_t wx = *window.x, wy = *window.y, ww = *window.width, wh = *window.height;
    for (const auto& monitor : monitors) {
      const std::int64_t mx = monitor.x, my = monitor.y, mw = monitor.width, mh = monitor.height;
      // Intersects window and monitor. A window at x 1800, 400 wide, across two monitors 1920 wide
      // gives x 1800, width 120 on the left one and x 0, width 280 on the right one. Overlaps
      // under 2 pixels in either direction are left out.
      const std::int64_t left = std::max(wx, mx), top = std::max(wy, my);
      const std::int64_t right = std::min(wx + ww, mx + mw), bottom = std::min(wy + wh, my + mh);
      if (right - left < 2 || bottom - top < 2) continue;
      auto list = out.lists.find(monitor.monitor_id);
      if (list == out.lists.end()) return fail(std::string(kInvalidSession));
      const PhysicalRect candidate{
          static_cast<std::uint32_t>(left - mx), static_cast<std::uint32_t>(top - my),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
      auto& rects = list->second;
      // Windows listed earlier win when the list is full or the rectangle is already there. Such a
      // rectangle is counted neither as accepted nor as skipped.
      if (rects.size() >= kMaxWindowCandidates ||
          std::find(rects.begin(), rects.end(), candidate) != rects.end())
        continue;
      rects.push_back(candidate);
      // Counts rectangles, not windows: one that spans two monitors can add two.
      ++out.accepted;
    }
  }
  return out;
}

namespace {

// Applies the limits of clip_window_candidates again, but against the frame's real size. A
// rectangle may touch the right or bottom edge but not cross it.
bool frame_fits(const FrozenFrame& frame) {
  if (frame.window_candidates.size() > kMaxWindowCandidates) return false;
  for (const auto& rect : frame.window_candidates) {
    const std::uint64_t right = std::uint64_t(rect.x) + rect.width;
    const std::uint64_t bottom = std::uint64_t(rect.y) + rect.height;
    if (rect.width < 2 || rect.height < 2 || right > 0xFFFFFFFFull || bottom > 0xFFFFFFFFull ||
        right > frame.width || bottom > frame.height)
      return false;
  }
  return true;
}

}  // namespace

namespace {

// The window candidates of every monitor, with their logs; a listing that fails leaves every list empty.
CandidateMap list_window_candidates(platform::ScreenCapture& screen,
                                    const std::vector<CaptureMonitor>& monitors, CaptureMode mode,
                                    const core::Clock& clock) {
  const auto listed_at = clock.now();
  CandidateMap candidates;
  // Each monitor has an entry from the start, so modes that do not pick windows return empty lists
  // without asking for the windows at all.
  for (const auto& monitor : monitors) candidates[monitor.monitor_id];
  if (mode == CaptureMode::auto_ || mode == CaptureMode::window) {
    auto listed = screen.list_windows();
    Result<CandidateListing> clipped = listed ? clip_window_candidates(*listed, monitors)
                                              : Result<CandidateListing>(fail("window_enumeration_failed"));
    if (clipped) {
      core::log::info(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "list_window_candidates")
          .kv("status", "success")
          .kv("accepted", clipped->accepted)
          .kv("skipped", clipped->skipped);
      candidates = std::move(clipped->lists);
    } else {
      // The error ends here: a capture without window candidates still works, so the caller is not
      // told to stop.
      core::log::error(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "list_window_candidates")
          .kv("status", "degraded")
          .kv("code", clipped.error());
      for (auto& [id, list] : candidates) list.clear();
    }
  }
  core::log::debug(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "list_window_candidates")
      .kv("elapsed_ms", elapsed_ms(clock, listed_at));
  return candidates;
}

}  // namespace

Status compose_capture_snapshots(shell::AppContext& app, ComposeInput input) {
  auto& clock = app.clock();
  auto& screen = *app.platform().screen;
  const auto settle_started = clock.now();
  // With no delay there were no windows to wait for, and the flush is left out as well.
  if (input.settle_delay > core::MonoClock::duration::zero()) {
    clock.sleep_for(input.settle_delay);
    // Hidden windows leave the screen once the server has handled the unmaps and a frame has been drawn.
    core::ignore_error(screen.flush(), "a flush that fails leaves only the settle delay");
  }
  // Used for the log record only; the session check further down goes by input.session_id.
  const std::string first_session =
      input.requests.empty() ? input.session_id : input.requests.front().session_id;
  core::log::info(kWindowingModule)
      .kv("target", "capture")
      .kv("action", "compositor_settle")
      .kv("status", "success")
      .kv("session_id", first_session)
      .kv("elapsed_ms", elapsed_ms(clock, settle_started));
  // One listing serves to match all requests to their handles.
  auto handles = TRY_OR(screen.list_monitors(), "monitor_enumeration_failed");
  // The pixels first, as the user left the screen; the windows are listed while the frames are encoded (the
  // listing asks the server a few questions per window), and every monitor after the first is encoded on a
  // thread of its own. List and frames describe the same moment within a few milliseconds.
  std::vector<GrabbedPixels> pixels;
  // Grabbed one after another on this thread. A failure returns before any background work has
  // started.
  for (const auto& request : input.requests)
    pixels.push_back(TRY(grab_request_pixels(screen, request, handles)));
  auto [listing_reply, listing] = core::make_one_shot<CandidateMap>(app.clock_ptr());
  // The task takes copies and shared pointers instead of references to this call's locals, because
  // an early return below may end the call while the listing is still running.
  app.spawn_blocking([screen = app.platform().screen, clock = app.clock_ptr(), monitors = input.monitors,
                      mode = input.mode,
                      reply = std::make_shared<core::Reply<CandidateMap>>(std::move(listing_reply))] {
    reply->send(list_window_candidates(*screen, monitors, mode, *clock));
  });
  std::vector<core::OneShot<Result<FrozenFrame>>> encoded;
  // Starts at 1: the first monitor is encoded on this thread, which would otherwise sit idle, so a
  // single monitor needs no encoding task.
  for (std::size_t i = 1; i < input.requests.size(); ++i) {
    auto [reply, frame] = core::make_one_shot<Result<FrozenFrame>>(app.clock_ptr());
    app.spawn_blocking(
        [screen = app.platform().screen, request = input.requests[i], grabbed = std::move(pixels[i]),
         reply = std::make_shared<core::Reply<Result<FrozenFrame>>>(std::move(reply))]() mutable {
          // The candidates are left empty because the listing may still be running; they are
          // filled in once both are done.
          auto frame = encode_frozen_frame(request, grabbed, {});
          // Wrapped after encoding, which still needs the pixels, and before the result is looked
          // at. If encoding failed, the wrapper is dropped and its deleter returns the buffer to
          // the grabber.
          auto kept = kept_for_the_window(std::move(grabbed), screen);
          if (frame) frame->pixels = std::move(kept);
          reply->send(std::move(frame));
        });
    encoded.push_back(std::move(frame));
  }
  std::vector<FrozenFrame> frames;
  if (!input.requests.empty()) {
    auto first = encode_frozen_frame(input.requests[0], pixels[0], {});
    auto kept = kept_for_the_window(std::move(pixels[0]), app.platform().screen);
    if (first) first->pixels = std::move(kept);
    // Unwrapped only after the pixels have been handed to their wrapper, so the buffer is recycled
    // on failure here too.
    frames.push_back(TRY(std::move(first)));
  }
  // Waits in request order, so the frames line up with the requests whichever encoder finishes
  // first. A task that never answered and one that answered with an error are told apart: the
  // first gets the general encoding code, the second keeps its own.
  for (auto& frame : encoded) {
    auto done = frame.wait();
    if (!done) return fail("snapshot_encode_failed", done.error().text());
    frames.push_back(TRY(std::move(*done)));
  }
  // A listing that never answered (the runtime stopping) degrades like a failed one: no candidates.
  auto candidates = listing.wait();
  if (!candidates)
    core::log::error(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "list_window_candidates")
        .kv("status", "degraded")
        .kv("code", candidates.error());
  for (auto& frame : frames)
    if (candidates) frame.window_candidates = candidates_of(*candidates, frame.monitor_id);

  auto state = app.find<CaptureState>();
  if (!state) return fail("capture_state_poisoned");
  {
    // The session is checked only now, under its lock, because it may have been cancelled or
    // replaced while the frames were being made.
    auto guard = TRY(state->session.lock());
    auto& session = *guard;
    if (!session || session->id != input.session_id || session->phase != CapturePhase::preparing ||
        session->monitors.size() != frames.size())
      return fail(std::string(kInvalidSession));
    // Equal counts, no repeated id and a matching monitor for each frame together mean that every
    // monitor has exactly one frame.
    std::set<std::string> seen;
    for (const auto& frame : frames) {
      auto monitor = std::find_if(session->monitors.begin(), session->monitors.end(),
                                  [&](const CaptureMonitor& m) { return m.monitor_id == frame.monitor_id; });
      if (monitor == session->monitors.end() || !seen.insert(frame.monitor_id).second ||
          frame.width != monitor->width || frame.height != monitor->height || !frame.image ||
          frame.image->empty() || !frame_fits(frame))
        return fail(std::string(kInvalidSession));
    }
    // Frames and phase change under one lock, so whoever holds it never finds the selecting phase
    // without its frames. Waiters are notified after both are set.
    session->frozen_frames = std::move(frames);
    session->phase = CapturePhase::selecting;
    notify_capture_waiters(*state);
  }
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "prepare_frozen_frames")
      .kv("status", "success")
      .kv("session_id", input.session_id)
      .kv("monitor_count", input.requests.size())
      .kv("elapsed_ms", elapsed_ms(clock, input.compose_started));
  return ok();
}

std::shared_ptr<const platform::WindowBackdrop> overlay_backdrop(const RgbaFrame& frame, bool dimmed) {
  auto out = std::make_shared<platform::WindowBackdrop>();
  out->width = frame.width;
  out->height = frame.height;
  const std::size_t count = std::size_t(frame.width) * frame.height;
  if (frame.pixels.size() < count * 4) return out;  // no pixels: the window keeps no picture
  out->pixels.resize(count);
  // The page lays 45 % black over the frame: each channel kept at 141/256 (0.551), rounded.
  const std::uint32_t keep = dimmed ? 141 : 256;
  const std::uint8_t* in = frame.pixels.data();
  std::uint32_t* words = out->pixels.data();
  // Adding 128 before the shift rounds to nearest. A channel of 200 becomes 28328 / 256, so 110,
  // when dimmed; with 256 as the factor it stays 200. The RGBA bytes are packed as 0xFFRRGGBB, and
  // the source alpha is ignored.
  for (std::size_t i = 0; i < count; ++i, in += 4) {
    const std::uint32_t r = (in[0] * keep + 128) >> 8, g = (in[1] * keep + 128) >> 8, b = (in[2] * keep + 128) >> 8;
    words[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  return out;
}

Result<RgbaFrame> decode_capture_png(std::span<const std::uint8_t> bytes, std::uint32_t max_width,
                                     std::uint32_t max_height) {
  static constexpr std::uint8_t kSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};
  // A PNG starts with an 8-byte signature, then 4 bytes of length, the "IHDR" tag, and 4 bytes
  // each for width and height. That makes 24, so the reads below stay inside the data.
  if (bytes.size() < 24 || bytes.size() > 140'000'000 || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return fail("invalid_export_png");
  // PNG stores its numbers with the highest byte first. Each byte is widened before shifting, so a
  // top byte of 0x80 or more does not shift into the sign bit of an int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
  };
  const std::uint32_t width = be32(16), height = be32(20);
  // Tested on the header alone, so an oversized image is refused before memory is spent on
  // decoding. The product matters as well: 20000 by 10000 passes both side limits but has 200
  // million pixels.
  if (width < 1 || height < 1 || width > 32767 || height > 32767 ||
      std::uint64_t(width) * height > 100'000'000 || width > max_width || height > max_height)
    return fail("invalid_export_dimensions");
  auto image =
      TRY_OR(core::decode_png_rgba(bytes, {max_width, max_height, 100'000'000}), "invalid_export_png");
  // The limits were applied to the header's size, so a decoded image of another size is refused.
  if (image.width != width || image.height != height) return fail("invalid_export_png");
  return image;
}

}  // namespace tavolet::capture

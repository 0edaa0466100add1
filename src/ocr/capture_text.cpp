/*
 * Turns a captured PNG into text for a capture editor and moves text to and from the clipboard. A
 * recognition request is checked, decoded and tried on the local worker when its models are ready;
 * missing models and certain local errors lead to the Windows engine instead. One deadline, set
 * when the request arrives, covers both attempts. The editor session is checked again between the
 * slow stages and before the answer, since it can end meanwhile, and paste does the same around
 * its clipboard read. Exceptions from the recognition and clipboard work become error codes.
 */
#include "ocr/capture_text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_state.h"
#include "capture/editor_session.h"
#include "core/log.h"
#include "core/text.h"
#include "ocr/local_ocr_state.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;
constexpr const char* kModule = "tavolet_lib::ocr";

// Success carries the editor's width and height, which the PNG decoding later needs; most callers
// use only the failure. Without a capture state there can be no session, so that gives the same
// code as a bad one.
core::Result<std::pair<std::uint32_t, std::uint32_t>> check_session(shell::AppContext& app,
                                                                    std::string_view label,
                                                                    std::string_view session_id) {
  auto capture = app.find<capture::CaptureState>();
  if (!capture) return core::fail("invalid_capture_session");
  return capture::check_capture_editor_session(*capture, label, session_id);
}

// Accepts tab and the bytes 0x20 to 0x7E. A UTF-8 "é" (0xC3 0xA9) is refused, while an empty value
// passes and is left to the session check.
bool header_is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The local attempt: an error here goes to the decision between the fallback and the answer.
core::Result<OcrRecognitionView> recognize_locally(shell::AppContext& app,
                                                   const CaptureRecognitionInput& input, LocalOcrState& local,
                                                   const std::shared_ptr<const core::RgbaImage>& image) {
  const auto& clock = *local.clock();
  // The token ends at the earlier of the local time limit and the request's deadline, so a local
  // attempt cannot outlast the request.
  auto token =
      OcrCancelToken::create(std::min(clock.now() + local.recognition_timeout(), input.deadline), clock);
  TRY(check_local_ocr_deadline(*token));
  // The reply end goes to the worker with the request; this thread keeps the answer end to wait
  // on.
  auto [reply, answer] = core::make_one_shot<core::Result<OcrRecognitionView>>(local.clock());
  {
    // The lock covers only this block. Held during the wait below, it would keep everyone else
    // from the status, a teardown included, for the whole recognition.
    auto guard = TRY_OR(local.status()->lock(), "local_ocr_state_failed");
    auto& status = *guard;
    // The session check and the registration happen under the status lock, so a capture teardown, which
    // looks for the recognition under this lock, either comes first (refused here) or finds it.
    TRY(check_session(app, input.label, input.session_id));
    // The two refusals lead to different ends: local_ocr_busy is not a fallback code and goes to
    // the caller, while local_ocr_models_missing sends the image to the Windows engine.
    if (!status.idle() || status.removing) return core::fail("local_ocr_busy");
    if (status.phase != LocalOcrPhase::ready || !status.installed)
      return core::fail("local_ocr_models_missing");
    // The number is stored in the status and sent with the request, so both sides refer to the
    // same recognition.
    const std::uint64_t number = ++status.request_counter;
    status.active_request = ActiveRecognition{input.session_id, token};
    status.active_request_number = number;
    // When the send fails the registration is taken back under the same lock, so nobody else sees
    // a recognition that never started. After a successful send this function leaves it in place.
    if (!local.send(OcrRecognizeRequest{std::move(reply), image, token, number})) {
      status.active_request = std::monostate{};
      return core::fail("local_ocr_worker_unavailable");
    }
  }
  // Waiting for the lock may have used up the deadline; the maximum keeps the wait from being
  // given a time in the past.
  auto outcome = answer.wait_until(std::max(token->deadline(), clock.now()));
  if (!outcome) {
    // Giving up the wait does not stop the worker, so the token is cancelled as well. The timeout
    // is not a fallback code and ends the request.
    if (outcome.error().code() == core::kReplyTimedOut) {
      cancel_local_ocr_inference(*token);
      return core::fail("local_ocr_timeout");
    }
    return core::fail("local_ocr_worker_unavailable");
  }
  return std::move(*outcome);
}

}  // namespace

// Exact matches only. Codes outside the list, such as local_ocr_busy, local_ocr_timeout or
// invalid_capture_session, are final and must reach the caller, so a new local error code falls
// back only once it is added here.
bool is_local_ocr_fallback_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "local_ocr_tile_limit",         "local_ocr_runtime_invalid",     "local_ocr_image_limit",
      "local_ocr_cache_io_failed",    "local_ocr_aspect_limit",        "local_ocr_seam_unsupported",
      "local_ocr_region_limit",       "local_ocr_engine_load_failed",  "local_ocr_tensor_limit",
      "local_ocr_cache_path_invalid", "local_ocr_hash_mismatch",       "local_ocr_dictionary_invalid",
      "local_ocr_models_missing",     "local_ocr_runtime_path_failed", "local_ocr_runtime_failed",
      "local_ocr_runtime_load_failed"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Starts the platform's operation and polls it until it finishes or the deadline passes, then
// rebuilds each line's box from its words. The thread is blocked throughout.
core::Result<OcrRecognitionView> recognize_with_system_ocr(platform::SystemOcr& ocr,
                                                           const core::RgbaImage& image,
                                                           core::MonoTime deadline,
                                                           const core::Clock& clock) {
  if (clock.now() >= deadline) return core::fail("local_ocr_timeout");
  const auto max = TRY_OR(ocr.max_image_dimension(), "ocr_runtime_failed");
  // Each side is checked by itself, and a side equal to the maximum is still accepted.
  if (image.width > max || image.height > max) return core::fail("ocr_image_too_large");
  // The conversion works on a copy, because the caller's image is const. Red and blue change
  // places and alpha becomes opaque: the pixel 10,20,30,40 turns into 30,20,10,255.
  std::vector<std::uint8_t> bgra = image.pixels;
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    std::swap(bgra[i], bgra[i + 2]);
    bgra[i + 3] = 255;
  }
  auto operation = TRY(ocr.recognize(std::move(bgra), image.width, image.height));
  for (;;) {
    // The deadline comes before the status in each round, so an operation that finishes just as
    // time runs out still counts as timed out.
    if (clock.now() >= deadline) {
      operation->cancel();
      return core::fail("local_ocr_timeout");
    }
    const auto status = TRY_OR(operation->status(), "ocr_recognition_failed");
    // Any status but started ends the polling; results() then decides between an answer and
    // ocr_recognition_failed.
    if (status != platform::SystemOcrStatus::started) break;
    clock.sleep_for(10ms);
  }
  const auto result = TRY_OR(operation->results(), "ocr_recognition_failed");
  OcrRecognitionView view;
  view.engine = "windows";
  view.text = normalize_ocr_text(result.text);
  constexpr float kLargest = std::numeric_limits<float>::max();
  for (const auto& line : result.lines) {
    // The box starts inside out, so the first usable word sets left and top. A line without words
    // keeps these values and is dropped below.
    float left = kLargest, top = kLargest, right = 0, bottom = 0;
    // A NaN coordinate leaves the bound as it was. std::min already answers its first argument
    // when the second is NaN, and the check keeps the rule from resting on the argument order.
    const auto keep_min = [](float& current, float value) {
      const float next = std::min(current, value);
      if (!std::isnan(next)) current = next;
    };
    const auto keep_max = [](float& current, float value) {
      const float next = std::max(current, value);
      if (!std::isnan(next)) current = next;
    };
    // Words at x 10 with width 20 and x 35 with width 15 give left 10 and right 50, stored as x 10
    // and width 40.
    for (const auto& word : line.words) {
      keep_min(left, word.x);
      keep_min(top, word.y);
      keep_max(right, word.x + word.width);
      keep_max(bottom, word.y + word.height);
    }
    std::string text = normalize_ocr_text(line.text);
    // Lines with blank text or without a real area are left out of the list only; view.text was
    // taken from the whole result and keeps their words. The negated comparisons also refuse NaN.
    if (core::trim_white_space(text).empty() || !std::isfinite(left) || !std::isfinite(top) ||
        left == kLargest || top == kLargest || !(right > left) || !(bottom > top))
      continue;
    view.lines.push_back({std::move(text), left, top, right - left, bottom - top});
  }
  return view;
}

// fallbackReason is null unless the view carries a reason, which run_capture_recognition sets for
// answers of the Windows engine.
nlohmann::ordered_json ocr_recognition_view_json(const OcrRecognitionView& view) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const auto& line : view.lines)
    lines.push_back(
        {{"text", line.text}, {"x", line.x}, {"y", line.y}, {"width", line.width}, {"height", line.height}});
  return {{"text", view.text},
          {"lines", std::move(lines)},
          {"engine", view.engine},
          {"fallbackReason", view.fallback_reason ? nlohmann::ordered_json(*view.fallback_reason) : nullptr}};
}

core::Result<OcrRecognitionView> run_capture_recognition(shell::AppContext& app,
                                                         const CaptureRecognitionInput& input,
                                                         const std::shared_ptr<LocalOcrState>& local) {
  const auto& clock = app.clock();
  auto decoded = TRY(capture::decode_capture_png(*input.png, input.editor_width, input.editor_height));
  // Shared ownership lets the worker keep the pixels after a timeout has already sent this thread
  // on its way.
  const auto image = std::make_shared<const core::RgbaImage>(std::move(decoded));
  TRY(check_session(app, input.label, input.session_id));
  bool models_ready = false;
  if (local) {
    // Only a first look, taken without holding the lock afterwards; recognize_locally repeats the
    // test under the lock, where the answer counts.
    const auto snapshot = snapshot_local_ocr_status(local->status(), local->models());
    models_ready = snapshot.installed && snapshot.phase == LocalOcrPhase::ready;
  }
  if (clock.now() >= input.deadline) return core::fail("local_ocr_timeout");
  // Stands as the reason when no local attempt is made; a failed attempt replaces it with its own
  // code.
  std::string reason = "local_ocr_models_missing";
  if (models_ready) {
    auto local_outcome = recognize_locally(app, input, *local, image);
    if (local_outcome) return local_outcome;
    if (!is_local_ocr_fallback_code(local_outcome.error().code())) return local_outcome;
    reason = local_outcome.error().code();
  }
  // Both engines share the deadline. With 10 seconds allowed, a local failure after 4 leaves the
  // Windows engine 6.
  if (clock.now() >= input.deadline) return core::fail("local_ocr_timeout");
  core::log::info(kModule)
      .kv("target", "ocr")
      .kv("action", "fallback")
      .kv("engine", "windows")
      .kv("code", reason);
  // The local attempt may have taken long, so an ended session is caught before a second engine
  // starts.
  TRY(check_session(app, input.label, input.session_id));
  auto view = TRY(recognize_with_system_ocr(*app.platform().system_ocr, *image, input.deadline, clock));
  view.fallback_reason = reason;
  return view;
}

core::Result<nlohmann::json> recognize_capture_text(shell::AppContext& app, const std::string& label,
                                                    const shell::Request& request) {
  const auto session_id = request.header("x-capture-session");
  if (!session_id || !header_is_visible_ascii(*session_id)) return core::fail("invalid_capture_session");
  const auto* raw = request.raw();
  // The size limit is tested before the body is copied below.
  if (!raw || raw->empty() || raw->size() > kMaxOcrPngBytes) return core::fail("invalid_ocr_png");
  CaptureRecognitionInput input;
  // Fixed before decoding, so decoding time counts against the same allowance as recognition.
  input.deadline = app.clock().now() + LocalOcrState::kRecognitionTimeout;
  input.png = std::make_shared<const std::vector<std::uint8_t>>(*raw);
  input.label = label;
  input.session_id = *session_id;
  std::tie(input.editor_width, input.editor_height) = TRY(check_session(app, label, *session_id));
  core::log::info(kModule)
      .kv("target", "ocr")
      .kv("action", "recognize")
      .kv("status", "started")
      .kv("session_id", *session_id)
      .kv("bytes", raw->size());
  // Exceptions become an error value inside the lambda, so the session check after it runs for
  // failures as well: an ended session is reported as such and hides the recognition error.
  auto outcome = [&]() -> core::Result<OcrRecognitionView> {
    try {
      return run_capture_recognition(app, input, app.find<LocalOcrState>());
    } catch (const std::exception&) {
      return core::fail("ocr_task_failed");
    }
  }();
  // A result for a session that ended meanwhile is discarded.
  TRY(check_session(app, label, *session_id));
  if (!outcome) {
    core::log::error(kModule)
        .kv("target", "ocr")
        .kv("action", "recognize")
        .kv("status", "error")
        .kv("session_id", *session_id)
        .kv("detail", outcome.error().code());
    return core::fail(outcome.error());
  }
  // Only counts are logged; the recognized text stays out of the log.
  core::log::info(kModule)
      .kv("target", "ocr")
      .kv("action", "recognize")
      .kv("status", "success")
      .kv("session_id", *session_id)
      .kv("characters", core::scalar_count(outcome->text))
      .kv("lines", outcome->lines.size());
  // Converting to plain json gives up the insertion order, as its object keys are sorted.
  return nlohmann::json(ocr_recognition_view_json(*outcome));
}

namespace {

// Four attempts while another program holds the clipboard, 20, 40 and 80 ms apart.
template <class F>
auto with_clipboard_retries(shell::AppContext& app, F attempt) -> decltype(attempt()) {
  static constexpr std::chrono::milliseconds kBackOff[] = {20ms, 40ms, 80ms};
  for (std::size_t i = 0;; ++i) {
    auto outcome = attempt();
    // The index reaches 3 after the three waits, 140 ms in total, so the fourth outcome is
    // returned even if it is still busy. Success or any other error returns at once.
    if (outcome || outcome.error().code() != "clipboard_busy" || i == std::size(kBackOff)) return outcome;
    app.clock().sleep_for(kBackOff[i]);
  }
}

// The clipboard write of the editor's text panel.
core::Status write_text_to_clipboard(shell::AppContext& app, std::string_view text) {
  return with_clipboard_retries(app, [&]() -> core::Status {
    auto written = app.platform().clipboard->write_text(text);
    // clipboard_busy must keep its code, since the retry helper recognizes it by that; other
    // errors get the one general code.
    if (written || written.error().code() == "clipboard_busy") return written;
    return core::fail("clipboard_write_failed");
  });
}

}  // namespace

core::Result<std::string> read_clipboard_text(shell::AppContext& app) {
  auto text = TRY(with_clipboard_retries(app, [&]() -> core::Result<std::optional<std::string>> {
    auto read = app.platform().clipboard->read_text();
    if (read || read.error().code() == "clipboard_busy") return read;
    return core::fail("clipboard_read_failed");
  }));
  // A clipboard without text is an empty paste, not an error.
  if (!text) return std::string();
  std::string value = std::move(*text);
  // Text ends at the first NUL, so "ab", NUL, "cd" becomes "ab". Cutting first means the checks
  // below judge only the part that is kept.
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  // The text goes on into JSON, whose serializer throws by default on invalid UTF-8.
  if (!core::is_valid_utf8(value)) return core::fail("clipboard_read_failed");
  // The limit counts Unicode scalars, not bytes: "é" is one although it takes two bytes. Exactly
  // the limit is accepted.
  if (core::scalar_count(value) > kClipboardTextLimit) return core::fail("clipboard_text_too_large");
  return value;
}

core::Result<nlohmann::json> read_capture_clipboard_text(shell::AppContext& app, const std::string& label,
                                                         const std::string& session_id) {
  // Checked first so that a call without a valid session never reads the clipboard.
  TRY(check_session(app, label, session_id));
  core::log::debug(kModule).kv("target", "ocr").kv("action", "paste").kv("status", "started");
  auto text = [&]() -> core::Result<std::string> {
    try {
      return read_clipboard_text(app);
    } catch (const std::exception&) {
      return core::fail("clipboard_read_failed");
    }
  }();
  if (!text) {
    core::log::warn(kModule)
        .kv("target", "ocr")
        .kv("action", "paste")
        .kv("status", "error")
        .kv("code", text.error().code());
    return core::fail(text.error());
  }
  // The read may have waited through its retries, so text for a session that ended meanwhile is
  // not handed out.
  TRY(check_session(app, label, session_id));
  core::log::info(kModule)
      .kv("target", "ocr")
      .kv("action", "paste")
      .kv("status", "success")
      .kv("characters", core::scalar_count(*text));
  return nlohmann::json(*text);
}

core::Result<nlohmann::json> copy_text_to_clipboard(shell::AppContext& app, const std::string& text) {
  const auto characters = core::scalar_count(text);
  // Blank text is refused before the write, so it cannot replace what the clipboard holds. The
  // limit is the one used for reading.
  if (characters > kClipboardTextLimit || core::trim_white_space(text).empty())
    return core::fail("invalid_clipboard_text");
  auto written = [&]() -> core::Status {
    try {
      return write_text_to_clipboard(app, text);
    } catch (const std::exception&) {
      return core::fail("clipboard_write_failed");
    }
  }();
  // The code can still be clipboard_busy when all four attempts found the clipboard held.
  if (!written) return core::fail(written.error().code());
  core::log::info(kModule)
      .kv("target", "ocr")
      .kv("action", "copy")
      .kv("status", "success")
      .kv("characters", characters);
  return nlohmann::json(nullptr);
}

}  // namespace tavolet::ocr

// The capture editor's text commands on the fake desktop: recognition by the local worker (scripted) or
// the system recogniser (fake), the request checks, the fallback decision, busy and cancelled requests,
// and the clipboard text of the editor's panel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/capture_state.h"
#include "core/log.h"
#include "ocr/capture_text.h"
#include "ocr/local_ocr_fixture.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/command_table.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Drives the editor's text commands directly, without a window or a real recogniser, and checks
// the JSON or error code each one answers. Every command test builds a CaptureTextDesk holding one
// live editing session, "s1", owned by this label; a request must match both. Two counters show
// which engine worked: started() on the system recogniser and the recognitions count on the
// scripted local one. Tests that need a request in flight set hold, run it on a second thread,
// wait for that count to reach 1, act, then release and join before reading the answer.
constexpr const char* kEditor = "capture-overlay-0";

// Every byte is 200, alpha included, so the image is slightly transparent and a later check can
// tell whether alpha was overwritten. The cast comes before the multiplication so the size is
// computed in size_t, not 32 bits. The encoder's result is dereferenced unchecked: callers must
// pass sizes it can encode.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height) {
  core::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 200)};
  return *core::encode_rgba_png(image);
}

// The fake desktop is declared first and so destroyed last, after the context that was built from
// its platform.
struct CaptureTextDesk {
  platform::fake::FakePlatform desk;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<capture::CaptureState> capture = std::make_shared<capture::CaptureState>();
  std::unique_ptr<testing::ScriptedOcr> local;

  // With with_local false no local recognition state is registered and local stays null, so such
  // tests must not touch it.
  explicit CaptureTextDesk(bool with_local = true) {
    desk.ui->run_posts_at_once = true;
    app = std::make_unique<shell::AppContext>(shell::AppServices{.platform = desk.platform()});
    app->manage(capture);
    start_session("s1");
    platform::fake::FakeSystemOcr::Script script;
    // The space between the two CJK characters is deliberate: the command is expected to answer
    // them joined, as "世界".
    script.result.text = "Hello 世 界";
    // Each word box is x, y, width, height. The first line's words span x 10 to 50 and 52 to 82,
    // and y 5 to 17 and 6 to 17, so their union is x 10, y 5, width 72, height 12.
    script.result.lines = {{"Hello", {{10, 5, 40, 12}, {52, 6, 30, 11}}},
                           {"世 界", {{10, 30, 20, 14}}},
                           {"  ", {{1, 1, 1, 1}}},
                           {"no words", {}}};
    desk.system_ocr->set(script);
    if (with_local) {
      local = std::make_unique<testing::ScriptedOcr>();
      local->mark_ready();
      app->manage(local->state);
    }
  }
  // Replaces whatever session was there. The width and height bound the PNG the command accepts:
  // 64 x 32 passes with the defaults, 65 x 32 is refused.
  void start_session(const std::string& id, std::uint32_t width = 64, std::uint32_t height = 32) {
    auto guard = capture->session.lock();
    capture::CaptureSession session;
    session.id = id;
    session.phase = capture::CapturePhase::editing;
    session.editor_label = kEditor;
    capture::EditingCapture editing;
    editing.width = width;
    editing.height = height;
    session.editing = editing;
    **guard = std::move(session);
  }
  // The temporary guard lives until the end of the full statement, so the lock covers the
  // assignment.
  void end_session() { **capture->session.lock() = std::nullopt; }

  // A session of nullopt leaves the header out, while an empty string sends an empty header; both
  // must be refused, but they are different inputs. The call runs on the caller's thread and
  // returns with the answer, which lets tests place it on a second thread.
  core::Result<json> recognize(std::vector<std::uint8_t> body, std::optional<std::string> session = "s1",
                               const std::string& label = kEditor) {
    shell::Request request{shell::RawBytes(std::move(body)), {}};
    if (session) request.headers["x-capture-session"] = *session;
    return recognize_capture_text(*app, label, request);
  }
};

TEST(CaptureRecognition, ChecksTheSessionHeaderAndTheBodyFirst) {
  CaptureTextDesk desk;
  struct Case {
    const char* name;
    std::function<core::Result<json>()> call;
    const char* code;
  };
  // The codes also show the order of checks: 140,000,001 zero bytes are no PNG either, yet answer
  // invalid_ocr_png, so size is judged before content. Bodies are built inside the lambdas, so the
  // two huge buffers are not held for the whole test.
  const std::vector<Case> cases = {
      {"no header", [&] { return desk.recognize(png_of(8, 8), std::nullopt); }, "invalid_capture_session"},
      {"a 0x7F byte", [&] { return desk.recognize(png_of(8, 8), std::string("s1\x7f")); },
       "invalid_capture_session"},
      {"an empty id", [&] { return desk.recognize(png_of(8, 8), std::string()); }, "invalid_capture_session"},
      {"another window", [&] { return desk.recognize(png_of(8, 8), "s1", "capture-overlay-1"); },
       "invalid_capture_session"},
      {"an empty body", [&] { return desk.recognize({}); }, "invalid_ocr_png"},
      {"a JSON body",
       [&] {
         shell::Request request{json::object(), {{"x-capture-session", "s1"}}};
         return recognize_capture_text(*desk.app, kEditor, request);
       },
       "invalid_ocr_png"},
      {"one byte more than allowed",
       [&] { return desk.recognize(std::vector<std::uint8_t>(140'000'001, 0)); }, "invalid_ocr_png"},
      // Exactly the limit passes the size check and is then judged as a PNG.
      {"exactly the limit", [&] { return desk.recognize(std::vector<std::uint8_t>(140'000'000, 0)); },
       "invalid_export_png"},
      {"not a PNG", [&] { return desk.recognize(std::vector<std::uint8_t>(100, 7)); }, "invalid_export_png"},
      {"one pixel wider than the editor", [&] { return desk.recognize(png_of(65, 32)); },
       "invalid_export_dimensions"},
  };
  for (const auto& c : cases) {
    const auto answer = c.call();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().code(), c.code) << c.name;
  }
  // All cases share one desk, so these zeros prove that no refused request reached either engine.
  EXPECT_EQ(desk.desk.system_ocr->started(), 0);
  EXPECT_EQ(desk.local->script->count(&testing::BackendScript::recognitions), 0);
}

TEST(CaptureRecognition, ReadsWithTheLocalModelsWhenTheyAreReady) {
  CaptureTextDesk desk;
  // Exactly the editor's size, the largest image the session allows.
  const auto answer = desk.recognize(png_of(64, 32));
  ASSERT_TRUE(answer) << answer.error().text();
  // This compares parsed values, so key order does not matter; the dump comparison below also
  // fixes the order of the keys and the form of numbers such as 1.0.
  EXPECT_EQ(
      *answer,
      json::parse(R"({"text":"hello","lines":[{"text":"hello","x":1.0,"y":2.0,"width":3.0,"height":4.0}],)"
                  R"("engine":"paddle_v5","fallbackReason":null})"));
  EXPECT_EQ(ocr_recognition_view_json(testing::hello_view()).dump(),
            R"({"text":"hello","lines":[{"text":"hello","x":1.0,"y":2.0,"width":3.0,"height":4.0}],)"
            R"("engine":"paddle_v5","fallbackReason":null})");
  EXPECT_EQ(desk.desk.system_ocr->started(), 0);
  // Polled, so the test does not rely on the request being cleared away before its answer is
  // returned.
  EXPECT_TRUE(eventually([&] { return desk.local->status().idle(); }));
  EXPECT_EQ(desk.local->status().request_counter, 1u);
}

TEST(CaptureRecognition, FallsBackToTheSystemRecogniserWithTheReason) {
  struct Case {
    const char* name;
    bool with_local;
    std::function<void(CaptureTextDesk&)> arrange;
    const char* reason;
  };
  // The first three cases leave local recognition unavailable and share one reason. In the last
  // two the local run itself fails, and its own code becomes the reason.
  const std::vector<Case> cases = {
      {"no local state", false, [](CaptureTextDesk&) {}, "local_ocr_models_missing"},
      {"models missing", true,
       [](CaptureTextDesk& d) { (*d.local->state->status()->lock())->phase = LocalOcrPhase::missing; },
       "local_ocr_models_missing"},
      {"a broken status lock", true, [](CaptureTextDesk& d) { d.local->state->status()->poison_for_test(); },
       "local_ocr_models_missing"},
      {"a seam the tiles cannot cover", true,
       [](CaptureTextDesk& d) {
         d.local->script->recognize_outcome = core::fail("local_ocr_seam_unsupported");
       },
       "local_ocr_seam_unsupported"},
      {"a damaged model", true,
       [](CaptureTextDesk& d) { d.local->script->recognize_outcome = core::fail("local_ocr_hash_mismatch"); },
       "local_ocr_hash_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTextDesk desk(c.with_local);
    // Must follow the constructor, which marks the local models ready and would otherwise undo the
    // arrangement.
    c.arrange(desk);
    // Opened before the request, so that the fallback's log line is captured.
    core::log::LogCapture logs;
    const auto answer = desk.recognize(png_of(4, 2));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["engine"], "windows");
    EXPECT_EQ((*answer)["fallbackReason"], c.reason);
    EXPECT_EQ((*answer)["text"], "Hello 世界");
    // Lines from the words' boxes; one of spaces and one without words are dropped.
    EXPECT_EQ((*answer)["lines"],
              json::parse(R"([{"text":"Hello","x":10.0,"y":5.0,"width":72.0,"height":12.0},)"
                          R"({"text":"世界","x":10.0,"y":30.0,"width":20.0,"height":14.0}])"));
    // The recogniser got opaque blue-green-red pixels.
    const auto pixels = desk.desk.system_ocr->last_pixels();
    // Four bytes for each pixel of the 4 x 2 image, with no row padding.
    ASSERT_EQ(pixels.size(), 4u * 2 * 4);
    // Byte 3 is the first pixel's alpha. The PNG carried 200, so 255 shows it was replaced, not
    // passed on.
    EXPECT_EQ(pixels[3], 255);
    bool logged = false;
    for (const auto& r : logs.records())
      logged |= r.message == std::string("target:ocr;action:fallback;engine:windows;code:") + c.reason;
    EXPECT_TRUE(logged);
  }
}

TEST(CaptureRecognition, AnswersTheLocalFailuresThatDoNotFallBack) {
  // Unlike a damaged model, these two codes go back to the caller unchanged, and the system
  // recogniser must not start.
  for (const char* code : {"local_ocr_timeout", "local_ocr_cancelled"}) {
    SCOPED_TRACE(code);
    CaptureTextDesk desk;
    desk.local->script->recognize_outcome = core::fail(code);
    const auto answer = desk.recognize(png_of(4, 2));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), code);
    EXPECT_EQ(desk.desk.system_ocr->started(), 0);
  }
}

TEST(CaptureRecognition, ASecondRequestWhileTheFirstRunsIsBusy) {
  CaptureTextDesk desk;
  desk.local->script->hold = true;
  // Declared before the thread, whose destructor joins, so the result outlives the lambda that
  // writes to it.
  std::optional<core::Result<json>> first;
  std::jthread running([&] { first = desk.recognize(png_of(4, 2)); });
  // Without this wait the second request could arrive first and become the one that is held.
  ASSERT_TRUE(
      eventually([&] { return desk.local->script->count(&testing::BackendScript::recognitions) == 1; }));
  // Runs on the test's thread while the first is still held, so it can return only if a busy
  // request is refused instead of queued.
  const auto second = desk.recognize(png_of(4, 2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "local_ocr_busy");
  desk.local->script->release();
  // The join makes the other thread's write to first visible and ends the race before it is read.
  running.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["engine"], "paddle_v5");
}

TEST(CaptureRecognition, ACaptureEndedMidRunAnswersAnInvalidSession) {
  CaptureTextDesk desk;
  desk.local->script->hold = true;
  std::optional<core::Result<json>> answer;
  std::jthread running([&] { answer = desk.recognize(png_of(4, 2)); });
  ASSERT_TRUE(
      eventually([&] { return desk.local->script->count(&testing::BackendScript::recognitions) == 1; }));
  // What the capture teardown does: the session goes and its recognition is cancelled.
  desk.end_session();
  // The run is cancelled as well, yet the expected answer is invalid_capture_session and not
  // local_ocr_cancelled: the missing session takes precedence once the run ends.
  cancel_local_ocr_for_session(desk.local->state->status(), "s1");
  desk.local->script->release();
  running.join();
  // The optional says the thread stored an answer; the inner test says that answer is an error.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().code(), "invalid_capture_session");
}

TEST(SystemRecogniser, HonoursTheDeadlineAndItsLimits) {
  platform::fake::FakeSystemOcr ocr;
  const core::RgbaImage image{3, 2, std::vector<std::uint8_t>(24, 9)};
  const auto& clock = core::system_clock();
  // A deadline equal to the current time already counts as passed, and the recogniser is not
  // started.
  EXPECT_EQ(recognize_with_system_ocr(ocr, image, clock.now(), clock).error().code(), "local_ocr_timeout");
  platform::fake::FakeSystemOcr::Script small;
  // The image is 3 x 2, so only its width breaks this limit; one side too long is enough.
  small.max_dimension = 2;
  ocr.set(small);
  EXPECT_EQ(recognize_with_system_ocr(ocr, image, clock.now() + 5s, clock).error().code(),
            "ocr_image_too_large");
  EXPECT_EQ(ocr.started(), 0);
  platform::fake::FakeSystemOcr::Script held;
  held.hold = true;
  ocr.set(held);
  // Uses the real clock, so this call really waits about 50 ms. The held recogniser never finishes
  // by itself, and the deadline must also cancel it.
  const auto timed_out = recognize_with_system_ocr(ocr, image, clock.now() + 50ms, clock);
  EXPECT_EQ(timed_out.error().code(), "local_ocr_timeout");
  EXPECT_TRUE(ocr.cancelled());
}

TEST(CaptureClipboardText, ReadsUpToTwentyThousandCharacters) {
  std::string twenty_thousand;
  // Each character takes three bytes in UTF-8, so 60,000 bytes must pass: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 20000; ++i) twenty_thousand += "字";
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;
    std::function<void(platform::fake::FakeClipboard&)> arrange;
    std::string text;  // the answer when code is empty
    const char* code;
  };
  // An image without text is a success with an empty string. The NUL case gives its length of 5
  // explicitly, since a plain literal would stop at the NUL. One busy read is retried; lasting
  // busyness keeps its code, while another failure becomes clipboard_read_failed.
  const std::vector<Case> cases = {
      {"20,000 CJK characters", twenty_thousand, {}, twenty_thousand, ""},
      {"20,001", twenty_thousand + "字", {}, "", "clipboard_text_too_large"},
      {"an image only", std::nullopt, {}, "", ""},
      {"ends at a NUL", std::string("ab\0cd", 5), {}, "ab", ""},
      {"busy then free", "text",
       [](platform::fake::FakeClipboard& c) { c.failures().fail_once("read_text", "clipboard_busy"); },
       "text", ""},
      {"busy four times", "text",
       [](platform::fake::FakeClipboard& c) { c.failures().fail("read_text", "clipboard_busy"); }, "",
       "clipboard_busy"},
      {"broken", "text",
       [](platform::fake::FakeClipboard& c) { c.failures().fail("read_text", "clipboard_unavailable"); }, "",
       "clipboard_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTextDesk desk(false);
    desk.desk.clipboard->set_text(c.clipboard);
    if (c.arrange) c.arrange(*desk.desk.clipboard);
    const auto answer = read_capture_clipboard_text(*desk.app, kEditor, "s1");
    // An empty code marks a case that must succeed.
    if (*c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code(), c.code);
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->get<std::string>(), c.text);
    }
  }
  CaptureTextDesk desk(false);
  EXPECT_EQ(read_capture_clipboard_text(*desk.app, "capture-overlay-1", "s1").error().code(),
            "invalid_capture_session");
}

TEST(CaptureClipboardText, CopiesTextAsItIs) {
  CaptureTextDesk desk(false);
  ASSERT_TRUE(copy_text_to_clipboard(*desk.app, "  a  "));
  EXPECT_EQ(desk.desk.clipboard->text(), "  a  ");
  // Blank text is refused, the ideographic space U+3000 included, although spaces around real text
  // are kept. The last string is one character over the limit.
  for (const std::string& text : {std::string(" \t\u3000"), std::string(), std::string(20001, 'x')})
    EXPECT_EQ(copy_text_to_clipboard(*desk.app, text).error().code(), "invalid_clipboard_text");
  // A single busy write is retried unseen by the caller; a lasting one, below, is reported.
  desk.desk.clipboard->failures().fail_once("write_text", "clipboard_busy");
  EXPECT_TRUE(copy_text_to_clipboard(*desk.app, "again"));
  EXPECT_EQ(desk.desk.clipboard->text(), "again");
  desk.desk.clipboard->failures().fail("write_text", "clipboard_busy");
  EXPECT_EQ(copy_text_to_clipboard(*desk.app, "held").error().code(), "clipboard_busy");
}

TEST(CaptureTextBodyBound, IsTheCommandsOwn) {
  EXPECT_EQ(shell::body_bound("recognize_capture_text").max_bytes, kMaxOcrPngBytes);
  EXPECT_EQ(shell::body_bound("recognize_capture_text").code, "invalid_ocr_png");
  // Twenty thousand characters of the longest JSON escapes stay under the bound.
  EXPECT_GT(shell::body_bound("copy_text_to_clipboard").max_bytes, kClipboardTextLimit * 12 + 64);
}

}  // namespace
}  // namespace tavolet::ocr

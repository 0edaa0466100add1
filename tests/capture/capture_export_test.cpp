// The editor's hand-offs on the in-memory desktop: the PNG checks, export to the clipboard or a file with the
// result toast, pinned images with their watchdog, and the hand-over to quick AI.
#include <fstream>
#include <future>

#include "ai/provider_settings.h"
#include "ai/quick_ai_image.h"
#include "ai/quick_ai_state.h"
#include "capture/export.h"
#include "capture/pins.h"
#include "capture/quick_ai_handover.h"
#include "capture_fixture.h"
#include "core/file_ops.h"
#include "core/png.h"
#include "settings/trial_ledger.h"
#include "shell/command_registry.h"
#include "shell/command_table.h"
#include "support/image_rule_cases.h"
#include "support/temp_dir.h"
#include "surfaces/primary_surface/popup.h"

namespace tavolet::capture::testing {
namespace {

using core::log::Level;
namespace fs = std::filesystem;

// Builds a solid, opaque picture and returns it as a complete PNG that decodes. Green, blue and
// alpha are fixed, so the red value is what lets a test recognise its own picture again; the copy
// test uses 123 for that.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t red = 200) {
  core::RgbaImage image{width, height, {}};
  image.pixels.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = red;
    image.pixels[i + 1] = 40;
    image.pixels[i + 2] = 90;
    image.pixels[i + 3] = 255;
  }
  return *core::encode_rgba_png(image);
}

// Only the first 24 bytes: signature, IHDR and the size; enough for the bounds, not for a decode.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, std::size_t length = 24) {
  std::vector<std::uint8_t> bytes = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores both sizes as four bytes with the highest first, hence the shift from 24 down to 0.
  // A width of 40000, for example, becomes 0, 0, 156, 64.
  for (std::uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(value >> shift));
  // The resize works both ways: a length of 23 cuts off the last byte of the height, and
  // 140,000,000 pads the header with zeros up to the largest accepted body.
  bytes.resize(length, 0);
  return bytes;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons of saved
// files depend on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::string_view kEditor = "capture-s1-0";
constexpr std::string_view kSession = "s1";

// Adds to the capture desk what the hand-offs need: a result window that is created but not shown,
// a trial ledger in a temporary folder and the pin state. It has a single monitor whose handle 11
// matches the id "11" that edit() gives the session.
struct ExportDesk : CaptureDesk {
  test_support::TempDir folder;
  std::shared_ptr<settings::TrialLedgerState> ledger;
  std::shared_ptr<PinState> pins = std::make_shared<PinState>();

  explicit ExportDesk(platform::ScreenMonitor screen = {11, 0, 0, 1920, 1080, 1.0}) : CaptureDesk({screen}) {
    EXPECT_TRUE(
        desk.windows->create_window({.label = "capture-result", .logical_width = 240, .logical_height = 48}));
    auto opened = settings::open_trial_ledger(folder.path() / "trial.sqlite3", clock->now_unix_ms());
    EXPECT_TRUE(opened);
    ledger = *opened;
    app->manage(ledger);
    app->manage(pins);
  }

  // A session in the editor on monitor "11", as completing a selection leaves it.
  void edit(CaptureMonitor where = monitor("11", std::string(kEditor))) {
    // A test may call edit() again after its first capture has ended, so the window is created
    // only when it is not there. The ASSERTs here leave just this helper, not the calling test; a
    // failed setup is still reported.
    if (!desk.windows->has_window(kEditor)) {
      ASSERT_TRUE(desk.windows->create_window({.label = std::string(kEditor)}));
    }
    ASSERT_TRUE(desk.windows->show(std::string(kEditor)));
    CaptureSession session;
    session.id = std::string(kSession);
    session.monitors = {where};
    session.phase = CapturePhase::editing;
    session.editor_label = std::string(kEditor);
    FrozenFrame frame;
    frame.monitor_id = where.monitor_id;
    frame.width = where.width;
    frame.height = where.height;
    frame.frame = {0, 0, where.width, where.height};
    // The stored picture is a mere 4 x 4 while the frame says 1920 x 1080. The size checks go by
    // the frame's numbers: a 400 x 300 export passes and one 1921 wide is refused.
    frame.image = std::make_shared<const std::vector<std::uint8_t>>(png_of(4, 4));
    // The selection of 400 x 300 does not bind the exported size either; other tests pin 50 x 20
    // and stage 40 x 30 from this same session.
    session.editing = EditingCapture{where.monitor_id, frame, {10, 10, 400, 300}, where.width, where.height};
    // The first dereference reaches the lock's guard, the second the optional session under it, so
    // the assignment replaces whatever session was there.
    auto guard = state->session.lock();
    ASSERT_TRUE(guard);
    **guard = std::move(session);
  }

  // Sends a command the way a page sends an image: the bytes are the body, and the session and
  // action travel in headers. The caller's window label is the editor's unless a test plays
  // another window.
  json raw(std::string_view command, std::vector<std::uint8_t> body, shell::Headers headers,
           std::string_view label = kEditor) {
    shell::Invocation invocation{
        std::string(command), std::string(label), std::move(body), std::move(headers), {}};
    return answer(invocation);
  }
  // The counterpart of raw() for commands with JSON arguments; it sends no headers.
  json call(std::string_view command, std::string_view label, json args = json::object()) {
    shell::Invocation invocation{std::string(command), std::string(label), std::move(args), {}, {}};
    return answer(invocation);
  }
  // Runs the handler registered for the command and folds both outcomes into one JSON value: the
  // reply itself, or an object whose "error" holds the message. An unregistered command gives "not
  // registered", so a missing registration shows up as a failed comparison and not as a crash.
  json answer(shell::Invocation& invocation) {
    const auto* handler = app->commands().find(invocation.command);
    if (!handler) return json{{"error", "not registered"}};
    auto result = (*handler)(*app, invocation);
    if (!result) return json{{"error", result.error()}};
    return *result;
  }
  // From a thread of the blocking pool, as the command runs: the save dialog must not be asked for on the
  // UI thread, which would wait for itself.
  json export_png(std::vector<std::uint8_t> png, std::string action = "copy") {
    // The lambda may capture by reference because get() waits for the thread before this function
    // returns. The calling thread, which the desk made the UI thread, is blocked meanwhile.
    return std::async(std::launch::async,
                      [&] {
                        return raw(
                            "export_capture", std::move(png),
                            {{"x-capture-session", std::string(kSession)}, {"x-capture-action", action}});
                      })
        .get();
  }

  // Gives nothing once the session is gone, so comparing it with CapturePhase::editing checks at
  // once that the session still exists and that its phase has not moved on.
  std::optional<CapturePhase> phase() {
    auto s = session();
    return s ? std::optional(s->phase) : std::nullopt;
  }
  // Reads the ledger at the fake clock's present time, the same clock it was opened with.
  settings::TrialSummary ledger_summary() {
    return *settings::read_trial_summary(*ledger, clock->now_unix_ms());
  }
};

// Each refusal code tells which check stopped the body, so the cases also pin the order: length
// first, then the dimensions in the header, then the decode. A header of 24 bytes with width 0
// fails on its dimensions, and one with sound dimensions fails later for want of image data.
TEST(CapturePng, BoundsOfSizeAndDimensions) {
  // Built at its final size: g++ 12 at -O3 reports a false array-bounds error on growing a
  // seven-byte vector.
  std::vector<std::uint8_t> json_body(64, ' ');
  // Seven characters of JSON followed by spaces are still JSON, and at 64 bytes the body is long
  // enough to pass the 24-byte minimum. It is therefore refused for its content and not for being
  // short.
  for (std::size_t i = 0; char c : std::string_view(R"({"a":1})"))
    json_body[i++] = static_cast<std::uint8_t>(c);
  // Built once and copied for the case one byte longer. Its 40000 x 40000 size is over the limits,
  // so a dimensions error proves that 140,000,000 bytes got through the length check.
  auto big = png_header(40000, 40000, 140'000'000);
  // Cases for the absolute limits use a frame bound of 100,000 a side, so that the frame cannot be
  // what refuses them. 32767 x 3100 stays within the limit for one side but makes 101,577,700
  // pixels, over the 100,000,000 allowed.
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t max_width, max_height;
    std::string code;  // empty: decodes
  } cases[] = {
      {"23 bytes", png_header(10, 10, 23), 100, 100, "invalid_export_png"},
      {"24 bytes pass the length check", png_header(0, 10, 24), 100, 100, "invalid_export_dimensions"},
      {"24 bytes of a sound header still need the image", png_header(10, 10, 24), 100, 100,
       "invalid_export_png"},
      {"140,000,000 bytes pass the length check", big, 100'000, 100'000, "invalid_export_dimensions"},
      {"one byte more does not",
       [&] {
         auto more = big;
         more.push_back(0);
         return more;
       }(),
       100'000, 100'000, "invalid_export_png"},
      {"one pixel wider than the frame", png_of(101, 50), 100, 100, "invalid_export_dimensions"},
      {"one pixel taller than the frame", png_of(50, 101), 100, 100, "invalid_export_dimensions"},
      {"32768 a side", png_header(32768, 1), 100'000, 100'000, "invalid_export_dimensions"},
      {"more than 100,000,000 pixels", png_header(32767, 3100), 100'000, 100'000,
       "invalid_export_dimensions"},
      {"a JSON body", json_body, 100, 100, "invalid_export_png"},
      {"the frame's own size", png_of(100, 100), 100, 100, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_capture_png(c.bytes, c.max_width, c.max_height);
    if (c.code.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
      // The accepted case is exactly as large as its frame, so the bound is inclusive; 100 x 100
      // pixels at four bytes each give 40,000 bytes.
      EXPECT_EQ(decoded->pixels.size(), std::size_t(c.max_width) * c.max_height * 4) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().code(), c.code) << c.name;
    }
  }
}

// Goes through the refusals from the outside in: headers, kind of body, calling window, and last
// the image itself. None of them may move the session out of editing, or the user would lose the
// open editor to a bad request.
TEST(CaptureExport, HeadersAndBodyAreCheckedBeforeTheSessionIsTouched) {
  ExportDesk d;
  d.edit();
  const auto png = png_of(400, 300);
  const struct {
    std::string name;
    shell::Headers headers;
    std::string code;
  } cases[] = {
      {"no action", {{"x-capture-session", "s1"}}, "invalid_export_action"},
      {"a capitalised action",
       {{"x-capture-session", "s1"}, {"x-capture-action", "Copy"}},
       "invalid_export_action"},
      {"an unknown action",
       {{"x-capture-session", "s1"}, {"x-capture-action", "print"}},
       "invalid_export_action"},
      {"no session", {{"x-capture-action", "copy"}}, "invalid_capture_session"},
      {"a control byte",
       {{"x-capture-session", "s1\x7f"}, {"x-capture-action", "copy"}},
       "invalid_capture_session"},
      {"another session",
       {{"x-capture-session", "s2"}, {"x-capture-action", "copy"}},
       "invalid_capture_session"},
  };
  // All cases share one desk, which works because a refusal must leave the session as it was; a
  // case that changed the phase would be named by its own check.
  for (const auto& c : cases) {
    EXPECT_EQ(d.raw("export_capture", png, c.headers)["error"], c.code) << c.name;
    EXPECT_EQ(d.phase(), CapturePhase::editing) << c.name;
  }
  // The headers are the valid ones, so what gets refused is the body: it arrives as JSON and not
  // as bytes.
  shell::Invocation json_body{"export_capture",
                              std::string(kEditor),
                              json{{"png", "AAAA"}},
                              {{"x-capture-session", "s1"}, {"x-capture-action", "copy"}},
                              {}};
  EXPECT_EQ(d.answer(json_body)["error"], "invalid_export_png");
  EXPECT_EQ(d.raw("export_capture", png, {{"x-capture-session", "s1"}, {"x-capture-action", "copy"}},
                  "capture-other-0")["error"],
            "invalid_capture_session")
      << "only the editor overlay exports";
  // An image larger than the editor's frame fails in the blocking step: the editor stays open.
  EXPECT_EQ(d.export_png(png_of(1921, 10))["error"], "invalid_export_dimensions");
  EXPECT_EQ(d.phase(), CapturePhase::editing);
  // The whole test leaves one failed event in the ledger, although many requests were refused
  // before the oversized image; those early refusals do not each add a row.
  EXPECT_EQ(d.ledger_summary().failed_event_count, 1u);
  EXPECT_FALSE(d.desk.clipboard->image());
}

// Exports twice from one editor session, first dismissed and then completed, which shows that a
// dismissal leaves a session that can still be used.
TEST(CaptureExport, ADismissedSaveDialogKeepsTheEditorAndACopyEndsTheCaptureWithAToast) {
  ExportDesk d;
  d.edit();
  const auto png = png_of(400, 300, 123);
  // No answer was given to the fake dialog, and that counts as a dismissal. The reply is a plain
  // false and not an error, so the page can tell a change of mind from a failure.
  EXPECT_EQ(d.export_png(png, "save"), json(false));
  EXPECT_EQ(d.phase(), CapturePhase::editing) << "the user can export again";
  ASSERT_EQ(d.desk.save_dialog->requests().size(), 1u);
  const auto request = d.desk.save_dialog->requests()[0];
  EXPECT_EQ(request.default_name, "Screenshot.png");
  EXPECT_EQ(request.title, "保存截图 - Tavolet");
  EXPECT_EQ(request.parent_label, kEditor);
  EXPECT_EQ(request.start_folder, platform::StartFolder::pictures);
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "PNG");
  EXPECT_EQ(d.ledger_summary().capture_completed_count, 0u) << "a dismissed dialog writes no ledger row";
  EXPECT_EQ(d.ledger_summary().failed_event_count, 0u);

  EXPECT_EQ(d.export_png(png, "copy"), json(true));
  EXPECT_FALSE(d.session()) << "the capture has ended";
  EXPECT_FALSE(is_capture_active(*d.state));
  auto copied = d.desk.clipboard->image();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->width, 400u);
  EXPECT_EQ(copied->height, 300u);
  // The red value of the first pixel shows that the clipboard holds the picture sent by the page
  // and not the frame's stored one, whose red is 200.
  EXPECT_EQ(copied->rgba[0], 123);
  EXPECT_EQ(d.ledger_summary().capture_completed_count, 1u);
  // The toast is placed, click-through and still hidden until its page answers.
  auto toast = d.desk.windows->window("capture-result");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->inner.width, 240u);
  // The toast is centred: (1920 - 240) / 2 = 840. Its top is 1080 - 48 - 32 = 1000, which leaves
  // 32 pixels below it.
  EXPECT_EQ(toast->outer.x, 840);
  EXPECT_EQ(toast->outer.y, 1000);
  EXPECT_TRUE(toast->click_through);
  EXPECT_FALSE(toast->visible);
  auto results = d.events->named(std::string(kResultEvent));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["saved"], false);
  // The command returns the same payload as the event, so the toast's page can also ask for the
  // result instead of receiving it.
  EXPECT_EQ(d.call("get_capture_result", "capture-result"), results[0].payload);
}

TEST(CaptureExport, ASaveWritesTheFileAndAFailedOneLeavesTheOldFileByteForByte) {
  ExportDesk d;
  d.edit();
  const auto target = d.folder.path() / "shot.png";
  { std::ofstream(target, std::ios::binary) << "the old picture"; }
  const auto png = png_of(400, 300);
  // Each step of the write is made to fail in turn. The target must keep its old bytes in every
  // case, so the new picture has to be complete in another file before it takes the target's name.
  for (auto step : {core::FaultyFileOps::Step::write_some, core::FaultyFileOps::Step::rename,
                    core::FaultyFileOps::Step::sync}) {
    // A fresh set of file operations for each round keeps one round's fault from reaching the
    // next.
    core::FaultyFileOps ops;
    ops.fail(step);
    auto written = write_capture_png(png, target, ops);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "capture_save_failed");
    EXPECT_EQ(read_file(target), "the old picture");
    // Counts the directory entries: the ledger and the old picture make 2, so a leftover temporary
    // file would make 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.folder.path()), fs::directory_iterator{}), 2)
        << "no temporary file is left beside the ledger and the old file";
  }
  d.desk.save_dialog->answer_with(platform::SaveFileChoice{target});
  EXPECT_EQ(d.export_png(png, "save"), json(true));
  // The file equals the body byte for byte, so the page's PNG is written as it came and not
  // encoded again.
  EXPECT_EQ(read_file(target), std::string(png.begin(), png.end()));
  EXPECT_EQ(d.events->named(std::string(kResultEvent)).at(0).payload["saved"], true);
}

// Drives the copy function directly with a wait that records its durations instead of sleeping, so
// the schedule can be checked exactly and without delay.
TEST(CaptureExport, ClipboardHeldByAnotherProgramIsRetriedThreeTimes) {
  platform::fake::FakeClipboard clipboard;
  core::RgbaImage frame{2, 2, std::vector<std::uint8_t>(16, 7)};
  std::vector<long> waits;
  auto wait = [&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
  // Three refused attempts use up the three waits of 20, 40 and 80 ms, and the fourth attempt
  // succeeds.
  clipboard.hold_for(3);
  EXPECT_TRUE(copy_capture_image(clipboard, frame, wait));
  EXPECT_EQ(waits, (std::vector<long>{20, 40, 80}));
  EXPECT_TRUE(clipboard.image());

  waits.clear();
  // With one more refusal the fourth attempt fails too. The waits stay the same three: after the
  // last attempt there is nothing left to wait for.
  clipboard.hold_for(4);
  EXPECT_EQ(copy_capture_image(clipboard, frame, wait).error().code(), "clipboard_busy");
  EXPECT_EQ(waits, (std::vector<long>{20, 40, 80}));

  // A failure other than a held clipboard gets its own code, and the platform's "display_gone" is
  // not passed through.
  clipboard.failures().fail_once("write_image", "display_gone");
  EXPECT_EQ(copy_capture_image(clipboard, frame, wait).error().code(), "clipboard_write_failed");
  // A 2 x 2 picture needs 16 bytes; with 15 the size no longer matches the buffer.
  frame.pixels.pop_back();
  EXPECT_EQ(copy_capture_image(clipboard, frame, wait).error().code(), "invalid_image_buffer");
}

TEST(ResultToast, PlacedCentredAboveTheBottomOfTheEditorsMonitor) {
  // The scale enlarges both the toast and the gap below it. At 1.25 the toast is 300 x 60 with a
  // gap of 40, so x is -1920 + (1920 - 300) / 2 = -1110 and y is 1080 - 60 - 40 = 980. On the 200
  // x 60 monitor at the end the same sums would give 80 and 30, outside the monitor, and its own
  // corner 100, 50 is used instead.
  const struct {
    double scale;
    ToastPlacement expected;
  } cases[] = {
      {1.0, {-1080, 1000, 240, 48}},
      {1.25, {-1110, 980, 300, 60}},
  };
  for (const auto& c : cases) {
    // The monitor lies left of the main one, so its negative origin has to be carried into the
    // toast's position.
    CaptureMonitor left{"1", "capture-x-0", c.scale, -1920, 0, 1920, 1080};
    EXPECT_EQ(capture_result_placement(left), c.expected) << c.scale;
  }
  // A monitor smaller than the toast keeps it at its top-left corner.
  EXPECT_EQ(capture_result_placement({"1", "l", 1.0, 100, 50, 200, 60}), (ToastPlacement{100, 50, 240, 48}));
}

// Plays two results that overlap. A result has a revision, and the page must name the current one
// before its window is shown; the timed hide of an earlier showing must likewise leave a later one
// alone.
TEST(ResultToast, ASecondResultRestartsTheShowingAndStaleRevisionsAreIgnored) {
  ExportDesk d;
  const auto where = monitor("11", std::string(kEditor));
  ASSERT_TRUE(publish_capture_result(*d.app, "s1", ExportAction::copy, where));
  const auto first = d.call("get_capture_result", "capture-result");
  ASSERT_EQ(first["saved"], false);
  // The stale call is answered with null like a good one, so the window's visibility is what tells
  // them apart.
  EXPECT_EQ(d.call("capture_result_ready", "capture-result", {{"revision", 0}}), json(nullptr));
  EXPECT_FALSE(d.visible("capture-result")) << "an old revision shows nothing";
  ASSERT_EQ(d.call("capture_result_ready", "capture-result", {{"revision", first["revision"]}}),
            json(nullptr));
  EXPECT_TRUE(d.visible("capture-result"));
  d.advance(1000ms);
  ASSERT_TRUE(publish_capture_result(*d.app, "s2", ExportAction::save, where));
  EXPECT_FALSE(d.visible("capture-result")) << "the publication hides the first toast at once";
  const auto second = d.call("get_capture_result", "capture-result");
  EXPECT_EQ(second["saved"], true);
  ASSERT_EQ(d.call("capture_result_ready", "capture-result", {{"revision", second["revision"]}}),
            json(nullptr));
  // The first toast is now 1700 ms old, and its hide has come due, while the second has been up
  // for 700 ms and must stay.
  d.advance(700ms);
  EXPECT_TRUE(d.visible("capture-result")) << "the first toast's hide does nothing";
  // This brings the second showing to 1600 ms, past its own time. The hide runs on a thread of the
  // runtime, so the test then polls in real time.
  d.advance(900ms);
  EXPECT_TRUE(eventually([&] { return !d.visible("capture-result"); }));
  EXPECT_TRUE(eventually([&] { return d.call("get_capture_result", "capture-result")["saved"].is_null(); }));
  // Clearing the result counts as a revision too, so a late ready call for the second toast would
  // now be stale.
  EXPECT_EQ(d.call("get_capture_result", "capture-result")["revision"], second["revision"].get<int>() + 1);
}

TEST(PinnedImages, SizedToSixtyPercentOfTheMonitorAndNeverBelowTheMinimum) {
  const platform::PhysicalRect monitor{100, 200, 1920, 1080};
  // The bounds are 60% of the monitor, 1152 x 648, and a minimum of 80 x 60. 1900 x 1000 shrinks
  // in proportion to 1152 x 606. 4000 x 10 would come out under 3 pixels high, so its height alone
  // is raised to 60. The result is centred: (1920 - 400) / 2 = 760 for the first case.
  const struct {
    std::uint32_t w, h;
    PinPlacement expected;
  } cases[] = {
      {400, 300, {400, 300, 100 + 760, 200 + 390}},
      {1900, 1000, {1152, 606, 100 + 384, 200 + 237}},
      {50, 20, {80, 60, 100 + 920, 200 + 510}},
      {4000, 10, {1152, 60, 100 + 384, 200 + 510}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pin_window_placement(c.w, c.h, monitor), c.expected) << c.w << "x" << c.h;
  EXPECT_EQ(pin_window_placement(3000, 3000, {0, 0, 100, 100}).x, 0) << "a pin larger than its monitor";
}

// Follows a pin from two refusals to its removal. Its page never calls pinned_image_ready here, so
// the watchdog must take away both the window and the image.
TEST(PinnedImages, APinOutlivesItsCaptureAndAPageThatNeverReportsLosesItsWindow) {
  ExportDesk d;
  core::log::LogCapture logs;
  d.edit();
  const shell::Headers headers{{"x-capture-session", "s1"}};
  EXPECT_EQ(d.raw("pin_capture", {}, headers)["error"], "invalid_pin_png");
  EXPECT_EQ(d.raw("pin_capture", png_of(1921, 5), headers)["error"], "invalid_export_dimensions");
  EXPECT_EQ(d.phase(), CapturePhase::editing) << "a failed pin leaves the editor open";
  ASSERT_EQ(d.raw("pin_capture", png_of(50, 20), headers), json(true));
  EXPECT_FALSE(d.session()) << "the capture has ended";
  // The successful pin took the session with it, so the same request sent again finds none and
  // cannot make a second window.
  EXPECT_EQ(d.raw("pin_capture", png_of(50, 20), headers)["error"], "invalid_capture_session");
  auto pin = d.desk.windows->window("pin-s1");
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->visible);
  EXPECT_EQ(pin->spec.title, "桌面贴图");
  EXPECT_TRUE(pin->spec.resizable);
  EXPECT_EQ(pin->spec.logical_min_size, (platform::PhysicalSize{120, 80}));
  // 50 x 20 is raised to the minimum of 80 x 60 and centred on the 1920 x 1080 monitor, which
  // gives the position 920, 510.
  EXPECT_EQ(pin->inner.width, 80u);
  EXPECT_EQ(pin->inner.height, 60u);
  EXPECT_EQ(pin->outer.x, 920);
  EXPECT_EQ(pin->outer.y, 510);
  EXPECT_TRUE(d.call("get_pinned_image", "pin-s1").is_binary());
  EXPECT_EQ(d.call("get_pinned_image", "pin-other")["error"], "invalid_pin_window");

  // Moves the fake clock past the watchdog's deadline. The window's removal and the log record
  // come from another thread, so each is waited for separately.
  d.advance(20100ms);
  EXPECT_TRUE(eventually([&] { return !d.desk.windows->has_window("pin-s1"); }));
  EXPECT_TRUE(eventually([&] {
    return logged(logs, Level::error, "tavolet_lib::pin",
                  "target:pin;action:ready_timeout;status:error;label:pin-s1");
  }));
  EXPECT_EQ(d.call("get_pinned_image", "pin-s1")["error"], "invalid_pin_window") << "the image went with it";
}

// Covers the two ways a pin escapes the watchdog: its page reported ready, or the pin was closed
// before it did.
TEST(PinnedImages, AShownOrClosedPinIsNoFaultOfTheWatchdog) {
  ExportDesk d;
  core::log::LogCapture logs;
  const shell::Headers headers{{"x-capture-session", "s1"}};
  d.edit();
  ASSERT_EQ(d.raw("pin_capture", png_of(400, 300), headers), json(true));
  ASSERT_EQ(d.call("pinned_image_ready", "pin-s1"), json(nullptr));
  EXPECT_TRUE(d.visible("pin-s1"));
  EXPECT_TRUE(d.desk.windows->window("pin-s1")->focused);
  d.edit();  // a second capture, pinned and closed before its page reported
  {
    // edit() stores the id "s1" again, and pin-s1 is still open. Renaming the session gives the
    // second pin a label of its own, pin-s2.
    auto guard = d.state->session.lock();
    (**guard)->id = "s2";
  }
  ASSERT_EQ(d.raw("pin_capture", png_of(400, 300), {{"x-capture-session", "s2"}}), json(true));
  ASSERT_EQ(d.call("close_pinned_image", "pin-s2"), json(nullptr));
  EXPECT_FALSE(d.desk.windows->has_window("pin-s2"));
  // rfind with position 0 looks at the start of the text alone, so this checks the code at the
  // front and leaves open what follows it.
  EXPECT_EQ(d.call("close_pinned_image", "pin-s2")["error"].get<std::string>().rfind("pin_close_failed", 0),
            0u);
  d.advance(20100ms);
  // That something does not happen cannot be polled for, so the runtime's threads get a short real
  // pause in which a wrong timeout would show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.desk.windows->has_window("pin-s1")) << "a shown pin stays";
  EXPECT_FALSE(logged(logs, Level::error, "tavolet_lib::pin", "target:pin;action:ready_timeout"));
}

// Extends the export desk with what the hand-over reaches: the quick AI state in a database of its
// own and the workbench's states.
struct HandOverDesk : ExportDesk {
  std::shared_ptr<ai::QuickAiState> quick_ai;
  std::shared_ptr<surfaces::WorkbenchNeighbours> workbench =
      std::make_shared<surfaces::WorkbenchNeighbours>();
  // The workbench reads this through a lambda that captures the desk, so a test can flip it
  // halfway and the next command sees the new value.
  bool update_required = false;
  HandOverDesk() {
    auto opened = ai::init_quick_ai_state(folder.path() / "quick_ai.sqlite3", clock);
    EXPECT_TRUE(opened);
    quick_ai = *opened;
    app->manage(quick_ai);
    workbench->update_in_progress = [this] { return update_required; };
    app->manage(workbench);
    app->emplace<surfaces::WorkbenchState>();
    app->emplace<surfaces::WorkbenchForegroundState>();
    app->emplace<surfaces::WorkbenchForegroundHook>();
  }
  json stage(std::vector<std::uint8_t> png, std::string session = "s1") {
    return raw("stage_capture_for_quick_ai", std::move(png), {{"x-capture-session", std::move(session)}});
  }
  // Reports whether a picture is waiting for quick AI; a lock that cannot be taken reads as none.
  bool staged() {
    auto guard = quick_ai->staged_png.lock();
    return guard && guard->get().has_value();
  }
};

// Orders the refusals by how far they get: session id and size at once, dimensions in the later
// step, and the missing target window last. The editor stays open after each.
TEST(QuickAiHandOver, ChecksComeBeforeTheSessionAndFailuresKeepTheEditorOpen) {
  HandOverDesk d;
  d.edit();
  EXPECT_EQ(d.stage(png_of(40, 30), "s1\x7f")["error"], "invalid_capture_session");
  // The two bytes are an accented letter in UTF-8, so the id is refused for a character outside
  // ASCII just as for the control byte above.
  EXPECT_EQ(d.stage(png_of(40, 30), "s\xc3\xa9")["error"], "invalid_capture_session");
  // These 17 MiB of zeros are no PNG either; the size code shows that the length is judged before
  // the content.
  EXPECT_EQ(d.stage(std::vector<std::uint8_t>(17 * 1024 * 1024, 0))["error"], "quick_ai_image_too_large");
  EXPECT_EQ(d.phase(), CapturePhase::editing) << "a body refused at once never touches the session";
  EXPECT_EQ(d.stage(png_of(1921, 5))["error"], "invalid_export_dimensions");
  EXPECT_EQ(d.phase(), CapturePhase::editing);
  EXPECT_FALSE(d.staged());

  // Without the launcher window there is nowhere to hand the picture to, and that has to be found
  // out before the session is taken.
  ASSERT_TRUE(d.desk.windows->destroy_window("launcher"));
  EXPECT_EQ(d.stage(png_of(40, 30))["error"], "quick_ai_window_not_found");
  EXPECT_EQ(d.phase(), CapturePhase::editing) << "a failure before the take leaves the editor open";
  EXPECT_FALSE(d.staged()) << "nothing stays staged";
}

// The service of the user's own that would answer decides, by the body builder's own rule: one that takes
// no picture gets none staged, and the editor stays open to say so (and to offer the text instead).
TEST(QuickAiHandOver, APictureGoesOnlyToAServiceThatTakesOne) {
  for (const auto& c : test_support::kImageRuleCases) {
    if (c.kind == ai::AiBackendKind::account) continue;  // the makers' service names its model when asked
    SCOPED_TRACE(std::string(c.provider_id) + " " + std::string(c.model));
    // Every case gets a new desk, so the event counts and the staged picture start from nothing.
    HandOverDesk d;
    auto opened = ai::open_provider_settings_store(
        d.folder.path() / "launcher.sqlite3",
        {d.desk.credentials, "https://openai.test/v1/responses", "https://deepseek.test/chat/completions"});
    ASSERT_TRUE(opened);
    d.app->manage(*opened);
    // A custom service is set up with a local address and no key, the others with a key and no
    // address.
    const bool loopback = c.kind == ai::AiBackendKind::custom;
    ASSERT_TRUE(ai::store_ai_provider_settings(
        **opened, {std::string(c.provider_id), loopback ? "http://127.0.0.1:9/v1/chat/completions" : "",
                   std::string(c.model), loopback ? "" : "sk-test-0123456789abcdef", "custom"}));
    // Without this picture the later check that nothing is staged would pass on an empty slot;
    // with it, a refusal must also clear what was waiting before.
    ASSERT_TRUE(ai::store_staged_image(*d.quick_ai, png_of(2, 2)));  // an earlier hand-over's
    d.edit();
    const auto reply = d.stage(png_of(40, 30));
    if (c.taken) {
      EXPECT_EQ(reply, json(true));
      EXPECT_TRUE(d.staged());
      EXPECT_EQ(d.events->named(std::string(kCaptureSendReadyEvent)).size(), 1u);
      continue;
    }
    EXPECT_EQ(reply["error"], "ai_image_unsupported");
    EXPECT_EQ(d.phase(), CapturePhase::editing) << "the editor stays open to say why";
    EXPECT_FALSE(d.staged()) << "nothing is left staged to be refused with the next question";
    // A refusal leaves no trace on the quick AI side: no pending send request, no event, and the
    // launcher is not brought up.
    EXPECT_FALSE(d.quick_ai->capture_send_requested.load());
    EXPECT_TRUE(d.events->named(std::string(kCaptureSendReadyEvent)).empty());
    EXPECT_FALSE(d.visible("launcher"));
  }
}

TEST(QuickAiHandOver, StagesTheImageEndsTheCaptureAndAsksThePageToSend) {
  HandOverDesk d;
  d.edit();
  ASSERT_EQ(d.stage(png_of(40, 30)), json(true));
  EXPECT_FALSE(d.session());
  EXPECT_TRUE(d.staged());
  // The request to send is kept as a flag as well as announced by an event, and a successful
  // hand-over must do both.
  EXPECT_TRUE(d.quick_ai->capture_send_requested.load());
  EXPECT_EQ(d.events->named(std::string(kCaptureSendReadyEvent)).size(), 1u);
  EXPECT_TRUE(d.visible("launcher"));

  // The first hand-over's picture is still staged at this point, so the final check covers that
  // one too. Unlike the other failures, a required update ends the capture and does not keep the
  // editor open.
  d.update_required = true;
  d.edit();
  EXPECT_EQ(d.stage(png_of(40, 30))["error"], "update_required");
  EXPECT_FALSE(d.session()) << "a mandatory update ends the capture";
  EXPECT_FALSE(d.staged()) << "and drops the attachment";
}

// The host stops reading a page's image at the shell's bound and answers the command's own size code, so
// the two must be the commands' own.
TEST(CaptureBodyBounds, AreTheCommandsOwn) {
  // Export and pin share one size limit but answer with different codes, while the hand-over has a
  // limit and a code of its own. If a bound drifted from its command's, the host could cut off a
  // body the command would accept.
  for (const char* command : {"export_capture", "pin_capture"})
    EXPECT_EQ(shell::body_bound(command).max_bytes, kMaxCapturePngBytes) << command;
  EXPECT_EQ(shell::body_bound("export_capture").code, "invalid_export_png");
  EXPECT_EQ(shell::body_bound("pin_capture").code, "invalid_pin_png");
  EXPECT_EQ(shell::body_bound("stage_capture_for_quick_ai").max_bytes, ai::kMaxStagedImageBytes);
  EXPECT_EQ(shell::body_bound("stage_capture_for_quick_ai").code, "quick_ai_image_too_large");
}

}  // namespace
}  // namespace tavolet::capture::testing

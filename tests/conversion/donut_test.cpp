// The drag-to-convert donut on fake desktops: the gesture and its timing on the fake clock, the window's
// place, shape and layer, the segment geometry, the recognition of dropped files, the drop with its card,
// the progress that settles the card, and the donut window's commands.
#include "conversion/donut.h"

#include "conversion/commands.h"
#include "conversion_fixture.h"
#include "platform/fake/fake_drag_to_convert.h"
#include "platform/fake/fake_platform.h"
#include "platform/window_labels.h"
#include "settings/single_key_shortcut.h"
#include "shell/app_context.h"
#include "shell/command_gate.h"
#include "shell/recording_event_sink.h"
#include "surfaces/pet_surface.h"

namespace tavolet::conversion {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::GestureSample;
using platform::PhysicalPoint;
using platform::PhysicalRect;

// The label does two jobs: it finds the fake window, and views() expects it on each donut event.
constexpr std::string_view kDonut = platform::kConversionDonutLabel;

// Runs the gesture step by step. Pointer samples go in through pass(), files through the fake drop
// layer, and gesture time moves when a test advances the fake clock. Results are read back from
// three places that must agree: the session inside gesture, the fake window with its layer, and
// the recorded events.
struct Donut : ::testing::Test {
  test_support::TempDir dir;
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<platform::FakeGestureInput> input = std::make_shared<platform::FakeGestureInput>();
  std::shared_ptr<platform::FakeDropLayer> layer = std::make_shared<platform::FakeDropLayer>();
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<ConversionGestureState> gesture;
  std::shared_ptr<ConversionState> conversion;
  std::shared_ptr<surfaces::PetSurfaceNeighbours> neighbours = std::make_shared<surfaces::PetSurfaceNeighbours>();
  bool capture_active = false;
  TrackerMemory memory;

  void SetUp() override {
    // The hook flags live outside the fixture, so they are reset here. An escape_seen left by
    // another test would hide the donut at its first pass.
    auto& flags = settings::right_alt_hook_flags();
    flags.escape_intercept_active.store(false);
    flags.escape_seen.store(false);
    desk.ui->run_posts_at_once = true;
    ASSERT_TRUE(desk.windows->create_window({.label = std::string(kDonut), .title = "文件转换",
                                             .logical_width = 360, .logical_height = 360, .transparent = true}));
    // The work area is 40 pixels shorter than the 1080-pixel screen, so a window clamped to the
    // screen instead of the work area would show up in the expected positions.
    monitor(1.0, {0, 0, 1920, 1040});
    shell::AppServices services;
    services.platform = desk.platform();
    services.events = events;
    services.clock = clock;
    // Blocking tasks run inline on the caller, so their effects are there when the call that
    // started them returns.
    services.spawn_blocking = [](std::function<void()> task) { task(); };
    app = std::make_unique<shell::AppContext>(std::move(services));
    conversion = std::make_shared<ConversionState>(
        dir.path() / "data", ConversionDesktop{desk.opener, platform::posix_child_launcher(), clock});
    app->manage(conversion);
    auto state = init_conversion_gesture_state(dir.path() / "launcher.sqlite3");
    ASSERT_TRUE(state);
    gesture = *state;
    // The callback carries the app, which code given the gesture state alone, such as
    // set_conversion_gesture_setting, does not have for hiding the window.
    gesture->hide_session = [this](std::uint64_t id) { hide_conversion_donut(*app, id); };
    app->manage(gesture);
    // The lambda reads the fixture's bool at each call, so a test can flip capture_active after
    // SetUp.
    neighbours->capture_active = [this] { return capture_active; };
    app->manage(neighbours);
    layer->set_handler(donut_drop_handler(*app));
    app->emplace<DonutDesktop>(DonutDesktop{input, layer});
    ASSERT_TRUE(get_conversion_donut(*app));  // the page has loaded
  }
  void TearDown() override {
    // Runs started by a drop end before the state goes.
    wait_idle(*conversion->job);
  }

  void monitor(double scale, PhysicalRect work) {
    desk.windows->set_monitors({{"screen", {0, 0, 1920, 1080}, work, scale}});
  }
  // One step of the tracker. memory persists between calls, so a press is remembered from one
  // sample to the next, and a test that wants a fresh press has to pass a sample with the button
  // up first.
  TrackerNext pass(GestureSample sample) {
    input->set(sample);
    return conversion_gesture_pass(*app, *input, memory);
  }
  static GestureSample at(int x, int y, bool down = true, bool ctrl = true) {
    return {.cursor = {x, y}, .left_down = down, .ctrl = ctrl};
  }
  // A Ctrl+drag from (500, 500) that opens the donut there.
  void open() {
    // The first sample records where the press began and the second is 20 pixels away, past the
    // 8-pixel threshold. The window then centres on the second point: at scale 1 its corner is
    // (340, 320).
    pass(at(500, 500));
    pass(at(520, 500));
    ASSERT_EQ(phase(), "probe");
  }
  // Returns a copy taken under the lock, which is released at the end of the statement. Tests can
  // therefore keep the value across later passes and compare it with the new state.
  DonutSession session() { return **gesture->donut.lock(); }
  std::string phase() { return session().phase; }
  std::vector<json> views() {
    std::vector<json> out;
    for (const auto& r : events->named(kDonutEvent)) {
      EXPECT_EQ(r.label, std::string(kDonut));
      out.push_back(r.payload);
    }
    return out;
  }
  // A real encoded image is needed, as the drop test has it converted into an actual photo.jpg.
  fs::path png(const std::string& name) {
    const fs::path path = dir.path() / name;
    write_bytes(path, png_bytes(flat_image(4, 3, 4, 8, 200)));
    return path;
  }
  // Files entered and recognised: the donut is choosing.
  void choose(const Paths& files) {
    open();
    enter(files);
    ASSERT_EQ(phase(), "choosing");
  }
  // Files enter the layer; the recognition on its own thread has ended on return.
  void enter(const Paths& files) {
    // The wait below counts any phase but "inspecting" as settled, so it relies on this call
    // having left "probe" before it returns. With no files the phase stays "probe" and the wait
    // ends at once.
    layer->enter(files);
    // Real time, because the fake clock stands still while the recognition thread works. After 20
    // s the helper returns anyway and the caller's phase check reports the failure.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Its last step publishes, after the shape.
    auto settled = [&] { return phase() != "inspecting" && views().back()["phase"] != "inspecting"; };
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  }
  // The screen point of a segment's middle (radius 109) at the given clockwise angle from twelve o'clock.
  PhysicalPoint on_band(double degrees) {
    const auto d = session();
    const double a = degrees * std::numbers::pi / 180;
    // Angle 0 gives x = 180 and y = 180 - 109 = 71 in logical pixels. For the session made by
    // open(), whose corner is (340, 320), that is the screen point (520, 391).
    return {d.x + static_cast<int>(std::lround((180 + 109 * std::sin(a)) * d.scale)),
            d.y + static_cast<int>(std::lround((180 - 109 * std::cos(a)) * d.scale))};
  }
};

TEST_F(Donut, ACtrlDragOfMoreThanEightPixelsOpensItAndNothingElseDoes) {
  struct Case {
    const char* name;
    GestureSample moved;
    bool ready = true;
    bool enabled = true;
    bool capture = false;
    bool opens = false;
  };
  // Each move is measured from the press at (500, 500). The first row moves 8 pixels on both axes,
  // about 11.3 in a straight line, and must not open: the threshold applies to each axis
  // separately and has to be exceeded.
  const Case cases[] = {
      {"eight pixels", at(508, 508)},
      {"nine pixels", at(509, 500), true, true, false, true},
      {"nine pixels up", at(500, 491), true, true, false, true},
      {"ctrl and shift", {.cursor = {530, 500}, .left_down = true, .ctrl = true, .shift = true}},
      {"ctrl and alt", {.cursor = {530, 500}, .left_down = true, .ctrl = true, .alt = true}},
      {"a plain drag", at(530, 500, true, false)},
      {"before the page loaded", at(530, 500), false},
      {"switched off", at(530, 500), true, false},
      {"while a capture is active", at(530, 500), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three switches are set for each row, so a row that turns one off cannot affect the next.
    gesture->donut_ready.store(c.ready);
    gesture->enabled.store(c.enabled);
    capture_active = c.capture;
    // The button-up sample ends the previous row's press. Without it the next sample would
    // continue that press and no new drag would start.
    pass(at(0, 0, false));
    pass(at(500, 500));
    pass(c.moved);
    EXPECT_EQ(phase(), c.opens ? "probe" : "");
    hide_conversion_donut(*app, session().session);
  }
}

TEST_F(Donut, OpensUnderThePointerInsideTheWorkAreaAtTheMonitorsScale) {
  struct Case {
    double scale;
    PhysicalRect work;
    PhysicalPoint cursor;
    PhysicalRect expected;
  };
  // The side is 360 times the scale and the window centres on the cursor: at 1.5 it is 540, and
  // 800 - 270 = 530. Near an edge it is pushed back: 5 - 180 becomes 0, and 1039 - 180 = 859
  // becomes 1040 - 360 = 680. In the last row 540 does not fit a work area 300 high, so the side
  // shrinks to 300.
  const Case cases[] = {
      {1.0, {0, 0, 1920, 1040}, {800, 600}, {620, 420, 360, 360}},
      {1.5, {0, 0, 1920, 1040}, {800, 600}, {530, 330, 540, 540}},
      {1.0, {0, 0, 1920, 1040}, {5, 1039}, {0, 680, 360, 360}},
      {1.5, {100, 50, 400, 300}, {300, 200}, {150, 50, 300, 300}},
  };
  for (const auto& c : cases) {
    monitor(c.scale, c.work);
    pass(at(0, 0, false));
    // The press starts 10 pixels to the left, enough to pass the threshold with a single move that
    // ends exactly on the cursor under test.
    pass(at(c.cursor.x - 10, c.cursor.y));
    pass(at(c.cursor.x, c.cursor.y));
    ASSERT_EQ(phase(), "probe");
    const auto window = desk.windows->window(kDonut);
    EXPECT_TRUE(window->visible);
    // The donut must appear without being activated, so keyboard focus does not move to it in the
    // middle of a drag.
    EXPECT_FALSE(window->activated_on_last_show);
    EXPECT_EQ(window->inner.width, c.expected.width);
    EXPECT_EQ(PhysicalPoint(window->outer.x, window->outer.y), PhysicalPoint(c.expected.x, c.expected.y));
    // The drop layer has to cover the same rectangle as the window, since drop points are turned
    // into segments from the window's corner.
    EXPECT_EQ(layer->placed(), c.expected);
    // Nothing of the window is drawn while it only waits for files.
    EXPECT_EQ(window->shape, std::vector<PhysicalRect>{});
    // Interception of Escape is switched on with the donut and off again when it hides. Left on,
    // it would outlast the window it serves.
    EXPECT_TRUE(settings::right_alt_hook_flags().escape_intercept_active.load());
    EXPECT_EQ(views().back()["phase"], "probe");
    hide_conversion_donut(*app, session().session);
    EXPECT_FALSE(desk.windows->window(kDonut)->visible);
    EXPECT_FALSE(layer->placed());
    EXPECT_FALSE(settings::right_alt_hook_flags().escape_intercept_active.load());
  }
}

TEST_F(Donut, AHiddenDonutWaitsForTheNextPressAndTheTrackerSleepsUntilOne) {
  open();
  pass({.cursor = {530, 500}, .left_down = true, .ctrl = true, .escape = true});
  EXPECT_EQ(phase(), "");
  // The button has stayed down since Escape, so moving far enough again must not reopen the donut.
  pass(at(600, 600));
  EXPECT_EQ(phase(), "");  // the same press
  // Once the button is up and no donut is open, the pass tells its caller that nothing needs
  // sampling until the next press.
  EXPECT_EQ(pass(at(600, 600, false)), TrackerNext::kUntilPress);
  pass(at(600, 600));
  pass(at(620, 600));
  EXPECT_EQ(phase(), "probe");
  // The id goes up with each opening, which lets late messages and commands for an earlier donut
  // be told apart.
  EXPECT_EQ(session().session, 2u);
}

TEST_F(Donut, SessionsEndByTheirTimingTable) {
  struct Case {
    const char* name;
    std::string phase;
    bool released;  // the button went up (and was seen) first
    std::chrono::milliseconds kept;
    std::chrono::milliseconds hidden;
  };
  // Both times count from the same moment: the phase must survive kept and be gone at hidden. For
  // the first row the clock moves 400 ms, then 1 ms more, so the limit itself still belongs to the
  // donut. A hidden of 0 ms, below kept, marks the running card, which is not expected to time
  // out.
  const Case cases[] = {
      {"probe without files", "probe", false, 400ms, 401ms},
      {"probe let go", "probe", true, 180ms, 181ms},
      {"inspecting let go", "inspecting", true, 180ms, 181ms},
      {"choosing let go", "choosing", true, 180ms, 181ms},
      {"done card", "done", true, 4000ms, 4001ms},
      {"error card", "error", true, 10000ms, 10001ms},
      {"running card", "running", true, 60000ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After opening, the phase is written straight into the session, so each timing rule is tested
    // without files, recognition or a job.
    open();
    (*gesture->donut.lock())->phase = c.phase;
    const bool down = !c.released;
    pass(at(520, 500, down));  // released_at is set here when up
    clock->advance(c.kept);
    pass(at(520, 500, down));
    EXPECT_EQ(phase(), c.phase);
    if (c.hidden > c.kept) {
      clock->advance(c.hidden - c.kept);
      pass(at(520, 500, down));
      EXPECT_EQ(phase(), "");
    }
    hide_conversion_donut(*app, session().session);
    // Releases the button so that the next row's open() counts as a new press.
    pass(at(0, 0, false));
  }
}

TEST_F(Donut, EscapeTheKeyboardHookSawAndSwitchingOffHideIt) {
  open();
  // This is the second way Escape arrives: the sample itself has no escape set, and the pass must
  // pick it up from the hook's flag. It also clears the flag, or the next donut would be hidden at
  // once.
  settings::right_alt_hook_flags().escape_seen.store(true);
  pass(at(520, 500));
  EXPECT_EQ(phase(), "");
  EXPECT_FALSE(settings::right_alt_hook_flags().escape_seen.load());
  pass(at(0, 0, false));
  open();
  EXPECT_EQ(*set_conversion_gesture_setting(*gesture, false), false);
  EXPECT_EQ(phase(), "");
  EXPECT_FALSE(desk.windows->window(kDonut)->visible);
  // Switching the gesture back on restores the setting and does not bring the hidden donut back.
  EXPECT_EQ(*set_conversion_gesture_setting(*gesture, true), true);
  EXPECT_EQ(phase(), "");
}

TEST(DonutGeometry, SegmentsRunClockwiseFromTwelveOnTheBandOnly) {
  struct Case {
    double u, v;  // logical offset from the centre
    std::size_t formats;
    double scale;
    std::optional<std::size_t> segment;
  };
  // The band runs from radius 64 to 154, both included, so 63 and 155 miss. With four formats each
  // segment takes 90 degrees, and straight right is segment 1. A single format fills the whole
  // ring, while none gives no segment at all.
  const Case cases[] = {
      {0, -100, 4, 1, 0},  {100, 0, 4, 1, 1},    {0, 100, 4, 1, 2},     {-100, 0, 4, 1, 3},
      {0, -63, 4, 1, {}},  {0, -155, 4, 1, {}},  {0, -64, 4, 1, 0},     {0, -154, 4, 1, 0},
      {-80, 80, 1, 1, 0},  {0, 100, 0, 1, {}},   {100, 0, 4, 1.5, 1},   {0, -100, 3, 1.25, 0},
  };
  for (const auto& c : cases) {
    // The function takes physical offsets from the window's corner. At scale 1.5 the logical
    // offset (100, 0) becomes dx = 280 * 1.5 = 420 and dy = 270, and must still give segment 1.
    const double dx = (180 + c.u) * c.scale, dy = (180 + c.v) * c.scale;
    EXPECT_EQ(donut_segment_at(dx, dy, c.scale, c.formats), c.segment) << c.u << "," << c.v;
  }
  // A scale of zero has to give no segment, as dividing by it would make the radius meaningless.
  EXPECT_EQ(donut_segment_at(10, 10, 0, 4), std::nullopt);
}

TEST(DonutShape, TheCardIsARoundedRectangleARowPerCornerStep) {
  const auto rows = donut_card_region(1.25);
  // The region is a list of rectangles, so their union is built first to compare the card's outer
  // bounds. In logical pixels these are 22, 90, 316 and 180; at 1.25 the corner 27.5, 112.5 loses
  // its halves.
  std::int32_t left = INT32_MAX, top = INT32_MAX, right = 0, bottom = 0;
  for (const auto& r : rows) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + static_cast<std::int32_t>(r.width));
    bottom = std::max(bottom, r.y + static_cast<std::int32_t>(r.height));
  }
  EXPECT_EQ((PhysicalRect{left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}),
            (PhysicalRect{27, 112, 395, 225}));
  // The first row is cut by the 30-pixel corners; the middle spans the whole width.
  EXPECT_GT(rows.front().x, 27 + 5);
  EXPECT_EQ(rows.front().y, 112);
  // Corner rows are thin strips, so a height above 100 picks out the one tall rectangle between
  // the rounded ends.
  const auto middle = std::find_if(rows.begin(), rows.end(), [](const PhysicalRect& r) { return r.height > 100; });
  ASSERT_NE(middle, rows.end());
  EXPECT_EQ(middle->x, 27);
  EXPECT_EQ(middle->width, 395u);
  // The wheel keeps the band's circle and the line under it, and nothing of the square's corners.
  const auto wheel = donut_wheel_region(1);
  for (const auto& r : wheel) EXPECT_FALSE(r.y < 20 && (r.x < 40 || r.x + static_cast<int>(r.width) > 320));
}

TEST(DonutRecognition, GathersTheImageTargetsAndTheRankedInspection) {
  using Formats = std::vector<std::string>;
  // A failure and an empty success both come out as an empty list here, which is why the error
  // text is checked separately after the table.
  auto ids = [](const core::Result<std::vector<DonutFormat>>& got) {
    Formats out;
    if (got)
      for (const auto& f : *got) out.push_back(f.name);
    return out;
  };
  auto inspect_with = [](json answer) { return [answer]() -> core::Result<json> { return answer; }; };
  auto failing = []() -> core::Result<json> { return core::fail("conversion_worker_failed"); };
  auto array = [](Formats list) {
    json a = json::array();
    for (const auto& id : list) a.push_back({{"id", id}});
    return a;
  };
  struct Case {
    const char* name;
    Paths files;
    bool core;
    std::function<core::Result<json>()> inspect;
    Formats expected;
  };
  // Without the converter only the image targets are offered. A single source leaves out its own
  // format, whereas a mixed png and jpeg selection gets all three. With the converter the answer
  // is ranked, not kept in the order received: jpg, bmp, gif, pdf for a jpeg ends with BMP, and
  // the docx row loses rtf. "/a/.png" has no extension by std::filesystem's rules, so it offers
  // nothing.
  const Case cases[] = {
      {"one png without the converter", {"/a/photo.png"}, false, failing, {"JPG", "WEBP"}},
      {"a png and a jpeg", {"/a/x.png", "/a/y.jpeg"}, false, failing, {"PNG", "JPG", "WEBP"}},
      {"a name that is only an extension", {"/a/.png"}, false, failing, {}},
      {"a jpeg, inspected", {"/a/y.JPEG"}, true, inspect_with(array({"jpg", "bmp", "gif", "pdf"})),
       {"WEBP", "PNG", "GIF", "PDF", "BMP"}},
      {"a docx", {"/a/report.docx"}, true,
       inspect_with(array({"pdf", "txt", "md", "html", "odt", "rtf", "epub", "xlsx"})),
       {"PDF", "TXT", "MD", "HTML", "XLSX", "EPUB", "ODT"}},
      {"a wav, not an array", {"/a/speech.wav"}, true, inspect_with(json::object()), {}},
      {"a png, inspection failed", {"/a/photo.png"}, true, failing, {"WEBP", "JPG"}},
      {"a wav skips its own format", {"/a/speech.wav"}, true, inspect_with(array({"wav", "mp3", "ogg"})),
       {"MP3", "OGG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(gather_donut_formats(c.files, c.core, c.inspect)), c.expected);
  }
  // A failed inspection is swallowed when image targets remain, as in the png row. A docx has none
  // to fall back on, so the error itself must come through.
  EXPECT_EQ(gather_donut_formats({"/a/report.docx"}, true, failing).error().text(), "conversion_worker_failed");
  // The mp3 target comes from the inspection and not from the built-in image targets, and it
  // carries the advanced mark.
  const auto advanced = gather_donut_formats({"/a/speech.wav"}, true, inspect_with(array({"mp3"})));
  EXPECT_TRUE(advanced->front().advanced);
}

TEST(DroppedUriLists, GiveLocalPathsAndRefuseEverythingElse) {
  using platform::paths_from_uri_list;
  using Paths = std::vector<fs::path>;
  // Percent escapes are decoded, localhost counts as this machine, and lines starting with # are
  // skipped.
  EXPECT_EQ(paths_from_uri_list("file:///tmp/a%20b.png\r\nfile://localhost/tmp/c.png\r\n# note\r\n", "box"),
            (Paths{"/tmp/a b.png", "/tmp/c.png"}));
  EXPECT_EQ(paths_from_uri_list("file://box/tmp/x\nfile://other/tmp/y\nhttps://e.com/z\n", "box"),
            (Paths{"/tmp/x", "file://other/tmp/y", "https://e.com/z"}));
  // The raw text does not begin with a slash, so it forms a relative path. That is how such an
  // entry can be told from a local file later.
  for (const auto& p : paths_from_uri_list("file://other/tmp/y\nsmb://s/x\n", "box")) EXPECT_FALSE(p.is_absolute());
  std::string hundred, more;
  for (int i = 0; i < 100; ++i) hundred += "file:///tmp/f" + std::to_string(i) + "\r\n";
  more = hundred + "file:///tmp/last\r\n";
  // One hundred entries is the limit. One more empties the whole result rather than cutting it to
  // the first hundred, so no partial selection is converted.
  EXPECT_EQ(paths_from_uri_list(hundred, "box").size(), 100u);
  EXPECT_TRUE(paths_from_uri_list(more, "box").empty());
  EXPECT_TRUE(paths_from_uri_list("file:///" + std::string(33000, 'a'), "box").empty());
  EXPECT_TRUE(paths_from_uri_list("", "box").empty());
}

TEST_F(Donut, FilesThatEnterAreRecognisedOnceAndBadOnesGiveAnErrorCard) {
  const auto photo = png("photo.png");
  choose({photo});
  auto d = session();
  // Two image targets for a png plus the "__more" entry, which takes the last segment of the wheel
  // like any other format.
  ASSERT_EQ(d.formats.size(), 3u);
  EXPECT_EQ(d.formats.back(), (DonutFormat{"__more", "更多格式", false}));
  EXPECT_EQ(d.message, "拖到格式上松手");
  EXPECT_EQ(d.filename, "photo.png");
  EXPECT_EQ(desk.windows->window(kDonut)->shape, donut_wheel_region(1));
  // A second enter changes nothing.
  const auto revision = d.revision;
  // The layer is called directly because no new recognition is expected. An unchanged revision
  // shows that the session was left alone, not just filled again with equal values.
  layer->enter({photo, photo});
  EXPECT_EQ(session().count, 1u);
  EXPECT_EQ(session().revision, revision);
  hide_conversion_donut(*app, d.session);

  struct Case {
    const char* name;
    Paths files;
    bool busy;
    std::string message;
  };
  fs::create_directories(dir.path() / "folder");
  // The busy row uses the same good photo that was accepted above, so the job being busy is the
  // one thing that can cause its error.
  const Case cases[] = {
      {"a folder", {dir.path() / "folder"}, false, "请拖入本机文件，暂不支持文件夹"},
      {"a remote entry", {"https://e.com/x.png"}, false, "请拖入本机文件，暂不支持文件夹"},
      {"a busy job", {photo}, true, "有任务正在处理，请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pass(at(0, 0, false));
    open();
    (*conversion->job->lock())->busy = c.busy;
    // enter() returns after the recognition thread has finished, so busy can be cleared afterwards
    // without changing what that thread saw.
    enter(c.files);
    (*conversion->job->lock())->busy = false;
    EXPECT_EQ(phase(), "error");
    EXPECT_EQ(session().message, c.message);
    EXPECT_EQ(desk.windows->window(kDonut)->shape, donut_card_region(1));
    // An error card takes no further files, so the drop layer is removed while the window stays to
    // show the message.
    EXPECT_FALSE(layer->placed());
    hide_conversion_donut(*app, session().session);
  }
  // Nothing entered: the probe ends alone.
  pass(at(0, 0, false));
  open();
  enter({});
  EXPECT_EQ(phase(), "probe");
}

TEST_F(Donut, ADropOnASegmentConvertsBesideTheSourceAndTheCardSaysSo) {
  const auto photo = png("photo.png");
  choose({photo});
  const auto point = on_band(0);  // JPG, at twelve o'clock
  // over() answers whether a release here would be accepted. Moving to the centre has to return
  // false and clear the hover, or the page would keep a segment lit.
  EXPECT_TRUE(layer->over(point));
  EXPECT_EQ(session().hover, 0u);
  EXPECT_FALSE(layer->over({session().x + 180, session().y + 180}));
  EXPECT_EQ(session().hover, std::nullopt);
  EXPECT_TRUE(layer->drop({photo}, point));
  // drop() returns once the job has been accepted, so the file and the card are checked after the
  // job goes idle.
  ASSERT_TRUE(wait_idle(*conversion->job));
  EXPECT_TRUE(fs::exists(dir.path() / "photo.jpg"));
  EXPECT_EQ(phase(), "done");
  EXPECT_EQ(session().message, "已保存到原文件旁");
  EXPECT_EQ(desk.windows->window(kDonut)->shape, donut_card_region(1));
  // Escape is handed back as soon as the card settles, although the window is still visible for
  // its 4 s.
  EXPECT_FALSE(settings::right_alt_hook_flags().escape_intercept_active.load());
  const auto changed = events->named(kConversionChangedEvent);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().label, std::string(platform::kWorkbenchLabel));
  // The event carries no data. It tells the workbench window that something changed, not what.
  EXPECT_TRUE(changed.back().payload.is_null());
  // The card goes 4 s later.
  pass(at(0, 0, false));
  clock->advance(4001ms);
  pass(at(0, 0, false));
  EXPECT_EQ(phase(), "");
}

TEST_F(Donut, ADropOnTheCentreOrOfOtherFilesHidesAndConvertsNothing) {
  const auto photo = png("photo.png");
  const auto other = png("other.png");
  for (bool centre : {true, false}) {
    pass(at(0, 0, false));
    choose({photo});
    const auto d = session();
    const PhysicalPoint point = centre ? PhysicalPoint{d.x + 180, d.y + 180} : on_band(0);
    // The two cases answer differently though both convert nothing. The centre refuses the drop;
    // on a segment the drop is taken, but its files are then compared with those that entered, and
    // a different list ends the session.
    EXPECT_EQ(layer->drop(centre ? Paths{photo} : Paths{other}, point), !centre);
    EXPECT_EQ(phase(), "");
    EXPECT_FALSE(fs::exists(dir.path() / "photo.jpg"));
    EXPECT_FALSE(fs::exists(dir.path() / "other.jpg"));
  }
}

TEST_F(Donut, ProgressMessagesSettleTheCard) {
  // Opens a new donut and forces it into "running", so that the channel's messages can be tested
  // without a real job. It returns the session id that the channel is bound to.
  auto running = [&] {
    pass(at(0, 0, false));
    open();
    (*gesture->donut.lock())->phase = "running";
    return session().session;
  };
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::string phase;
    std::string message;
  };
  // One failed file among finished ones is enough for the error card. A files value that is not a
  // list counts as no failures, and an error arriving after completion replaces the done card.
  // Progress of 1.5 is held to 1.0 and leaves the phase alone.
  const Case cases[] = {
      {"a failed file", {{{"kind", "complete"}, {"files", {{{"state", "failed"}}, {{"state", "done"}}}}}},
       "error", "部分文件未完成，点击查看详情"},
      {"all done", {{{"kind", "complete"}, {"files", "none"}}}, "done", "已保存到原文件旁"},
      {"an error after done", {{{"kind", "complete"}}, {{"kind", "error"}, {"code", "conversion_file_missing"}}},
       "error", "文件已移动或无法读取"},
      {"cancelled", {{{"kind", "error"}, {"code", "conversion_cancelled"}}}, "error", "已取消，原文件已保留"},
      {"progress only", {{{"kind", "progress"}, {"progress", 1.5}}}, "running", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = running();
    auto channel = new_donut_progress_channel(*app, id);
    // The message is sent as a JSON string holding serialized JSON, not as an object, so the
    // receiver has to parse it.
    for (const auto& m : c.messages) channel.send(json(m.dump()));
    EXPECT_EQ(phase(), c.phase);
    if (!c.message.empty()) {
      EXPECT_EQ(session().message, c.message);
    }
    if (c.phase == "running") {
      EXPECT_EQ(session().progress, 1.0);
    }
    // An older session's channel changes nothing.
    hide_conversion_donut(*app, id);
  }
  const auto id = running();
  // A channel bound to an id other than the current one must be ignored. Otherwise a late
  // completion from an earlier donut would settle the card of the one now running.
  new_donut_progress_channel(*app, id - 1).send(json(json{{"kind", "complete"}}.dump()));
  EXPECT_EQ(phase(), "running");
}

TEST_F(Donut, TheWindowsCommandsCheckTheSessionAndThePhase) {
  open();
  const auto id = session().session;
  // A wrong session id is reported as expired even though "dismiss" would be a valid action for
  // the current one.
  EXPECT_EQ(conversion_donut_action(*app, id + 7, "dismiss").error().text(), "conversion_donut_session_expired");
  (*gesture->donut.lock())->phase = "choosing";
  // Cancel needs a running job and open needs a card to open from, so both are refused while the
  // user is still choosing.
  EXPECT_EQ(conversion_donut_action(*app, id, "cancel").error().text(), "conversion_donut_action_invalid");
  EXPECT_EQ(conversion_donut_action(*app, id, "open").error().text(), "conversion_donut_action_invalid");
  EXPECT_EQ(conversion_donut_action(*app, id, "other").error().text(), "conversion_donut_action_invalid");
  (*gesture->donut.lock())->phase = "running";
  EXPECT_TRUE(conversion_donut_action(*app, id, "cancel"));
  // Cancelling is a request and does not change the phase itself. The card settles when the
  // conversion_cancelled message comes through the progress channel.
  EXPECT_EQ(phase(), "running");
  EXPECT_TRUE(conversion_donut_action(*app, id, "dismiss"));
  EXPECT_EQ(phase(), "");
  EXPECT_EQ(conversion_donut_action(*app, id, "dismiss").error().text(), "conversion_donut_session_expired");
  const auto view = *get_conversion_donut(*app);
  // A hidden donut still answers with its last session id and an empty phase, so the page can tell
  // which session has ended.
  EXPECT_EQ(view["session"], id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // Sorted so that the comparison depends on the set of keys the page receives and not on their
  // order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "filename", "formats", "hover", "message", "phase", "progress",
                                            "revision", "session"}));
}

TEST_F(Donut, ItsCommandsAnswerOnlyTheDonutWindow) {
  ASSERT_TRUE(register_conversion_commands(app->commands()));
  // SetUp has already fetched the view and marked the page as loaded, so the flag is cleared to
  // see which call sets it.
  gesture->donut_ready.store(false);
  auto dispatch = [&](const std::string& command, json args, std::string label) {
    std::optional<shell::Answer> answer;
    shell::Invocation invocation{command, std::move(label), std::move(args), {},
                                 [&](shell::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(shell::dispatch_command(*app, invocation));
    // The callback may not have been called, and that case becomes an error answer instead of an
    // access to an empty optional.
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  const auto refused = dispatch("get_conversion_donut", json::object(), "launcher");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("conversion_donut_window_required"), std::string::npos) << refused.error();
  // The refused call must leave the flag alone. If another window could set it, the gesture would
  // open a donut whose page has not loaded.
  EXPECT_FALSE(gesture->donut_ready.load());
  const auto view = dispatch("get_conversion_donut", json::object(), std::string(kDonut));
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(gesture->donut_ready.load());
  EXPECT_EQ((*view)["phase"], "");
  // No donut has been opened in this test, so any session id, here 9, is expired.
  const auto expired = dispatch("conversion_donut_action", {{"session", 9}, {"action", "dismiss"}}, std::string(kDonut));
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().find("conversion_donut_session_expired"), std::string::npos) << expired.error();
}

TEST_F(Donut, ThePageFixtureHasTheShapesOfTheRealViews) {
  const json fixture = json::parse(read_bytes(TAVOLET_PAGE_FIXTURE));
  const auto photo = png("photo.png");
  choose({photo});
  // Hovering a segment fills the hover value, so the choosing view is compared with a number there
  // rather than null.
  layer->over(on_band(0));
  EXPECT_EQ(shape_of(fixture["donutChoosing"]), shape_of(*get_conversion_donut(*app)));
  (*gesture->donut.lock())->formats.clear();
  (*gesture->donut.lock())->hover.reset();
  (*gesture->donut.lock())->progress = 0.5;
  (*gesture->donut.lock())->phase = "running";
  EXPECT_EQ(shape_of(fixture["donutRunning"]), shape_of(*get_conversion_donut(*app)));
  // The done sample is compared with the same running view: what counts is which fields exist and
  // their types, so the different phase and message texts do not matter.
  EXPECT_EQ(shape_of(fixture["donutDone"]), shape_of(*get_conversion_donut(*app)));
}

}  // namespace
}  // namespace tavolet::conversion

/*
 * Checks how a CaptureState admits one capture at a time and what each overlay may read of it.
 * begin_capture_session fills the state; take_capture_session removes the session and hands back a
 * value whose tearing_down flag keeps the state busy until it is cleared, and until then another
 * begin is refused. Between those calls the tests write the phase directly under the session lock,
 * which reaches each phase without running a capture. The last test covers the JSON forms of
 * rectangles and mode names.
 */
#include "capture_fixture.h"

namespace tavolet::capture::testing {
namespace {

const std::vector<CaptureMonitor> kTwo = {monitor("11", "capture-s-0"), monitor("12", "capture-s-1", 1920)};

TEST(CaptureSessionRecords, BeginIsRefusedForBadInputAndWhileAnotherCaptureHoldsTheState) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<CaptureMonitor> monitors;
    // May be empty, as in the bad-input cases; the loop tests it first because calling an empty
    // std::function throws.
    std::function<void(CaptureState&)> before;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"blank id", "   ", kTwo, {}, "invalid_capture_session"},
      {"no monitor", "s", {}, {}, "invalid_capture_session"},
      {"session exists", "s", kTwo,
       [](CaptureState& s) {
         // ASSERT_TRUE returns from this lambda alone, so a failed setup is recorded but the case
         // still goes on to its own begin call.
         ASSERT_TRUE(begin_capture_session(s, "other", kTwo, CaptureMode::auto_, AfterCapture::edit, {}));
       },
       "capture_already_active"},
      {"tearing down", "s", kTwo, [](CaptureState& s) { s.tearing_down = true; }, "capture_already_active"},
      {"starting", "s", kTwo, [](CaptureState& s) { s.starting = true; }, "capture_already_active"},
      {"poisoned", "s", kTwo, [](CaptureState& s) { s.session.poison_for_test(); }, "capture_state_poisoned"},
  };
  for (const auto& c : cases) {
    CaptureState state;
    if (c.before) c.before(state);
    auto begun = begin_capture_session(state, c.id, c.monitors, CaptureMode::auto_, AfterCapture::edit, {});
    ASSERT_FALSE(begun) << c.name;
    EXPECT_EQ(begun.error().text(), c.code) << c.name;
  }
}

TEST(CaptureSessionRecords,
     AnUnforcedTakeLeavesScrollingAndExportingSessionsAndTheActiveFlagCoversTheTeardown) {
  for (auto phase : {CapturePhase::preparing, CapturePhase::selecting, CapturePhase::editing,
                     CapturePhase::scrolling, CapturePhase::exporting}) {
    CaptureState state;
    ASSERT_TRUE(begin_capture_session(state, "s", kTwo, CaptureMode::auto_, AfterCapture::edit, {}));
    (**state.session.lock())->phase = phase;
    // Leans on the declaration order of CapturePhase: preparing, selecting and editing compare as
    // at most editing, scrolling and exporting as greater. A phase inserted among them changes
    // what this line expects.
    const bool takeable = phase <= CapturePhase::editing;
    auto taken = take_capture_session(state, "s", false);
    EXPECT_EQ(taken.has_value(), takeable) << capture_phase_name(phase);
    // Holds on both paths: after a refused take the session is still there, after a successful one
    // the teardown flag stands in for it.
    EXPECT_TRUE(is_capture_active(state));
    if (taken) {
      EXPECT_FALSE(is_capture_session_current(state, "s"));
      // No session, yet a new one cannot begin until the teardown is over.
      EXPECT_FALSE(begin_capture_session(state, "t", kTwo, CaptureMode::auto_, AfterCapture::edit, {}));
      // Ends the teardown by hand. The session is already gone, so this flag is the last thing
      // that keeps the state active.
      taken->tearing_down.clear();
      EXPECT_FALSE(is_capture_active(state));
    } else {
      EXPECT_TRUE(take_capture_session(state, "s", true)) << "a forced take ends it";
    }
  }
  CaptureState state;
  // Force overrides the phase, not the need for a session: an empty state gives nothing to take.
  EXPECT_FALSE(take_capture_session(state, "none", true));
}

TEST(CaptureSessionRecords, ABrokenLockCountsAsActiveAndIsLogged) {
  core::log::LogCapture logs;
  CaptureState state;
  state.session.poison_for_test();
  // With the lock unusable the two queries lean opposite ways: the state counts as busy, yet no id
  // is confirmed as current.
  EXPECT_TRUE(is_capture_active(state));
  EXPECT_FALSE(is_capture_session_current(state, "s"));
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::capture",
                            "target:capture;action:is_active;status:error;code:state_lock_failed"));
}

TEST(CaptureSessionRecords, TheOverlayViewFollowsThePhase) {
  CaptureState state;
  ASSERT_TRUE(begin_capture_session(state, "s", kTwo, CaptureMode::window, AfterCapture::ocr, {}));
  {
    // The guard lives in its own block so that this thread no longer holds the session lock when
    // the view is read below.
    auto guard = state.session.lock();
    auto& session = **guard;
    session->phase = CapturePhase::selecting;
    session->frozen_frames.push_back(FrozenFrame{"11",
                                                 {{1, 2, 30, 40}},
                                                 std::make_shared<std::vector<std::uint8_t>>(3, 1),
                                                 {0, 0, 1920, 1080},
                                                 1920,
                                                 1080});
  }
  auto selecting = read_overlay_view(state, "capture-s-0");
  ASSERT_TRUE(selecting);
  auto context = json(overlay_context_json(*selecting));
  EXPECT_EQ(context["phase"], "selecting");
  EXPECT_TRUE(context["initialSelection"].is_null());
  EXPECT_EQ(context["editorPhysicalWidth"], 1920);
  EXPECT_EQ(context["windowCandidates"], json::parse(R"([{"x":1,"y":2,"width":30,"height":40}])"));
  EXPECT_EQ(context["mode"], "window");
  EXPECT_EQ(context["afterCapture"], "ocr");
  EXPECT_EQ(context["monitor"]["monitorId"], "11");
  // Monitor 12 has no frozen frame here, so a missing frame does not bar its overlay from reading.
  EXPECT_TRUE(read_overlay_view(state, "capture-s-1")) << "every overlay may read while selecting";
  EXPECT_FALSE(read_overlay_view(state, "capture-other-0"));
  {
    auto guard = state.session.lock();
    auto& session = **guard;
    session->phase = CapturePhase::editing;
    session->editor_label = "capture-s-1";
    // The edited capture belongs to monitor 12 and editor_label names its overlay, so capture-s-0,
    // readable a moment ago, is now refused.
    session->editing = EditingCapture{"12", {}, {5, 6, 70, 80}, 1920, 1080};
  }
  EXPECT_EQ(read_overlay_view(state, "capture-s-0").error().text(), "invalid_capture_session");
  auto editing = json(overlay_context_json(*read_overlay_view(state, "capture-s-1")));
  EXPECT_EQ(editing["phase"], "editing");
  EXPECT_EQ(editing["initialSelection"], json::parse(R"({"x":5,"y":6,"width":70,"height":80})"));
  // The candidate frozen for monitor 11 must not show up here: the editing capture carries its own
  // frame, which was left empty.
  EXPECT_TRUE(editing["windowCandidates"].empty());
}

TEST(CaptureSessionRecords, RectanglesAndNamesReadAsThePagesSendThem) {
  EXPECT_EQ(json::parse("[1,2,3,4]").get<PhysicalRect>(), (PhysicalRect{1, 2, 3, 4}));
  EXPECT_EQ(json::parse(R"({"x":1,"y":2,"width":3,"height":4})").get<PhysicalRect>(),
            (PhysicalRect{1, 2, 3, 4}));
  EXPECT_EQ(json::parse("[1.5,2,3.25,4]").get<LogicalRect>(), (LogicalRect{1.5, 2, 3.25, 4}));
  // A negative coordinate is an error and is not wrapped round to a large positive one.
  EXPECT_THROW(json::parse("[-1,2,3,4]").get<PhysicalRect>(), json::exception);
  EXPECT_THROW(json::parse(R"({"x":1,"y":2,"width":3})").get<LogicalRect>(), json::exception);
  EXPECT_EQ(json("ask_ai").get<AfterCapture>(), AfterCapture::ask_ai);
  EXPECT_EQ(json("screen").get<CaptureMode>(), CaptureMode::screen);
  // Written out by hand because EXPECT_THROW would not show the message. The text searched for
  // stops after the second variant, so the names that follow it are not pinned.
  try {
    (void)json("everything").get<CaptureMode>();
    FAIL();
  } catch (const json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("unknown variant `everything`, expected one of `auto`, `region`"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tavolet::capture::testing

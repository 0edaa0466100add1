/*
 * Runs whole captures against a test desktop: starting, showing the overlays, choosing a region,
 * and ending by cancel, failure or deadline. A start freezes the monitors and prepares hidden
 * overlays, the pages fetch their context and report ready, the last report shows them, and a
 * completed selection turns one overlay into the editor. The session behind its lock is the state
 * these steps share, so several tests set its fields by hand to hold a capture at one point. Time
 * is the desk's own clock, and calls that block run on a second thread while the test moves it.
 */
#include <future>

#include "capture_fixture.h"
#include "settings/settings.h"
#include "shell/command_registry.h"
#include "support/temp_dir.h"

namespace tavolet::capture::testing {
namespace {

using core::log::Level;

// Adds to the pool's desk what a whole capture needs: a stored setting, a start that does not hang
// on the stopped clock, and commands called by name as a page would call them.
struct SessionDesk : CaptureDesk {
  using CaptureDesk::CaptureDesk;
  test_support::TempDir folder;

  // The user's choice of hiding the application's windows during a capture.
  void keep_windows_visible(bool keep) {
    auto settings = settings::open_settings_store(folder.path() / "launcher.sqlite3");
    ASSERT_TRUE(settings) << settings.error().text();
    ASSERT_TRUE(settings::store_capture_settings(**settings, {keep}));
    // The application has to own the store before a start, because the start looks up the setting
    // there.
    app->manage(*settings);
  }

  // Starts as the command does, moving the clock while the start waits for its settle delay.
  core::Status start(CaptureMode mode = CaptureMode::auto_, AfterCapture after = AfterCapture::edit) {
    auto started = std::async(std::launch::async, [&] { return start_capture_session(*app, mode, after); });
    // Each round waits up to 5 ms of real time and then moves the clock by 10 ms, so 200 rounds
    // allow two seconds of program time. The loop ends as soon as the start returns; otherwise
    // get() blocks until it does.
    for (int i = 0; i < 200 && started.wait_for(5ms) != std::future_status::ready; ++i) clock->advance(10ms);
    return started.get();
  }

  // Read from the session each time, since binding pooled windows replaces the labels the monitors
  // began with. Without a session the list is empty.
  std::vector<std::string> labels() {
    auto s = session();
    return s ? collect_overlay_labels(s->monitors) : std::vector<std::string>{};
  }
  // Folds every outcome into one JSON value: a failure becomes an object with an "error" member,
  // and a success is the command's own answer, which is null for commands that return nothing.
  // Tests can therefore compare either with a single expression.
  json invoke(std::string_view command, std::string_view label, json args) {
    shell::Invocation invocation{std::string(command), std::string(label), std::move(args), {}, {}};
    const auto* handler = app->commands().find(command);
    if (!handler) return json{{"error", "not registered"}};
    auto answer = (*handler)(*app, invocation);
    if (!answer) return json{{"error", answer.error()}};
    return *answer;
  }
};

TEST(StartingACapture, ColdPoolFreezesEveryMonitorBehindHiddenOverlaysAndHidesTheSurfaces) {
  core::log::LogCapture logs;
  SessionDesk d;
  d.keep_windows_visible(false);
  ASSERT_TRUE(d.desk.windows->show("launcher"));
  ASSERT_TRUE(d.desk.windows->create_window({.label = "pin-1"}));
  ASSERT_TRUE(d.desk.windows->show("pin-1"));
  ASSERT_TRUE(d.desk.windows->create_window({.label = "pin-2"}));  // hidden: not the start's to restore
  d.desk.screen->set_windows({{"editor", false, 1800, 100, 300, 200}});

  ASSERT_TRUE(d.start(CaptureMode::window, AfterCapture::ocr));
  auto session = d.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->phase, CapturePhase::selecting);
  EXPECT_TRUE(session->pet_was_visible);
  EXPECT_TRUE(session->workbench_was_visible);
  // The session remembers just the pins it hid itself. pin-2 was already hidden, so it is not
  // listed and stays hidden after the cancel.
  EXPECT_EQ(session->hidden_pins, std::vector<std::string>{"pin-1"});
  EXPECT_FALSE(d.visible("pet"));
  EXPECT_FALSE(d.visible("launcher"));
  EXPECT_FALSE(d.visible("pin-1"));
  const auto labels = d.labels();
  ASSERT_EQ(labels,
            (std::vector<std::string>{"capture-" + session->id + "-0", "capture-" + session->id + "-1"}));
  auto second = d.desk.windows->window(labels[1]);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->visible) << "overlays stay hidden until every page is ready";
  EXPECT_EQ(second->outer.x, 1920);
  EXPECT_EQ(second->spec.page, "capture.html");
  EXPECT_TRUE(second->spec.init_script.empty()) << "only pooled windows carry a generation";
  ASSERT_EQ(session->frozen_frames.size(), 2u);
  // Candidates are clipped to the monitor and given in its own coordinates. The editor window
  // spans x 1800 to 2100 and the second monitor begins at 1920, so 2100 - 1920 = 180 pixels of it
  // remain, starting at 0; y and height are unchanged.
  EXPECT_EQ(session->frozen_frames[1].window_candidates, (std::vector<PhysicalRect>{{0, 100, 180, 200}}));
  EXPECT_TRUE(logs.contains(Level::info, "tavolet_lib::windowing",
                            "target:capture;action:reuse_overlays;status:cold;session_id:" + session->id));
  EXPECT_TRUE(logged(logs, Level::info, "tavolet_lib::windowing",
                     "target:capture;action:hide_capture_surfaces;status:success;session_id:" + session->id +
                         ";keep_windows_visible:false;elapsed_ms:"));
  // Naming no session is accepted here because the label itself contains the session's id.
  auto frame = overlay_frame(d, labels[1], json::object());
  ASSERT_TRUE(frame);
  auto& context = frame->context;
  EXPECT_EQ(context["mode"], "window");
  EXPECT_EQ(context["afterCapture"], "ocr");
  EXPECT_EQ(context["monitor"]["monitorId"], "12");

  // A second start changes nothing.
  EXPECT_EQ(d.start().error().text(), "capture_already_active");
  // The refused start must not have replaced or ended the session that was already running.
  EXPECT_EQ(d.session_id(), session->id);

  // Cancelling gives everything back as it was.
  ASSERT_TRUE(cancel_capture(*d.app, *d.state, labels[0], session->id));
  EXPECT_FALSE(d.session());
  EXPECT_FALSE(is_capture_active(*d.state));
  EXPECT_TRUE(d.visible("pet"));
  EXPECT_TRUE(d.visible("launcher"));
  EXPECT_TRUE(d.visible("pin-1"));
  EXPECT_FALSE(d.visible("pin-2"));
  EXPECT_FALSE(d.desk.windows->has_window(labels[0]));
  EXPECT_FALSE(d.desk.windows->has_window(labels[1]));
}

// Each overlay window is handed its frame as its page will first show it (dimmed, or as it is when the whole
// monitor starts selected), to stand on the screen from the map on; the session keeps no pixels for it.
TEST(StartingACapture, EachOverlayWindowIsGivenItsFrameAsItsPageFirstShowsIt) {
  struct Case {
    CaptureMode mode;
    // Written as alpha, red, green, blue with full alpha. For the dimmed left monitor 200 * 141 /
    // 256 = 110.2 gives 6E, 100 gives 55.1 or 37, and 50 gives 27.5, rounded up to 1C.
    std::uint32_t left, right;  // the first pixel of each monitor's picture
  };
  // Left monitor (200, 100, 50), right (10, 20, 255); dimmed, each channel is kept at 141/256, rounded.
  const Case cases[] = {
      {CaptureMode::auto_, 0xFF6E371C, 0xFF060B8C},
      {CaptureMode::region, 0xFF6E371C, 0xFF060B8C},
      {CaptureMode::screen, 0xFFC86432, 0xFF0A14FF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SessionDesk d;
    // The colour depends on the monitor alone, so the first and last pixel of a picture must be
    // equal. A picture cut across the border at 1920 would show the other colour at one end.
    d.desk.screen->set_paint([](std::int32_t x, std::int32_t) {
      return x < 1920 ? std::array<std::uint8_t, 3>{200, 100, 50} : std::array<std::uint8_t, 3>{10, 20, 255};
    });
    ASSERT_TRUE(d.start(c.mode));
    const auto labels = d.labels();
    ASSERT_EQ(labels.size(), 2u);
    const std::uint32_t expected[] = {c.left, c.right};
    for (std::size_t i = 0; i < 2; ++i) {
      // Handed over beside the pages' set-up.
      ASSERT_TRUE(eventually([&] {
        auto window = d.desk.windows->window(labels[i]);
        return window && window->backdrop;
      })) << labels[i];
      auto window = d.desk.windows->window(labels[i]);
      EXPECT_EQ(window->backdrop->width, 1920u);
      EXPECT_EQ(window->backdrop->height, 1080u);
      // The size is asserted first because front() and back() must not be called on an empty
      // picture.
      ASSERT_EQ(window->backdrop->pixels.size(), 1920u * 1080u);
      EXPECT_EQ(window->backdrop->pixels.front(), expected[i]);
      EXPECT_EQ(window->backdrop->pixels.back(), expected[i]);
    }
    auto session = d.session();
    ASSERT_TRUE(session);
    for (const auto& frame : session->frozen_frames) EXPECT_FALSE(frame.pixels) << frame.monitor_id;
  }
}

TEST(StartingACapture, KeepingWindowsVisibleSkipsTheSettleAndTheStartDefaultsToAutoAndEdit) {
  core::log::LogCapture logs;
  SessionDesk d;
  d.keep_windows_visible(true);
  // With no arguments the command must fall back to automatic mode and to editing afterwards.
  auto answer = d.invoke("start_capture", "pet", json::object());
  EXPECT_TRUE(answer.is_null()) << answer.dump();
  auto session = d.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->mode, CaptureMode::auto_);
  EXPECT_EQ(session->after, AfterCapture::edit);
  EXPECT_TRUE(d.visible("pet"));
  // False although the pet is on the screen: the field records what the start hid and must
  // restore, and here it hid nothing.
  EXPECT_FALSE(session->pet_was_visible);
  EXPECT_TRUE(logged(logs, Level::info, "tavolet_lib::windowing",
                     "target:capture;action:compositor_settle;status:success;session_id:" + session->id));
  // A capture is running at this point, yet the error is about the mode, so the arguments are
  // decoded before the session is looked at.
  auto refused = d.invoke("start_capture", "pet", json{{"mode", "everything"}});
  EXPECT_NE(refused["error"].get<std::string>().find("unknown variant"), std::string::npos) << refused.dump();
}

TEST(StartingACapture, AFailureAfterTheSurfacesWereHiddenBringsThemBack) {
  // Three monitors of 7680 by 4320 come to 99,532,800 pixels, about 398 MB at four bytes each,
  // which is more than a session accepts.
  SessionDesk d(std::vector<platform::ScreenMonitor>{
      {11, 0, 0, 7680, 4320, 1.0}, {12, 7680, 0, 7680, 4320, 1.0}, {13, 15360, 0, 7680, 4320, 1.0}});
  d.keep_windows_visible(false);
  EXPECT_EQ(d.start().error().text(), "capture_session_too_large");
  // The failed start must also give up its claim, or every later start would be refused as already
  // active.
  EXPECT_FALSE(is_capture_active(*d.state));
  EXPECT_TRUE(d.visible("pet"));
}

TEST(OverlayProtocol, TheLastReadyReportShowsEveryOverlayAndFocusesItsOwn) {
  core::log::LogCapture logs;
  SessionDesk d;
  ASSERT_TRUE(d.start());
  const auto id = d.session_id();
  const auto labels = d.labels();
  auto frame = overlay_frame(d, labels[0], json::object());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->context["phase"], "selecting");
  EXPECT_EQ(frame->png, *d.session()->frozen_frames[0].image) << "its own monitor's frame";
  // The label is a valid overlay, so the refusal comes from the session id alone.
  EXPECT_EQ(d.invoke("get_capture_overlay_context", labels[1], json{{"sessionId", "other"}})["error"],
            "invalid_capture_session");
  ASSERT_TRUE(overlay_frame(d, labels[1], json{{"sessionId", id}}));

  EXPECT_TRUE(d.invoke("capture_overlay_ready", labels[0], json{{"sessionId", id}}).is_null());
  // The repeated report is accepted but counts once. If reports were merely counted, this second
  // one would reach two and show the overlays before the other page was ready.
  EXPECT_TRUE(d.invoke("capture_overlay_ready", labels[0], json{{"sessionId", id}}).is_null());
  EXPECT_FALSE(d.visible(labels[0]));
  EXPECT_FALSE(d.visible(labels[1]));
  EXPECT_TRUE(d.invoke("capture_overlay_ready", labels[1], json{{"sessionId", id}}).is_null());
  EXPECT_TRUE(d.visible(labels[0]));
  EXPECT_TRUE(d.visible(labels[1]));
  // Focus goes to the overlay whose report completed the set, not to the first monitor's.
  EXPECT_TRUE(d.desk.windows->window(labels[1])->focused);
  EXPECT_TRUE(logged(logs, Level::info, "tavolet_lib::capture",
                     "target:capture;action:show_frozen_overlays;status:committed;count:2;elapsed_ms:"));
  // The deadline that comes after the overlays were shown does nothing.
  d.advance(10100ms);
  EXPECT_TRUE(d.session());
}

// The pages can be ready before their windows have their first-show pictures (a first capture on a busy
// machine): the show waits for the pictures, but only a moment, and a picture that comes after the show is
// not set on a window already shown.
TEST(OverlayProtocol, TheShowWaitsAMomentForTheWindowsFirstPictures) {
  for (const bool pictures_in_time : {true, false}) {
    SCOPED_TRACE(pictures_in_time);
    SessionDesk d;
    std::promise<void> release;
    // Shared because more than one window's hand-over waits for the same release, and a plain
    // future can be read once.
    std::shared_future<void> released = release.get_future().share();
    d.desk.windows->failures().observe([released](std::string_view operation, std::string_view) {
      // Holds every picture back until the test releases it. The five second bound keeps a failed
      // assertion from leaving a thread waiting for ever.
      if (operation == "set_backdrop") released.wait_for(5s);
    });
    ASSERT_TRUE(d.start());
    const auto id = d.session_id();
    const auto labels = d.labels();
    EXPECT_TRUE(d.invoke("capture_overlay_ready", labels[0], json{{"sessionId", id}}).is_null());
    // The last report does the showing and blocks while it waits for the pictures, so it runs
    // beside the test.
    auto last = std::async(std::launch::async,
                           [&] { return d.invoke("capture_overlay_ready", labels[1], json{{"sessionId", id}}); });
    // This is real time. The program's clock stands still meanwhile, so the wait's own bound
    // cannot run out here.
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout) << "shown before the pictures came";
    EXPECT_FALSE(d.visible(labels[0]));
    if (pictures_in_time) {
      release.set_value();
      EXPECT_TRUE(last.get().is_null());
      for (const auto& label : labels) EXPECT_TRUE(d.desk.windows->window(label)->backdrop) << label;
    } else {
      d.clock->advance(100ms);  // the wait's bound, on the program's clock
      EXPECT_TRUE(last.get().is_null());
      // Released after the show has finished, which makes these pictures late by construction.
      release.set_value();
    }
    EXPECT_TRUE(d.visible(labels[0]));
    EXPECT_TRUE(d.visible(labels[1]));
    if (!pictures_in_time) {
      // Without this the check below could pass just because the late picture had not arrived yet.
      d.runtime->shutdown();  // the hand-over has ended
      for (const auto& label : labels) EXPECT_FALSE(d.desk.windows->window(label)->backdrop) << label;
    }
    d.desk.windows->failures().observe(nullptr);
  }
}

TEST(OverlayProtocol, ReadinessDeadlineEndsACaptureWhosePagesNeverReport) {
  core::log::LogCapture logs;
  SessionDesk d;
  d.warm_pool(2);
  ASSERT_TRUE(d.start());
  const auto id = d.session_id();
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"capture-warm-0", "capture-warm-1"}));
  // Pooled pages are already loaded, so they learn of the session through an event, one for each
  // of the two windows.
  EXPECT_EQ(d.events->named(std::string(kCaptureSessionStartEvent)).size(), 2u);
  EXPECT_EQ(d.entry("capture-warm-1")->binding, PoolBinding::bound);
  // A pooled label says nothing about which session it serves, so its page has to name one.
  EXPECT_EQ(d.invoke("get_capture_overlay_context", "capture-warm-0", json::object())["error"],
            "invalid_capture_session");
  // The deadline counts from the start, which took a while of the clock itself.
  d.advance(9900ms - (d.clock->now() - d.session()->created_at));
  EXPECT_TRUE(d.session());
  d.advance(200ms);
  // The deadline acts on another thread, so the end is waited for and not expected at once.
  ASSERT_TRUE(eventually([&] { return !is_capture_active(*d.state); }));
  EXPECT_TRUE(logs.contains(Level::error, "tavolet_lib::capture",
                            "target:capture;action:overlay_ready;status:timeout;session_id:" + id));
  // Ending the session does not free a pooled window directly. It stays in resetting until its
  // page has dropped the old capture and confirmed, as the last lines do for the first window.
  EXPECT_EQ(d.entry("capture-warm-0")->binding, PoolBinding::resetting);
  auto resets = d.events->named(std::string(kCaptureSessionResetEvent));
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].label, "capture-warm-0");
  EXPECT_EQ(resets[0].payload, (json{{"sessionId", id}}));
  EXPECT_TRUE(d.invoke("capture_pool_reset", "capture-warm-0", json{{"sessionId", id}}).is_null());
  EXPECT_TRUE(d.entry("capture-warm-0")->reservable());
}

TEST(OverlayProtocol, AContextRequestWaitsForTheFramesAndGivesUpAfterTenSeconds) {
  SessionDesk d;
  // Begun directly and not through a start, so the session stays in its preparing phase until the
  // test changes it.
  ASSERT_TRUE(begin_capture_session(*d.state, "s", {monitor("11", "capture-s-0")}, CaptureMode::auto_,
                                    AfterCapture::edit, d.clock->now()));
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_overlay_context(*d.app, *d.state, "capture-s-0", "s", kOverlayContextTimeout);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  {
    auto guard = d.state->session.lock();
    (**guard)->phase = CapturePhase::selecting;
  }
  // The phase alone is not enough: the start may still be finishing after it has set it. Phase and
  // flag are both set before the waiters are woken, so the waiter sees selecting with the flag
  // still held.
  d.state->starting = true;
  notify_capture_waiters(*d.state);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the start still holds its flag";
  d.state->starting = false;
  // A waiter sleeps until it is notified or its time runs out, so each change of state needs this
  // call after it.
  notify_capture_waiters(*d.state);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // Asked after everything is ready, the same call answers without any notification or movement of
  // the clock.
  auto late = std::async(std::launch::async, [&] {
    return wait_for_overlay_context(*d.app, *d.state, "capture-s-0", "s", kOverlayContextTimeout);
  });
  ASSERT_EQ(late.wait_for(2s), std::future_status::ready);
  d.state->starting = true;
  auto timed = std::async(std::launch::async, [&] {
    return wait_for_overlay_context(*d.app, *d.state, "capture-s-0", "s", kOverlayContextTimeout);
  });
  // The pause also lets the thread enter its wait before the clock moves; a wait begun afterwards
  // would still have its ten seconds ahead of it.
  EXPECT_EQ(timed.wait_for(50ms), std::future_status::timeout);
  d.advance(10050ms);
  ASSERT_EQ(timed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(timed.get().error().text(), "capture_overlay_ready_timeout");
}

TEST(OverlayProtocol, TheContextAndTheSnapshotAnswerOnlyTheOverlaysOwnSessionAndFrame) {
  SessionDesk d;
  ASSERT_TRUE(d.start());
  const auto id = d.session_id();
  const auto labels = d.labels();
  auto context = d.invoke("get_capture_overlay_context", labels[1], json::object());
  // The command must add nothing of its own: its answer equals the context built straight from the
  // stored view.
  EXPECT_EQ(context, json(overlay_context_json(*read_overlay_view(*d.state, labels[1]))));
  auto snapshot = d.invoke("get_capture_snapshot", labels[1], json{{"sessionId", id}});
  ASSERT_TRUE(snapshot.is_binary()) << snapshot.dump();
  const std::vector<std::uint8_t> png(snapshot.get_binary().begin(), snapshot.get_binary().end());
  EXPECT_EQ(png, *d.session()->frozen_frames[1].image)
      << "the second overlay gets the second monitor's frame, as the raw PNG file";
  const std::vector<std::uint8_t> signature{137, 80, 78, 71, 13, 10, 26, 10};
  // Makes sure the comparison below, which reads as many bytes as the signature has, stays inside
  // the file.
  ASSERT_GT(png.size(), signature.size());
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));

  // One request that must be refused. All rows expect the same code, so a page cannot tell a wrong
  // session from a wrong window.
  struct Refusal {
    std::string what, command, label;
    json args;
  };
  for (const auto& c : std::vector<Refusal>{
           {"a pooled window naming no session", "get_capture_overlay_context", "capture-warm-0", json::object()},
           {"another session", "get_capture_overlay_context", labels[0], json{{"sessionId", "other"}}},
           {"a window that is no overlay of the session", "get_capture_overlay_context", "capture-" + id + "-7",
            json{{"sessionId", id}}},
           {"an unknown window naming no session", "get_capture_overlay_context", "capture-x-0", json::object()},
           {"a snapshot of another session", "get_capture_snapshot", labels[0], json{{"sessionId", "other"}}},
           {"a snapshot for a window that is no overlay", "get_capture_snapshot", "capture-" + id + "-7",
            json{{"sessionId", id}}},
       })
    EXPECT_EQ(d.invoke(c.command, c.label, c.args)["error"], "invalid_capture_session") << c.what;
  ASSERT_TRUE(cancel_capture(*d.app, *d.state, labels[0], id));
  for (const char* command : {"get_capture_overlay_context", "get_capture_snapshot"})
    EXPECT_EQ(d.invoke(command, labels[0], json{{"sessionId", id}})["error"], "invalid_capture_session")
        << command << " of an ended session";

  // A session still preparing: no snapshot yet; the context waits, and ends when the session is cancelled
  // meanwhile, or gives up with the wait's own code.
  ASSERT_TRUE(begin_capture_session(*d.state, "s", {monitor("11", "capture-s-0")}, CaptureMode::auto_,
                                    AfterCapture::edit, d.clock->now()));
  // The snapshot is refused at once while frames are missing, whereas the context request for the
  // same session waits for them.
  EXPECT_EQ(d.invoke("get_capture_snapshot", "capture-s-0", json{{"sessionId", "s"}})["error"],
            "invalid_capture_session");
  auto cancelled = std::async(std::launch::async, [&] {
    return d.invoke("get_capture_overlay_context", "capture-s-0", json{{"sessionId", "s"}});
  });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  // The cancel has to wake the waiting request, which then finds its session gone. The clock is
  // not moved, so the answer cannot come from the timeout.
  ASSERT_TRUE(cancel_capture(*d.app, *d.state, "capture-s-0", "s"));
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(cancelled.get()["error"], "invalid_capture_session");

  ASSERT_TRUE(begin_capture_session(*d.state, "t", {monitor("11", "capture-t-0")}, CaptureMode::auto_,
                                    AfterCapture::edit, d.clock->now()));
  auto waiting = std::async(std::launch::async, [&] {
    // No session is named, but the label is an overlay of the running one, so the request waits
    // where an unknown label would be refused.
    return d.invoke("get_capture_overlay_context", "capture-t-0", json::object());
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  d.advance(10050ms);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get()["error"], "capture_overlay_ready_timeout");
}

// Window work of a committing step runs on the UI thread, where the pet asks whether a capture runs: the
// session's lock must be free while it waits, and an end asked for meanwhile must still happen.
TEST(OverlayProtocol, ShowingTheOverlaysHoldsNoLockAndACancelMeanwhileEndsTheCaptureAfterwards) {
  SessionDesk d;
  ASSERT_TRUE(d.start());
  const auto id = d.session_id();
  const auto labels = d.labels();
  // The first of two reports shows nothing; it leaves the whole showing step to the call made
  // under the observer.
  ASSERT_TRUE(capture_overlay_ready(*d.app, *d.state, labels[0], id));
  int shows = 0;
  bool lock_free = true;
  d.desk.windows->failures().observe([&](std::string_view operation, std::string_view) {
    if (operation != "show") return;
    ++shows;
    // Tried while a window is being shown. A failure would mean the lock is held across window
    // work, where a UI thread asking for it would block against the step. The guard is dropped at
    // once.
    lock_free = lock_free && d.state->session.try_lock().has_value();
    EXPECT_TRUE(is_capture_active(*d.state));
    // Cancels during the first show only. The count of two below then proves that the step ran to
    // its end before the capture was ended.
    if (shows == 1) {
      EXPECT_TRUE(cancel_capture(*d.app, *d.state, labels[0], id)) << "deferred to the step";
    }
  });
  // The cancel came in the middle of this call, so the report itself answers that its session is
  // gone.
  EXPECT_EQ(capture_overlay_ready(*d.app, *d.state, labels[1], id).error().text(), "invalid_capture_session");
  d.desk.windows->failures().observe(nullptr);
  EXPECT_EQ(shows, 2);
  EXPECT_TRUE(lock_free);
  EXPECT_FALSE(is_capture_active(*d.state));
  EXPECT_FALSE(d.desk.windows->has_window(labels[0]));
}

TEST(CompletingASelection, TheCallingOverlayBecomesTheEditorAndTheOthersAreReleased) {
  SessionDesk d;
  d.warm_pool(2);
  ASSERT_TRUE(d.start());
  const auto id = d.session_id();
  ASSERT_TRUE(capture_overlay_ready(*d.app, *d.state, "capture-warm-0", id));
  ASSERT_TRUE(capture_overlay_ready(*d.app, *d.state, "capture-warm-1", id));
  const json rect = {10.2, 20.7, 100.1, 50.1};
  auto complete = [&](std::string_view label, std::string monitor_id, double ratio) {
    return d.invoke(
        "complete_capture", label,
        json{{"sessionId", id}, {"monitorId", monitor_id}, {"rect", rect}, {"devicePixelRatio", ratio}});
  };
  // The session is right but monitor 11 belongs to the other overlay. An overlay can complete a
  // selection on its own monitor only.
  EXPECT_EQ(complete("capture-warm-1", "11", 1.0)["error"], "invalid_capture_session");
  // A ratio of zero or less cannot convert page units to pixels, so it is refused before the phase
  // changes.
  EXPECT_EQ(complete("capture-warm-1", "12", 0.0)["error"], "invalid_capture_region");
  EXPECT_EQ(complete("capture-warm-1", "12", -1.0)["error"], "invalid_capture_region");
  EXPECT_EQ(d.session()->phase, CapturePhase::selecting) << "the user can select again";
  bool lock_free = true;
  d.desk.windows->failures().observe([&](std::string_view operation, std::string_view) {
    if (operation == "show" || operation == "hide")
      lock_free = lock_free && d.state->session.try_lock().has_value();
  });
  auto context = complete("capture-warm-1", "12", 2.0);
  d.desk.windows->failures().observe(nullptr);
  EXPECT_TRUE(lock_free);
  EXPECT_EQ(context["phase"], "editing") << context.dump();
  // The rectangle grows outwards to whole units. Left 10.2 and top 20.7 go down to 10 and 20;
  // right 110.3 and bottom 70.8 go up to 111 and 71, so the size is 101 by 51. The ratio of 2 does
  // not scale it.
  EXPECT_EQ(context["initialSelection"], json::parse(R"({"x":10,"y":20,"width":101,"height":51})"));
  EXPECT_EQ(context["editorPhysicalWidth"], 1920);
  auto session = d.session();
  ASSERT_TRUE(session && session->editing);
  // The frames of both monitors leave the session here; the one being edited lives on in the
  // editing state, from which the editor is served below.
  EXPECT_TRUE(session->frozen_frames.empty());
  EXPECT_EQ(session->editor_label, "capture-warm-1");
  EXPECT_TRUE(d.visible("capture-warm-1"));
  EXPECT_TRUE(d.desk.windows->window("capture-warm-1")->focused);
  EXPECT_FALSE(d.visible("capture-warm-0"));
  EXPECT_EQ(d.entry("capture-warm-0")->binding, PoolBinding::resetting);
  EXPECT_EQ(d.entry("capture-warm-1")->binding, PoolBinding::bound);
  // The phase is no longer selecting, so a repeated completion is refused even from the editor
  // itself.
  EXPECT_EQ(complete("capture-warm-1", "12", 1.0)["error"], "invalid_capture_session");
  for (const char* command : {"get_capture_overlay_context", "get_capture_snapshot"})
    EXPECT_EQ(d.invoke(command, "capture-warm-0", json{{"sessionId", id}})["error"], "invalid_capture_session")
        << command << " of an overlay that is not the editor";
  auto editor = overlay_frame(d, "capture-warm-1", json{{"sessionId", id}});
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->context["phase"], "editing");
  EXPECT_EQ(editor->png, *d.session()->editing->frame.image);
  // The deadline after the selection was completed leaves the editor alone.
  d.advance(10100ms);
  EXPECT_TRUE(d.session());
}

TEST(EndingACapture, TheWorkbenchEndsASelectingCaptureButNotAnExport) {
  SessionDesk d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(cancel_active_capture(*d.app, "workbench"));
  EXPECT_FALSE(is_capture_active(*d.state));
  ASSERT_TRUE(d.start());
  {
    // Sets the phase by hand, as no real export runs here. The block releases the lock before the
    // cancels below need it.
    auto guard = d.state->session.lock();
    (**guard)->phase = CapturePhase::exporting;
  }
  EXPECT_EQ(cancel_active_capture(*d.app, "launcher").error().text(), "capture_export_in_progress");
  // The session id is correct, but the label is no overlay of it, and that is reported before the
  // export is considered.
  EXPECT_EQ(cancel_capture(*d.app, *d.state, "capture-x-0", d.session_id()).error().text(),
            "invalid_capture_session");
  EXPECT_TRUE(d.session());
  EXPECT_TRUE(cancel_active_capture(*d.app, "workbench").has_value() == false);
}

// While a committing step (showing the overlays, entering the editor) runs, the end is only asked for: the
// capture is still on the screen, so the other surface hears that it must wait, and the end follows.
TEST(EndingACapture, ACancelFromAnotherSurfaceWhileTheCaptureCommitsAnswersThatItIsInProgress) {
  SessionDesk d;
  ASSERT_TRUE(d.start());
  {
    // Imitates a step in progress. Since no real step runs that could carry out the end
    // afterwards, the request stays visible in the session.
    auto guard = d.state->session.lock();
    (**guard)->committing = true;
  }
  EXPECT_EQ(cancel_active_capture(*d.app, "workbench").error().text(), "capture_export_in_progress");
  EXPECT_TRUE(is_capture_active(*d.state));
  auto guard = d.state->session.lock();
  ASSERT_TRUE(**guard);
  // The refusal is not final: the wish is recorded for the committing step to act on when it
  // finishes.
  EXPECT_TRUE((**guard)->end_requested);
}

// A start whose pooled labels cannot be recorded (the session went meanwhile) must not keep the windows
// reserved for a session that no longer exists, nor leave a session without a deadline.
TEST(StartingACapture, PooledWindowsGoBackWhenTheirLabelsCannotBeRecorded) {
  SessionDesk d;
  d.warm_pool(2);
  // These are the labels of a cold start, which binding would replace with those of the two warm
  // windows.
  std::vector<CaptureMonitor> monitors = {monitor("11", "capture-s-0"), monitor("12", "capture-s-1", 1920)};
  ASSERT_TRUE(begin_capture_session(*d.state, "s", monitors, CaptureMode::auto_, AfterCapture::edit, {}));
  {
    auto guard = d.state->session.lock();
    (**guard)->ready_overlays.insert("capture-s-0");  // the labels can no longer change
  }
  // The windows are reserved before their labels are recorded, so this failure comes when both
  // already belong to the session and have to be given back.
  auto bound = bind_pooled_overlays(*d.app, *d.state, "s", monitors);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "invalid_capture_session");
  // Reservable straight away, with no reset and no confirmation from the page in between.
  EXPECT_TRUE(d.entry("capture-warm-0")->reservable());
  EXPECT_TRUE(d.entry("capture-warm-1")->reservable());
  // The failed binding also ended the session, which is why a new one can begin in the next line.
  EXPECT_FALSE(is_capture_active(*d.state));
  EXPECT_TRUE(begin_capture_session(*d.state, "t", monitors, CaptureMode::auto_, AfterCapture::edit, {}));
}

}  // namespace
}  // namespace tavolet::capture::testing

// The X11 global shortcuts and keyboard observer on a private X server: keys are typed with XTest by a
// client of the test's own, the way another program (or the keyboard) would.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_input.h"
#include "support/x_harness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace tavolet::platform::x11 {
namespace {
using namespace std::chrono_literals;
using test_support::x::poll_until;
using test_support::x::XSession;

// Upper limit for each wait below. The polls' results are asserted where the test depends on them,
// so an event that never comes fails the test after five seconds instead of hanging it.
constexpr auto kBound = 5s;

// A client of the test: types keys with XTest and owns a focused window that records what it receives.
class TestClient {
 public:
  // XOpenDisplay answers null when the server can't be reached. The other methods pass display_ to
  // Xlib unguarded, so a test has to check ok() first.
  explicit TestClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~TestClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Goes through the server's keyboard mapping, so XK_a names the physical key. Whether Shift is
  // held makes no difference to the keycode.
  void key(KeySym sym, bool down) { code(XKeysymToKeycode(display_, sym), down); }
  // The XSync round trip makes the server process the fake event before the call returns, which
  // keeps successive keys in order. Its False argument leaves queued events alone, so received()
  // can still read them.
  void code(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // Releases in reverse order, so the modifiers are held for both edges of the last key.
  // {Control_L, Shift_L, a} goes down as Ctrl, Shift, A and up as A, Shift, Ctrl.
  void tap(std::initializer_list<KeySym> chord) {
    for (auto sym : chord) key(sym, true);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) key(*it, false);
  }

  // A mapped window with the input focus.
  Window focused_window() {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 10, 10, 200, 100, 0, 0, 0);
    // Selected before mapping, so no key can arrive at the window unrecorded. The structure events
    // that come with this mask are read and dropped by received().
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
    poll_until(
        [&] {
          XWindowAttributes attributes;
          return XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
        },
        kBound, 10ms);
    // X answers with a BadMatch error when the focus is set to a window that is not viewable, and
    // mapping may take a moment, hence the poll before this line.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    return window_;
  }

  struct Received {
    bool press;
    unsigned keycode;
    // The modifier mask as it was just before the event. In Ctrl+Escape the Escape press carries
    // ControlMask, while the press of Ctrl itself does not.
    unsigned state;
    bool synthetic;
  };
  // Every key event the window got so far.
  const std::vector<Received>& received() {
    // XPending doesn't block, so this drains what has arrived and returns. The list is never
    // cleared: a test that saw two events waits for four after the next key.
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress || event.type == KeyRelease)
        received_.push_back(
            {event.type == KeyPress, event.xkey.keycode, event.xkey.state, event.xkey.send_event != 0});
    }
    return received_;
  }

 private:
  Display* display_;
  Window window_ = 0;
  std::vector<Received> received_;
};

// Reports a failed start with EXPECT because ASSERT can't be used in a function that returns a
// value. The caller gets the null session and has to stop the test itself.
std::unique_ptr<XSession> start_session() {
  std::string error;
  auto session = XSession::start({}, &error);
  EXPECT_TRUE(session) << error;
  return session;
}

TEST(AcceleratorParsing, ReadsModifiersAndKeysAndRefusesWhatNamesNoCombination) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    std::uint32_t keysym;  // 0: refused
  };
  // A letter is expected as its lowercase keysym, with Shift kept only in the modifiers, and a key
  // without modifiers is accepted. The refused rows cover a repeated modifier, an unknown modifier
  // name, a missing key, a function key out of range, a modifier key used as the main key, and
  // empty text.
  const Case cases[] = {
      {"Ctrl+Shift+A", kCtrl | kShift, XK_a},
      {"Alt+Q", kAlt, XK_q},
      {"Ctrl+Alt+F12", kCtrl | kAlt, XK_F12},
      {"Shift+ArrowUp", kShift, XK_Up},
      {"Super+Space", kSuper, XK_space},
      {"Ctrl+PageDown", kCtrl, XK_Next},
      {"Ctrl+/", kCtrl, XK_slash},
      {"Ctrl+7", kCtrl, XK_7},
      {"Escape", 0, XK_Escape},
      {"Ctrl+KP_1", kCtrl, XK_KP_1},
      {"Ctrl+Ctrl+A", 0, 0},
      {"Win+A", 0, 0},
      {"Ctrl+", 0, 0},
      {"Ctrl+F36", 0, 0},
      {"Ctrl+AltRight", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    if (c.keysym == 0) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, (ParsedAccelerator{c.modifiers, c.keysym})) << c.text;
  }
}

struct Press {
  std::string accelerator;
  ShortcutState state;
};

// Collects handler calls under a mutex, so the handler may run on another thread while the test
// polls. Readers get a copy, which stays stable while more presses are appended.
class RecordedPresses {
 public:
  ShortcutHandler handler() {
    // The function captures this, so the recorder has to outlive whatever holds the handler. The
    // text is copied because a string_view does not own its characters.
    return [this](std::string_view accelerator, ShortcutState state) {
      std::lock_guard lock(mutex_);
      presses_.push_back({std::string(accelerator), state});
    };
  }
  std::vector<Press> presses() const {
    std::lock_guard lock(mutex_);
    return presses_;
  }
  // Takes the mutex through presses(). The mutex isn't recursive, so this must not be called with
  // the lock held.
  std::size_t count() const { return presses().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Press> presses_;
};

TEST(X11GlobalShortcuts, EveryCombinationTheSettingsPageComposesCanBeGrabbed) {
  auto session = start_session();
  ASSERT_TRUE(session);
  auto shortcuts = open_global_shortcuts(session->display(), nullptr);
  ASSERT_TRUE(shortcuts) << shortcuts.error().text();
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
  for (const char* name : {"ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Backspace", "Delete", "End",
                           "Home", "Insert", "PageDown", "PageUp", "Space"})
    keys.emplace_back(name);
  // 72 combinations: 26 letters, 10 digits, 24 function keys and 12 named keys. Each one is
  // released before the next is registered, so they can't conflict with one another.
  for (const auto& key : keys) {
    const std::string accelerator = "Ctrl+Alt+Shift+Super+" + key;
    ASSERT_TRUE((*shortcuts)->parse(accelerator)) << accelerator;
    auto registered = (*shortcuts)->register_accelerator(accelerator);
    ASSERT_TRUE(registered) << accelerator << ": " << registered.error().text();
    ASSERT_TRUE((*shortcuts)->unregister_accelerator(accelerator)) << accelerator;
  }
}

TEST(X11GlobalShortcuts, APressOfARegisteredCombinationReachesTheHandlerWithCapsLockOnToo) {
  auto session = start_session();
  ASSERT_TRUE(session);
  TestClient client(session->display());
  ASSERT_TRUE(client.ok());
  // Declared before the shortcuts object and therefore destroyed after it, which keeps the
  // handler's captured pointer valid.
  RecordedPresses recorded;
  auto shortcuts = open_global_shortcuts(session->display(), nullptr);
  ASSERT_TRUE(shortcuts) << shortcuts.error().text();
  (*shortcuts)->set_handler(recorded.handler());
  ASSERT_TRUE((*shortcuts)->register_accelerator("Ctrl+Shift+A"));
  // A second registration of the same text is a conflict (two callers cannot share one press); the first
  // one stays in force.
  auto again = (*shortcuts)->register_accelerator("Ctrl+Shift+A");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "shortcut_grab_conflict");
  EXPECT_TRUE((*shortcuts)->is_registered("Ctrl+Shift+A"));

  client.tap({XK_Control_L, XK_Shift_L, XK_a});
  // One tap yields a press and a release, so the expected count grows by two for each tap that is
  // taken: 2, 4, then 6.
  ASSERT_TRUE(poll_until([&] { return recorded.count() >= 2; }, kBound));
  // Caps Lock stays on after this tap and adds LockMask to the state of later keys. An X grab
  // matches modifiers exactly, so a grab for Ctrl+Shift alone would miss the next tap. The second
  // Caps Lock tap turns it off again.
  client.tap({XK_Caps_Lock});
  client.tap({XK_Control_L, XK_Shift_L, XK_a});
  client.tap({XK_Caps_Lock});
  ASSERT_TRUE(poll_until([&] { return recorded.count() >= 4; }, kBound));
  // Another combination of the same key is not taken.
  client.tap({XK_Control_L, XK_a});
  // Serves as a marker: keys are handled in order, so once this tap has been recorded, a record
  // caused by the Ctrl+A before it would be there too and the exact size check below would fail.
  client.tap({XK_Control_L, XK_Shift_L, XK_a});
  ASSERT_TRUE(poll_until([&] { return recorded.count() >= 6; }, kBound));
  auto presses = recorded.presses();
  ASSERT_EQ(presses.size(), 6u);
  for (std::size_t i = 0; i < presses.size(); ++i) {
    EXPECT_EQ(presses[i].accelerator, "Ctrl+Shift+A");
    EXPECT_EQ(presses[i].state, i % 2 == 0 ? ShortcutState::kPressed : ShortcutState::kReleased) << i;
  }

  // Released, the combination reaches the focused application again.
  ASSERT_TRUE((*shortcuts)->unregister_accelerator("Ctrl+Shift+A"));
  EXPECT_FALSE((*shortcuts)->is_registered("Ctrl+Shift+A"));
  // Created only after the combination was given up, so the earlier taps can't be in its list and
  // the A press found below must come from the new tap.
  const Window window = client.focused_window();
  ASSERT_NE(window, 0u);
  client.tap({XK_Control_L, XK_Shift_L, XK_a});
  const unsigned a = XKeysymToKeycode(client.display(), XK_a);
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& event : client.received())
          if (event.press && event.keycode == a) return true;
        return false;
      },
      kBound));
  // The window has received the press by now, and the handler's count has not moved from the three
  // earlier taps.
  EXPECT_EQ(recorded.count(), 6u);
}

TEST(X11GlobalShortcuts, ACombinationAnotherClientHoldsIsAConflictUntilItIsReleased) {
  auto session = start_session();
  ASSERT_TRUE(session);
  // Two connections count as two clients to the X server, so the second one meets the first one's
  // grab just as another program would.
  auto first = open_global_shortcuts(session->display(), nullptr);
  auto second = open_global_shortcuts(session->display(), nullptr);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->register_accelerator("Ctrl+Alt+K"));

  auto refused = (*second)->register_accelerator("Ctrl+Alt+K");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "shortcut_grab_conflict");
  EXPECT_FALSE((*second)->is_registered("Ctrl+Alt+K"));
  // The refused attempt left no partial grab behind that would block the holder's release and re-grab.
  ASSERT_TRUE((*first)->unregister_accelerator("Ctrl+Alt+K"));
  ASSERT_TRUE((*second)->register_accelerator("Ctrl+Alt+K"));
  // The roles are now swapped: the second client holds the combination and the first is refused.
  EXPECT_FALSE((*first)->register_accelerator("Ctrl+Alt+K"));

  // Within one client, a second text for a held combination is refused as well.
  ASSERT_TRUE((*first)->register_accelerator("Ctrl+Shift+/"));
  // The character and the name "slash" stand for the same key, so the conflict has to be found by
  // combination and not by comparing texts.
  EXPECT_FALSE((*first)->register_accelerator("Ctrl+Shift+slash"));
}

struct ObservedEvents {
  std::mutex mutex;
  std::vector<KeyEvent> events;
  // Set before the observer starts, since the callback reads it under the mutex but the test
  // writes it without.
  bool intercept = false;

  KeyboardObserver::Callback callback() {
    return [this](const KeyEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
      // The default decision is returned for all events except Escape with Ctrl held while
      // intercept is set.
      KeyDecision decision;
      if (intercept && event.key == ObservedKey::kEscape && event.ctrl_held) decision = {true, true};
      return decision;
    };
  }
  // Copies the matching events in order of arrival, so the test can index them without holding the
  // lock.
  std::vector<KeyEvent> of(ObservedKey key) {
    std::lock_guard lock(mutex);
    std::vector<KeyEvent> found;
    for (const auto& event : events)
      if (event.key == key) found.push_back(event);
    return found;
  }
};

TEST(X11KeyboardObserver, SeesRightAltWhileTheFocusedWindowStillReceivesIt) {
  auto session = start_session();
  ASSERT_TRUE(session);
  TestClient client(session->display());
  ASSERT_TRUE(client.ok());
  const Window window = client.focused_window();
  ASSERT_NE(window, 0u);
  ObservedEvents observed;
  auto observer = open_keyboard_observer(session->display());
  ASSERT_TRUE(observer) << observer.error().text();
  ASSERT_TRUE((*observer)->start(observed.callback()));

  // Sent by keycode, past the keysym lookup. The observer has to report it as kRightAlt, while the
  // window has to see the bare keycode 108.
  client.code(108, true);
  client.code(108, false);
  ASSERT_TRUE(poll_until([&] { return observed.of(ObservedKey::kRightAlt).size() >= 2; }, kBound));
  auto right_alt = observed.of(ObservedKey::kRightAlt);
  ASSERT_EQ(right_alt.size(), 2u);
  EXPECT_EQ(right_alt[0].action, KeyAction::kDown);
  EXPECT_EQ(right_alt[1].action, KeyAction::kUp);
  ASSERT_TRUE(poll_until([&] { return client.received().size() >= 2; }, kBound));
  EXPECT_TRUE(client.received()[0].press);
  EXPECT_EQ(client.received()[0].keycode, 108u);
  EXPECT_FALSE(client.received()[1].press);

  // Stopped, it reports nothing more.
  (*observer)->stop();
  client.code(108, true);
  client.code(108, false);
  // Waiting for the window's third and fourth events shows that the server has delivered the keys,
  // so the unchanged count below isn't just read too early.
  ASSERT_TRUE(poll_until([&] { return client.received().size() >= 4; }, kBound));
  EXPECT_EQ(observed.of(ObservedKey::kRightAlt).size(), 2u);
}

TEST(X11KeyboardObserver, CtrlEscapeIsReplacedByAPlainEscapeOnlyWhileTheCallbackTakesItAway) {
  struct Case {
    bool intercept;
    std::size_t reported;  // a press passed on ends the grab, so its release goes to the window alone
  };
  // Each case gets a new server, window and observer, so no grab or key state carries over from
  // the first run.
  for (const Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.intercept ? "intercepting" : "passing");
    auto session = start_session();
    ASSERT_TRUE(session);
    TestClient client(session->display());
    ASSERT_TRUE(client.ok());
    const Window window = client.focused_window();
    ASSERT_NE(window, 0u);
    ObservedEvents observed;
    observed.intercept = c.intercept;
    auto observer = open_keyboard_observer(session->display());
    ASSERT_TRUE(observer) << observer.error().text();
    ASSERT_TRUE((*observer)->start(observed.callback()));

    client.tap({XK_Control_L, XK_Escape});
    const unsigned escape = XKeysymToKeycode(client.display(), XK_Escape);
    // Keeps only the events of the Escape key, because the window also receives Ctrl's own press
    // and release.
    auto escapes = [&] {
      std::vector<TestClient::Received> found;
      for (const auto& event : client.received())
        if (event.keycode == escape) found.push_back(event);
      return found;
    };
    ASSERT_TRUE(poll_until([&] { return escapes().size() >= 2; }, kBound));
    const auto received = escapes();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].press);
    EXPECT_FALSE(received[1].press);
    // Intercepted, the window sees Escape without Ctrl; passed on, the original Ctrl+Escape.
    EXPECT_EQ((received[0].state & ControlMask) != 0, !c.intercept);

    // Intercepted, both edges reach the callback, giving 2. Passed on, only the press does, giving
    // 1, although the window received two events in both cases.
    auto reported = observed.of(ObservedKey::kEscape);
    ASSERT_EQ(reported.size(), c.reported);
    EXPECT_EQ(reported[0].action, KeyAction::kDown);
    EXPECT_TRUE(reported[0].ctrl_held);
    EXPECT_EQ(reported[0].foreground, window);
    // With one reported event there is no second element to read.
    if (c.reported > 1) {
      EXPECT_EQ(reported[1].action, KeyAction::kUp);
    }
  }
}

}  // namespace
}  // namespace tavolet::platform::x11

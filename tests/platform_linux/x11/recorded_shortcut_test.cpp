// A binding recorded through the settings' shortcut logic fires on the X11 desktop, and the combinations
// suspended by the recording do not; two actions cannot hold one combination.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_input.h"
#include "settings/settings.h"
#include "settings/shortcuts.h"
#include "support/x_harness.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace tavolet::settings {
namespace {
using namespace std::chrono_literals;
using test_support::x::poll_until;
using test_support::x::XSession;

// A private X server with the real shortcut service and the settings store registered on it, and a second
// connection that types.
class ShortcutsOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    session = XSession::start({}, &error);
    ASSERT_TRUE(session) << error;
    typist = XOpenDisplay(session->display().c_str());
    ASSERT_TRUE(typist);
    auto opened = platform::x11::open_global_shortcuts(session->display(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    service = std::move(*opened);
    service->set_handler([this](std::string_view accelerator, platform::ShortcutState state) {
      std::lock_guard lock(mutex);
      if (state == platform::ShortcutState::kPressed) pressed.emplace_back(accelerator);
    });
    auto store = open_settings_store(session->root() / "launcher.sqlite3", service.get());
    ASSERT_TRUE(store) << store.error().text();
    settings = *store;
    host.emplace(ShortcutHost{*service, nullptr});
    register_startup_shortcuts(*host, *settings);
  }
  void TearDown() override {
    if (typist) XCloseDisplay(typist);
  }

  void tap(std::initializer_list<KeySym> chord) {
    for (auto sym : chord) XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, sym), True, CurrentTime);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it)
      XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, *it), False, CurrentTime);
    XSync(typist, False);
  }
  std::vector<std::string> presses() {
    std::lock_guard lock(mutex);
    return pressed;
  }

  std::unique_ptr<XSession> session;
  Display* typist = nullptr;
  std::mutex mutex;
  std::vector<std::string> pressed;
  std::shared_ptr<platform::GlobalShortcuts> service;
  std::shared_ptr<SettingsState> settings;
  std::optional<ShortcutHost> host;
};

TEST_F(ShortcutsOnX11, FiresOnceSetAndTheSuspendedOnesStaySilentDuringTheRecording) {
  tap({XK_Control_L, XK_Shift_L, XK_l});
  ASSERT_TRUE(poll_until([&] { return presses().size() == 1; }, 5s));

  ASSERT_TRUE(begin_shortcut_recording(*host, *settings, [] { return core::ok(); }));
  tap({XK_Control_L, XK_Shift_L, XK_l});
  // Typed while suspended, the old combination reaches no handler; the marker press after it shows that the
  // server has handled both.
  auto marker = service->register_accelerator("Ctrl+Alt+M");
  ASSERT_TRUE(marker);
  tap({XK_Control_L, XK_Alt_L, XK_m});
  ASSERT_TRUE(poll_until([&] { return presses().size() == 2; }, 5s))
      << presses().size() << " " << presses().back();
  EXPECT_EQ(presses().back(), "Ctrl+Alt+M");

  // The page sets the binding before the recording ends; the resume grabs it again without a conflict.
  auto view = apply_shortcut_binding(*settings, *host, ShortcutAction::launcher, " ctrl + alt + j ", 1);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->accelerator, "Ctrl+Alt+J");
  ASSERT_TRUE(resume_shortcut_recording(*host, *settings));
  auto views = list_shortcut_views(*settings);
  ASSERT_TRUE(views);
  for (const auto& each : *views)
    EXPECT_EQ(each.registration_status, ShortcutRegistrationStatus::registered) << each.accelerator;

  tap({XK_Control_L, XK_Alt_L, XK_j});
  tap({XK_Control_L, XK_Shift_L, XK_a});
  ASSERT_TRUE(poll_until([&] { return presses().size() == 4; }, 5s));
  EXPECT_EQ(presses()[2], "Ctrl+Alt+J");
  EXPECT_EQ(presses()[3], "Ctrl+Shift+A");
  EXPECT_FALSE(service->is_registered("Ctrl+Shift+L"));
}

TEST_F(ShortcutsOnX11, TwoActionsCannotHoldOneCombinationAndTheOldBindingKeepsWorking) {
  // The workbench's shortcut set to quick AI's Ctrl+Shift+Q is refused; both keep their own.
  auto taken = apply_shortcut_binding(*settings, *host, ShortcutAction::launcher, "Ctrl+Shift+Q", 1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), "shortcut_conflict");
  auto launcher = read_shortcut_view(*settings, ShortcutAction::launcher);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->accelerator, "Ctrl+Shift+L");
  EXPECT_EQ(launcher->registration_status, ShortcutRegistrationStatus::registered);
  tap({XK_Control_L, XK_Shift_L, XK_q});
  tap({XK_Control_L, XK_Shift_L, XK_l});
  ASSERT_TRUE(poll_until([&] { return presses().size() == 2; }, 5s)) << presses().size();
  EXPECT_EQ(presses(), (std::vector<std::string>{"Ctrl+Shift+Q", "Ctrl+Shift+L"}));

  // A later change of quick AI releases its own grab only: the workbench's still fires.
  ASSERT_TRUE(apply_shortcut_binding(*settings, *host, ShortcutAction::quick_ai, "Ctrl+Alt+Q", 2));
  tap({XK_Control_L, XK_Shift_L, XK_l});
  tap({XK_Control_L, XK_Alt_L, XK_q});
  ASSERT_TRUE(poll_until([&] { return presses().size() == 4; }, 5s)) << presses().size();
  EXPECT_EQ(presses()[2], "Ctrl+Shift+L");
  EXPECT_EQ(presses()[3], "Ctrl+Alt+Q");
}

}  // namespace
}  // namespace tavolet::settings

// The whole desktop in memory, with typed access to each fake for the test.
#pragma once

#include <memory>

#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_credential_protection.h"
#include "platform/fake/fake_desktop_input.h"
#include "platform/fake/fake_focus_probe.h"
#include "platform/fake/fake_save_file_dialog.h"
#include "platform/fake/fake_screen_capture.h"
#include "platform/fake/fake_shell_services.h"
#include "platform/fake/fake_system_ocr.h"
#include "platform/fake/fake_ui_thread.h"
#include "platform/fake/fake_web_view_host.h"
#include "platform/fake/fake_window_probe.h"
#include "platform/fake/fake_windows.h"
#include "platform/platform.h"

namespace tavolet::platform::fake {

// Owns one fake for each desktop service and hands the set to the code under test as a Platform.
// The test keeps the struct to plan answers and read records through the concrete types, while
// platform() passes the same pointers on as interfaces, so both sides act on the same objects. Two
// structs built by default share no fakes, but copying a struct copies only the pointers.
struct FakePlatform {
  std::shared_ptr<FakeUiThread> ui = std::make_shared<FakeUiThread>();
  std::shared_ptr<FakeWindowHost> windows = std::make_shared<FakeWindowHost>();
  std::shared_ptr<FakeWebViewHost> web_views = std::make_shared<FakeWebViewHost>();
  std::shared_ptr<FakeGlobalShortcuts> shortcuts = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<FakeKeyboardObserver> keyboard = std::make_shared<FakeKeyboardObserver>();
  std::shared_ptr<FakeForegroundWatcher> foreground = std::make_shared<FakeForegroundWatcher>();
  std::shared_ptr<FakePointer> pointer = std::make_shared<FakePointer>();
  std::shared_ptr<FakePopupMenus> menus = std::make_shared<FakePopupMenus>();
  std::shared_ptr<FakeSingleInstance> single_instance = std::make_shared<FakeSingleInstance>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeCredentialProtection> credentials = std::make_shared<FakeCredentialProtection>();
  std::shared_ptr<FakeWindowProbe> window_probe = std::make_shared<FakeWindowProbe>();
  // Takes the same UI thread as the rest of the desktop, so the dialog refuses calls that this
  // thread does not count as its own. `ui` has to stay declared above: member initialisers run in
  // declaration order, and this one reads it.
  std::shared_ptr<FakeSaveFileDialog> save_dialog = std::make_shared<FakeSaveFileDialog>(ui);
  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeFocusProbe> focus = std::make_shared<FakeFocusProbe>();
  std::shared_ptr<FakeSystemOcr> system_ocr = std::make_shared<FakeSystemOcr>();
  std::shared_ptr<FakePasteKeystroke> paste = std::make_shared<FakePasteKeystroke>();
  std::shared_ptr<FakeAudioInput> audio_input = std::make_shared<FakeAudioInput>();

  // The interfaces, sharing these fakes.
  std::shared_ptr<Platform> platform() const {
    // Each call builds a new Platform around the same fakes. The pointers are copied at that
    // moment, so a member replaced here later does not reach a Platform already handed out.
    auto p = std::make_shared<Platform>();
    p->ui = ui;
    p->windows = windows;
    p->web_views = web_views;
    p->shortcuts = shortcuts;
    p->keyboard = keyboard;
    p->foreground = foreground;
    p->pointer = pointer;
    p->menus = menus;
    p->single_instance = single_instance;
    p->autostart = autostart;
    p->opener = opener;
    p->clipboard = clipboard;
    p->credentials = credentials;
    p->window_probe = window_probe;
    p->save_dialog = save_dialog;
    p->screen = screen;
    p->focus = focus;
    p->system_ocr = system_ocr;
    p->paste = paste;
    p->audio_input = audio_input;
    return p;
  }
};

// A complete desktop of fresh fakes, for a test that needs none of its own and runs no UI loop: work handed
// to the UI thread runs at once.
inline std::shared_ptr<Platform> make_fake_platform() {
  // The struct ends with this function; the fakes live on through the pointers in the returned
  // Platform. The typed access ends with it, so a test that must plan or inspect a fake keeps its
  // own FakePlatform.
  FakePlatform desktop;
  desktop.ui->run_posts_at_once = true;
  return desktop.platform();
}

}  // namespace tavolet::platform::fake

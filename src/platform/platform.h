// The desktop as the application sees it: one object per facility, every one of them present. The program
// builds it from the Linux backend, with a stand-in that answers its failure for a facility that could not
// be opened (platform/unavailable.h); tests build it from the fakes (platform/fake/fake_platform.h). No
// caller tests a member for null.
#pragma once

#include <memory>

#include "platform/audio_input.h"
#include "platform/credential_protection.h"
#include "platform/desktop_input.h"
#include "platform/focus_probe.h"
#include "platform/save_file_dialog.h"
#include "platform/screen_capture.h"
#include "platform/shell_services.h"
#include "platform/system_ocr.h"
#include "platform/ui_thread.h"
#include "platform/web_view_host.h"
#include "platform/window_probe.h"
#include "platform/windows.h"

namespace tavolet::platform {

struct Platform {
  std::shared_ptr<UiThread> ui;
  std::shared_ptr<WindowHost> windows;
  std::shared_ptr<WebViewHost> web_views;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<KeyboardObserver> keyboard;
  std::shared_ptr<ForegroundWatcher> foreground;
  std::shared_ptr<Pointer> pointer;
  std::shared_ptr<PopupMenus> menus;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<CredentialProtection> credentials;
  std::shared_ptr<WindowProbe> window_probe;
  std::shared_ptr<SaveFileDialog> save_dialog;
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<FocusProbe> focus;
  std::shared_ptr<SystemOcr> system_ocr;
  std::shared_ptr<PasteKeystroke> paste;
  std::shared_ptr<AudioInput> audio_input;
};

// Whether every facility is present; the application context refuses a platform that is not.
inline bool is_complete(const Platform& p) {
  return p.ui && p.windows && p.web_views && p.shortcuts && p.keyboard && p.foreground && p.pointer &&
         p.menus && p.single_instance && p.autostart && p.opener && p.clipboard && p.credentials &&
         p.window_probe && p.save_dialog && p.screen && p.focus && p.system_ocr && p.paste;
}

}  // namespace tavolet::platform

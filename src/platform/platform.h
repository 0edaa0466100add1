// The desktop as the application sees it: one object per facility. Start-up builds it from the Linux backend;
// tests from the fakes.
#pragma once

#include <memory>

#include "platform/credential_protection.h"
#include "platform/desktop_input.h"
#include "platform/save_file_dialog.h"
#include "platform/shell_services.h"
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
};

}  // namespace tavolet::platform

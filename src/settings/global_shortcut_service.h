// What the shortcut bindings need of the desktop's global shortcut service. Accelerator texts are in normal
// form; a failure carries the service's own text, which goes into log records only.
#pragma once

#include <string_view>

#include "core/error.h"

namespace tavolet::settings {

class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  // Accepts or refuses a text as a combination the service can register.
  virtual core::Status parse(std::string_view accelerator) = 0;
  // From now on every press of the combination reaches the shortcut handler. Registering a combination that
  // this service already holds succeeds without a second grab.
  virtual core::Status register_accelerator(std::string_view accelerator) = 0;
  virtual core::Status unregister_accelerator(std::string_view accelerator) = 0;
};

}  // namespace tavolet::settings

// The web views' bridge: invocations in from the pages (the calling window's label decided natively from the
// web view that sent them), events and channel messages out, the navigation hook and the renderer-failure
// signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tavolet::platform {

struct PageRequest {
  std::string label;    // the window whose web view sent it
  std::string command;  // the command name, or a shell facility ("shell:" + name)
  std::vector<std::uint8_t> body;
  std::map<std::string, std::string> headers;  // names lower case
  bool raw_body = false;                       // the page sent bytes, not JSON text
  // The body went past the most the command takes: reading stopped there, and `body` is empty.
  bool body_too_large = false;
};

// Answers a page request exactly once: ok with the JSON text of the value, or the error text.
struct PageAnswer {
  bool ok = true;
  std::string text;
  bool raw = false;  // text holds the bytes of a raw answer (a PNG), sent as they are
};
using PageResponder = std::function<void(PageAnswer)>;
using InvokeHandler = std::function<void(PageRequest, PageResponder)>;
// The most bytes of body a page may send with a command (any thread may ask).
using BodyLimit = std::function<std::size_t(std::string_view command)>;

// A navigation the web view is about to make; answering false cancels it.
using NavigationHook = std::function<bool(std::string_view label, std::string_view url)>;
// The web view's renderer process ended or failed.
using RendererFailureHandler = std::function<void(std::string_view label, std::string_view reason)>;
// Files of this machine were dropped on the view of a window that takes file drops: their absolute paths
// in the drag's order (a page cannot read a dropped file's path, so the native side hands them over).
using FileDropHandler =
    std::function<void(std::string_view label, const std::vector<std::filesystem::path>& paths)>;

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Bodies are read only up to the command's limit: past it the host stops reading, drops what it read
  // and hands the request on marked body_too_large. Without a limit every body is read whole.
  virtual void set_body_limit(BodyLimit limit) = 0;
  virtual void set_navigation_hook(NavigationHook hook) = 0;
  virtual void set_renderer_failure_handler(RendererFailureHandler handler) = 0;
  // Drops on the views of windows created with `takes_file_drops`. Those views hand no drag to their page
  // and never navigate to a dropped file; a drop without local files reaches no handler.
  virtual void set_file_drop_handler(FileDropHandler handler) = 0;

  // An event to one window, or to every window when label is empty. Fails when the window is gone or its
  // view cannot take the message (its renderer ended); to every window, only when no view can take it.
  virtual core::Status emit(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) = 0;
  virtual core::Status send_channel(std::string_view label, std::uint64_t channel,
                                    const nlohmann::json& message) = 0;

  // The theme every page takes ("light", "dark", or "system" for the desktop's own). A page reads it when it
  // loads through the window query "shell:theme" and hears each change as the event "theme-changed" with the
  // new theme, so a window already open follows at once. The pages of the small windows get it this way
  // without any right to the settings commands.
  virtual void set_page_theme(std::string_view theme) = 0;
};

}  // namespace tavolet::platform

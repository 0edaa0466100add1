// The desktop services around the application: popup menus, the single-instance guard, start with the
// session, the system opener and the clipboard's text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/geometry.h"

namespace tavolet::platform {

struct MenuItem {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

// Menus popped up at a position of a window; the chosen item's id reaches the one handler on the UI thread.
class PopupMenus {
 public:
  using Handler = std::function<void(std::string_view item_id)>;
  virtual ~PopupMenus() = default;
  virtual core::Status popup(std::string_view label, PhysicalPoint position,
                             std::span<const MenuItem> items) = 0;
  virtual void set_handler(Handler handler) = 0;
  // Menus drawn dark, as the program's dark theme is; otherwise as the desktop draws its own.
  virtual void set_dark(bool dark) = 0;
};

// One running instance per user. A second launch hands its arguments (program path first) and working folder
// to the first and then ends.
class SingleInstance {
 public:
  using SecondLaunch = std::function<void(std::vector<std::string> arguments, std::string working_folder)>;
  enum class Role { kFirst, kHandedOver };
  virtual ~SingleInstance() = default;
  // kFirst: this process holds the guard and second launches reach on_second_launch on the UI thread.
  // kHandedOver: a running instance took the arguments; the caller exits with code 0.
  virtual core::Result<Role> acquire(std::span<const std::string> arguments, std::string_view working_folder,
                                     SecondLaunch on_second_launch) = 0;
  virtual void release() = 0;
};

// Start with the user's session; the entry starts the program with the given arguments.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual core::Status configure(std::span<const std::string> launch_arguments) = 0;
  virtual core::Result<bool> is_enabled() const = 0;
  virtual core::Status set_enabled(bool enabled) = 0;
};

// Opens addresses and files with the system's handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual core::Status open_url(std::string_view url) = 0;
  virtual core::Status open_path(std::string_view path) = 0;
  virtual core::Status reveal_path(std::string_view path) = 0;  // shows the file in its folder
};

// One representation of the clipboard's content, as its owner served it: the name it is asked for by
// ("text/html"), the type and unit size of the data it answered with, and the bytes.
struct ClipboardRepresentation {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;
  bool operator==(const ClipboardRepresentation&) const = default;
};

// Everything the clipboard offered at one moment; no representation: the clipboard was empty.
struct ClipboardContents {
  std::vector<ClipboardRepresentation> representations;
  bool operator==(const ClipboardContents&) const = default;
};

// Plain text on the clipboard. Blocks while it waits for the clipboard; callers on the runtime use the
// blocking pool.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // "clipboard_busy" while another program holds it, else "clipboard_write_failed".
  virtual core::Status write_text(std::string_view text) = 0;
  // nullopt when the clipboard holds no text.
  virtual core::Result<std::optional<std::string>> read_text() = 0;
  // An image, RGBA row by row (width x height x 4 bytes), offered as PNG and the desktop's other image
  // formats, and kept available after the window that copied it is gone. Same codes as write_text.
  virtual core::Status write_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height) = 0;

  // Every representation the owner offers, read whole. "clipboard_contents_incomplete" when one of them
  // cannot be read or they come to more than max_bytes together: then nothing is saved, since putting
  // back a part would lose the rest. "clipboard_busy" while another program holds it.
  virtual core::Result<ClipboardContents> save_contents(std::size_t max_bytes) = 0;
  // Offers exactly the saved representations again (empty contents: the clipboard is emptied).
  // "clipboard_restore_failed" when it cannot.
  virtual core::Status restore_contents(const ClipboardContents& contents) = 0;
  // How many times another program has asked for the text that write_text offers (a paste reads it so),
  // counted since start; nullopt when this clipboard cannot tell.
  virtual std::optional<std::uint64_t> text_requests() const { return std::nullopt; }
};

}  // namespace tavolet::platform

// Which input method GTK gives our web views. GTK picks its XIM module for the Chinese, Japanese, Korean and
// Thai locales (or when GTK_IM_MODULE says "xim"); a WebKit view whose text field has the focus under it
// stops painting for good, with or without an XIM server (its page goes on working: a resize shows it),
// while a plain GTK entry under the same context types and paints. So XIM is never used for our views:
// when the server XMODIFIERS names runs (ibus, fcitx) its own GTK module takes its place, the same input
// method without XIM; with no server GTK's simple context does (compose sequences included). Any other
// module the user chose is kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::platform::desktop {

inline constexpr std::string_view kSimpleInputMethod = "gtk-im-context-simple";

struct InputMethodFacts {
  std::string effective_module;           // what GTK would give a text field now ("xim", "ibus", ...)
  std::optional<std::string> xmodifiers;  // XMODIFIERS, when set
  std::vector<std::string> xim_servers;   // the root's XIM_SERVERS atoms ("@server=fcitx")
};

// The module to use instead of the effective one, or nullopt to keep it: for XIM, the module named like the
// running XIM server that XMODIFIERS names, else the simple context. (The server's module may not be
// installed: the caller then falls back to the simple context.)
std::optional<std::string> replacement_input_method(const InputMethodFacts& facts);

// GTK takes GTK_IM_MODULE before its own setting: a variable that names XIM is dropped from this process's
// environment, so that the setting decides (programs it starts then get the locale's default). Called first
// thing in main, before any other thread runs.
void forget_xim_variable();

// On the UI thread, after GTK is initialised and before any view exists: reads the facts from GTK, the
// environment and the display, and applies the replacement for this process alone (the environment that
// programs we start inherit is left alone). Logs what it replaced.
void settle_input_method(const std::function<void(std::string_view level, std::string_view message)>& log);

}  // namespace tavolet::platform::desktop

#include "platform/linux/gtk/input_method.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "platform/linux/gtk/ui_thread_check.h"

namespace tavolet::platform::desktop {
namespace {

// "@im=fcitx" -> "fcitx"; the modifier list may hold other "@category=value" entries.
std::optional<std::string> named_input_method(std::string_view modifiers) {
  constexpr std::string_view kKey = "@im=";
  const auto at = modifiers.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = modifiers.substr(at + kKey.size());
  rest = rest.substr(0, rest.find('@'));
  if (rest.empty() || rest == "none") return std::nullopt;
  return std::string(rest);
}

std::vector<std::string> xim_servers_of(Display* display) {
  std::vector<std::string> out;
  if (!display) return out;
  const Atom property = XInternAtom(display, "XIM_SERVERS", True);
  if (property == 0) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (char* name = XGetAtomName(display, atoms[i])) {
        out.emplace_back(name);
        XFree(name);
      }
  }
  if (data) XFree(data);
  return out;
}

// GTK's own choice, as a text field would get it: the variable, the setting, the locale. The context is
// given a window, as a text field's is: only then does GTK look at its setting again after a change.
std::string effective_module() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_realize(window);
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(probe, gtk_widget_get_window(window));
  gtk_im_context_focus_in(probe);
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  std::string out = id ? id : "";
  gtk_im_context_focus_out(probe);
  gtk_im_context_set_client_window(probe, nullptr);
  g_object_unref(probe);
  gtk_widget_destroy(window);
  return out;
}

}  // namespace

void forget_xim_variable() {
  if (const char* named = std::getenv("GTK_IM_MODULE"); named && std::string_view(named) == "xim")
    ::unsetenv("GTK_IM_MODULE");
}

std::optional<std::string> replacement_input_method(const InputMethodFacts& facts) {
  if (facts.effective_module != "xim") return std::nullopt;
  if (const auto name = facts.xmodifiers ? named_input_method(*facts.xmodifiers) : std::nullopt) {
    const std::string server = "@server=" + *name;
    for (const auto& listed : facts.xim_servers)
      if (listed == server) return *name;
  }
  return std::string(kSimpleInputMethod);
}

void settle_input_method(const std::function<void(std::string_view, std::string_view)>& log) {
  assert_ui_thread("settle_input_method");
  InputMethodFacts facts;
  facts.effective_module = effective_module();
  if (const char* modifiers = std::getenv("XMODIFIERS")) facts.xmodifiers = modifiers;
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    facts.xim_servers = xim_servers_of(GDK_DISPLAY_XDISPLAY(display));

  auto replacement = replacement_input_method(facts);
  if (!replacement) return;
  // The setting is this process's own: the desktop's XSETTINGS and the environment stay as they are.
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-im-module", replacement->c_str(), nullptr);
  // A server's own module that is not installed leaves GTK on XIM: the simple context then.
  if (*replacement != kSimpleInputMethod && effective_module() != *replacement) {
    replacement = std::string(kSimpleInputMethod);
    g_object_set(settings, "gtk-im-module", replacement->c_str(), nullptr);
  }
  if (log)
    log("warn",
        "target:input_method;action:choose;module:" + *replacement + ";replaced:" + facts.effective_module);
}

}  // namespace tavolet::platform::desktop

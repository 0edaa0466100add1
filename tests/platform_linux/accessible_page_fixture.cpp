// A small WebKitGTK window (WM_WINDOW_ROLE "fixture") whose page has one control of each kind the control
// driver must reach: a button that renames itself when clicked, a named field, a row of a scrolled list
// that starts out of view, and a heading that tells what was last clicked. With --unnamed-icon-button it
// also shows an icon button without a name, the fault a screen reader cannot speak.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const bool unnamed = argc > 1 && std::strcmp(argv[1], "--unnamed-icon-button") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "fixture");
  gtk_window_set_title(GTK_WINDOW(window), "控件样例");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Ended by the test as the program is, so that the leak check at its exit runs.
  g_unix_signal_add(
      SIGTERM, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);

  std::string rows;
  for (int i = 1; i <= 60; ++i)
    rows += "<li><button onclick=\"said('点了第 " + std::to_string(i) + " 行')\">第 " + std::to_string(i) +
            " 行</button></li>";
  const std::string page =
      "<!doctype html><html lang=zh-CN><head><meta charset=utf-8><style>"
      "body{margin:8px;font:14px sans-serif}#rows{height:120px;overflow:auto;margin:0;padding:0}"
      "li{list-style:none;height:28px}</style></head><body>"
      "<h1 id=said>还没有点</h1>"
      "<button id=save onclick=\"this.textContent='已保存';said('保存了');"
      "document.getElementById('note').innerHTML='<svg width=8 height=8 aria-hidden=true></svg>草稿已保存'\">"
      "保存</button><div id=note role=status style=display:flex></div>"
      "<input aria-label=名称>" +
      std::string(unnamed ? "<button><svg width=16 height=16><circle cx=8 cy=8 r=6 /></svg></button>" : "") +
      "<ul id=rows aria-label=行>" + rows +
      "</ul><script>function said(t){document.getElementById('said').textContent=t}</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// The bare reference for the desktop benchmark: a minimal GTK program with seven related WebKit views (one
// web process, shared content manager and settings, no compositing) showing an empty page, the first window
// shown at once. With "roundtrip" it instead measures sequential fetch round trips to a custom scheme that
// answers at once, and prints the rate.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The page times itself: 300 calls first, whose rate is thrown away as a warm-up, then 3000 whose
// rate is posted to /result. Each call is awaited before the next, so one request is in flight at
// a time; 3000 calls in 1500 ms give 3000 / 1.5 = 2000 per second.
const char* kPage =
    "<!doctype html><html><body><script>"
    "const call=(p,b)=>fetch(p,{method:'POST',headers:{'Content-Type':'application/json'},body:b}).then(r=>r.text());"
    "async function rate(n){const s=performance.now();for(let i=0;i<n;i++)await call('/rt','{}');"
    "return n/((performance.now()-s)/1000);}"
    "rate(300).then(()=>rate(3000)).then(v=>call('/result',JSON.stringify({perSecond:v})));"
    "</script></body></html>";

void answer(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
  // The stream owns a copy of the body and releases it with g_free, so the caller's string may go
  // away before WebKit has read it. The copy ends at the first zero byte while the length is the
  // full size, so a body must hold none.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (std::strcmp(path, "/result") == 0) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    char buffer[256] = {0};
    gsize read = 0;
    // One byte less than the buffer is read, so the text stays zero-terminated for printf; a body
    // over 255 bytes is cut.
    if (body) g_input_stream_read_all(body, buffer, sizeof buffer - 1, &read, nullptr, nullptr);
    std::printf("bench_result %s\n", buffer);
    std::fflush(stdout);
    answer(request, "null", "application/json");
    // Ends the gtk_main in main, and with it the program.
    gtk_main_quit();
    return;
  }
  if (std::strcmp(path, "/rt") == 0) {
    answer(request, "null", "application/json");
    return;
  }
  answer(request, kPage, "text/html");
}

}  // namespace

int main(int argc, char** argv) {
  const bool roundtrip = argc > 1 && std::strcmp(argv[1], "roundtrip") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* first = nullptr;
  const int count = roundtrip ? 1 : 7;
  for (int i = 0; i < count; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), i == 0 ? "pet" : "other");
    gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
    // The first view brings the context; later ones name it as their related view, which is what
    // puts them in its web process.
    WebKitWebView* view =
        first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                                             manager, "settings", settings, nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             manager, "settings", settings, nullptr));
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // Realizing creates the window's native resources without mapping it, so all but the first
    // stay hidden.
    gtk_widget_realize(window);
    // Only the round-trip page is fetched through on_request; the empty one is handed over as
    // text, with the address merely as its base.
    if (roundtrip)
      webkit_web_view_load_uri(view, "bare://localhost/index.html");
    else
      webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "bare://localhost/");
    if (i == 0) g_object_set_data(G_OBJECT(first), "window", window);
  }
  // Shown once every window exists, as the program shows its pet.
  gtk_widget_show(GTK_WIDGET(g_object_get_data(G_OBJECT(first), "window")));
  // Without "roundtrip" no page posts to /result, so this loop runs until the process is ended
  // from outside.
  gtk_main();
  return 0;
}

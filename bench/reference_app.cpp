// The least our stack allows: a GTK 3 window with one WebKitGTK view, a custom scheme serving a static page,
// and a script-message handler that replies. The start-up bench runs it beside brunq in the same run.
//
//   brunq-bench-reference <bytes>
//
// The page is an HTML file and one script of about <bytes> bytes in all (function definitions the engine must
// parse, then a line that fills #root). Once the frame that first shows content in #root has been painted, the
// page sends a message through the replying handler and, on its reply, logs "reference: painted" on standard
// error. "reference: window created" comes when the window has been made.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_page;
std::string g_script;

std::string make_script(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 256);
  for (int i = 0; s.size() < bytes; ++i)
    s += "function f" + std::to_string(i) + "(a, b) { const c = a * " + std::to_string(i) +
         " + b; return c > 0 ? [c, 'x" + std::to_string(i) + "'] : { a, b }; }\n";
  s += "document.getElementById('root').textContent = 'ready';\n";
  return s;
}

constexpr const char* kProbe = R"js(
(() => {
  const send = () => window.webkit.messageHandlers.ref.postMessage('painted').then(() => {});
  const ready = () => {
    const root = document.getElementById('root');
    return !root || root.childNodes.length > 0;
  };
  const after_paint = () => requestAnimationFrame(() => requestAnimationFrame(send));
  if (ready()) { after_paint(); return; }
  const observer = new MutationObserver(() => {
    if (ready()) { observer.disconnect(); after_paint(); }
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)js";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string* body = path == "/app.js" ? &g_script : &g_page;
  const char* mime = path == "/app.js" ? "text/javascript" : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), mime);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (std::string(text) == "painted") std::fprintf(stderr, "reference: painted\n");
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  g_page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Reference</title>"
      "<script src=\"ref://app/app.js\" defer></script></head><body><div id=\"root\"></div></body></html>";
  g_script = make_script(bytes > g_page.size() ? bytes - g_page.size() : 0);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::fprintf(stderr, "reference: window created\n");

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "ref", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ref", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ref", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// The least our stack allows: a GTK 3 window with one WebKitGTK view, a custom scheme serving a static page,
// and a script-message handler that replies. The start-up bench runs it beside brunq in the same run.
//
//   brunq-bench-reference <bytes> [<round trips>]
//
// The page is an HTML file and one script of about <bytes> bytes in all (function definitions the engine must
// parse, then a line that fills #root). Once the frame that first shows content in #root has been painted, the
// page sends a message through the replying handler and, on its reply, logs "reference: painted" on standard
// error with the page's timings (the fields of the host's paint probe). "reference: window created" comes when
// the window has been made. Every line starts with the time of the epoch in the program log's format, so that
// the start-up bench reads both programs' steps alike. With <round trips>, the page then makes that many
// message round trips in batches of 100 and the program logs "reference: round trip <median of the batches'
// mean> <slowest batch's mean>" in microseconds, then quits.
//
//   brunq-bench-reference --page <file>
//
// shows the HTML of <file> as it is (no probe, no script of ours) and runs until it is ended: the bare cost of
// a window showing a page, which the program CPU bench measures beside the program's own pages.
//
// A first argument --no-acceleration makes the view paint without compositing (hardware acceleration policy
// "never"); without it the view keeps WebKit's default. --size=<width>x<height> (before or after it) sizes the
// window, 1200x800 without it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_page;
std::string g_script;
long g_round_trips = 0;
WebKitWebView* g_view = nullptr;

// One line on standard error, prefixed with the time as the program log writes it.
void say(const char* format, ...) {
  const gint64 now = g_get_real_time();
  const std::time_t seconds = static_cast<std::time_t>(now / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::fprintf(stderr, "[%s.%03dZ debug] ", stamp, static_cast<int>(now / 1000 % 1000));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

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
  let filled = -1;
  const send = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const scripts = performance.getEntriesByType('resource').filter((e) => /\.js($|\?)/.test(e.name));
    window.webkit.messageHandlers.ref.postMessage('painted ' + JSON.stringify({
      kind: 'painted',
      ms: Math.round(performance.now()),
      origin: Date.now() - performance.now(),
      document_ms: nav ? Math.round(nav.responseEnd) : -1,
      scripts: scripts.length,
      scripts_ms: scripts.length ? Math.round(Math.max(...scripts.map((e) => e.responseEnd))) : -1,
      loaded_ms: nav ? Math.round(nav.domContentLoadedEventEnd) : -1,
      filled_ms: Math.round(filled),
    })).then(() => {});
  };
  const ready = () => {
    const root = document.getElementById('root');
    return !root || root.childNodes.length > 0;
  };
  const after_paint = () => {
    filled = performance.now();
    requestAnimationFrame(() => requestAnimationFrame(send));
  };
  if (ready()) { after_paint(); return; }
  const observer = new MutationObserver(() => {
    if (ready()) { observer.disconnect(); after_paint(); }
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)js";

// The round trips: batches of 100 awaited messages, each batch timed as a whole (the page's clock is coarse).
constexpr const char* kRoundTrips = R"js(
const h = window.webkit.messageHandlers.ref;
const means = [];
for (let b = 0; b < batches; ++b) {
  const t0 = performance.now();
  for (let i = 0; i < 100; ++i) await h.postMessage('ping');
  means.push((performance.now() - t0) * 10);
}
means.sort((x, y) => x - y);
return means[means.length >> 1] + ' ' + means[means.length - 1];
)js";

void run_round_trips() {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "batches", "d", static_cast<double>((g_round_trips + 99) / 100));
  webkit_web_view_call_async_javascript_function(
      g_view, kRoundTrips, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* text = jsc_value_to_string(v);
          say("reference: round trip %s", text);
          g_free(text);
          g_object_unref(v);
        } else {
          say("reference: round trip failed: %s", error ? error->message : "?");
          if (error) g_error_free(error);
        }
        gtk_main_quit();
      },
      nullptr);
}

void on_web_process_launching(WebKitWebContext*, gpointer) { say("reference: web process launching"); }

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  say("reference: asset %s served", path.c_str());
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
  const std::string message(text);
  g_free(text);
  if (message.starts_with("painted ")) {
    say("reference: painted %s", message.c_str() + 8);
    if (g_round_trips > 0) g_idle_add([](gpointer) -> gboolean { run_round_trips(); return G_SOURCE_REMOVE; }, nullptr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  say("reference: started");
  gtk_init(&argc, &argv);
  say("reference: toolkit ready");
  // Leading options, each taken off the arguments.
  bool no_acceleration = false;
  int width = 1200, height = 800;
  while (argc > 1) {
    if (std::strcmp(argv[1], "--no-acceleration") == 0)
      no_acceleration = true;
    else if (std::sscanf(argv[1], "--size=%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)
      break;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const bool fixed_page = argc > 2 && std::strcmp(argv[1], "--page") == 0;
  if (fixed_page) {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    g_page = text.str();
  } else {
    const std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    g_round_trips = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    g_page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Reference</title>"
        "<script src=\"ref://app/app.js\" defer></script></head><body><div id=\"root\"></div></body></html>";
    g_script = make_script(bytes > g_page.size() ? bytes - g_page.size() : 0);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  say("reference: window created");

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "ref", serve, nullptr, nullptr);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_web_process_launching), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ref", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ref", G_CALLBACK(on_message), nullptr);
  if (!fixed_page) {
    WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  WebKitSettings* settings = webkit_settings_new();
  if (no_acceleration)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

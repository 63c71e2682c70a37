#include "host/gtk/web_state.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/build_config.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

// How often each web and network process measures its own memory against WebKit's limit (RAM up to 3 GB;
// caches are released from a third of it). A measurement reads the whole of /proc/self/smaps, about 50 ms of
// a core for the main page's heap, and the default period of 30 s made it most of an idle window's cost. The
// system's own memory pressure still reaches the web processes within seconds through the UI process's monitor.
constexpr double kMemoryPollSeconds = 300;

// A context whose processes measure their memory every kMemoryPollSeconds.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data_manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  // The network processes take theirs from a process-wide setting, read as each one starts.
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* state = static_cast<WebState*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path_of_url(uri ? uri : "");
  if (!path) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "invalid asset URL");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  AssetResponse r = serve_asset(state->assets, *path);
  base::log::debug(base::log::kStartupTarget, "startup: asset {} looked up in {} ms, {} bytes", *path,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                   r.body.size());
  if (r.status != 200) base::log::warn(log_targets::host, "assets: {} answered {}", *path, r.status);
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A WebDriver session asks for a browsing context: it gets the main window's view, never a new window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  auto* state = static_cast<WebState*>(user_data);
  if (!state->automation_view) base::log::warn(log_targets::host, "automation: no view to hand to the session");
  return state->automation_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  base::log::info(log_targets::host, "automation: session {} started", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "brunq");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), user_data);
}

// Emitted as each web process is about to be launched.
void on_web_process_launching(WebKitWebContext*, gpointer) {
  base::log::debug(base::log::kStartupTarget, "startup: web process launching");
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri_dir, const char* always_software) {
  // The values Mesa reads as "on", in any case; anything else leaves its choice of driver alone.
  constexpr std::array<std::string_view, 5> kOn = {"1", "y", "yes", "t", "true"};
  if (always_software) {
    std::string value(always_software);
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::ranges::find(kOn, value) != kOn.end()) return true;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return true;
}

bool developer_extras_on(int environment_id, bool test_build) { return test_build || environment_id == 0; }

bool automation_accepted() { return base::build::kTestBuild && base::accepts_automation(); }

void set_automation_view(WebState& state, WebKitWebView* view) {
  if (state.automation_view) g_object_remove_weak_pointer(G_OBJECT(state.automation_view),
                                                          reinterpret_cast<gpointer*>(&state.automation_view));
  state.automation_view = view;
  if (view) g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state.automation_view));
}

WebState::~WebState() {
  set_automation_view(*this, nullptr);
  if (context) g_object_unref(context);
  if (data_manager) g_object_unref(data_manager);
}

void init_web_state(WebState& state, const AssetTable& assets, const std::string& data_dir) {
  state.assets = assets;
  state.data_dir = data_dir;
  state.software_gl = gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (state.software_gl) {
    base::log::info(log_targets::host,
                    "host: GL is drawn by the CPU here; the opaque pages paint without compositing");
    // The see-through windows still composite (window.cpp): their web processes, started after this, paint the
    // layers with the CPU rasteriser, cheaper there than GL drawn by the CPU, and GL only puts them together.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  }
  std::string data = data_dir + "/data";
  std::string cache = data_dir + "/cache";
  state.data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
  state.context = new_web_context(state.data_manager);
  // One local origin and a handful of files. The document viewer's model keeps no resource at all, so the main
  // page's preloaded modules were fetched and parsed a second time when imported; the document browser's keeps
  // them (the build's hashed files may be kept, the pages never are: host/assets.cpp).
  webkit_web_context_set_cache_model(state.context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(state.context, kScheme, serve, &state, nullptr);
  g_signal_connect(state.context, "initialize-web-extensions", G_CALLBACK(on_web_process_launching), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation_accepted()) {
    webkit_web_context_set_automation_allowed(state.context, TRUE);
    g_signal_connect(state.context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
}

}  // namespace brunq::host::gtk

#include "host/gtk/window.h"

#include <gdk/gdkx.h>
#include <gtk-layer-shell.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/build_config.h"
#include "base/coro.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/web_state.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

// Runs in the host's own script world once the document is parsed: reports, after the frame that first
// shows content in #root has been painted, what the page rendered, and when (milliseconds from the document's
// time origin, given in milliseconds of the epoch by the wall clock): the document's response, the last script's response, the
// end of DOMContentLoaded (the module scripts have run), content in #root, the paint. The pages cannot see or
// call it.
constexpr const char* kPaintProbe = R"js(
(() => {
  let filled = -1;
  const send = () => {
    const root = document.getElementById('root');
    const nav = performance.getEntriesByType('navigation')[0];
    const scripts = performance.getEntriesByType('resource').filter((e) => /\.js($|\?)/.test(e.name));
    window.webkit.messageHandlers.brunqHost.postMessage(JSON.stringify({
      kind: 'painted',
      ms: Math.round(performance.now()),
      root: root ? root.childElementCount : -1,
      text: document.body ? document.body.innerText.length : 0,
      title: document.title,
      origin: Date.now() - performance.now(),
      document_ms: nav ? Math.round(nav.responseEnd) : -1,
      scripts: scripts.length,
      scripts_ms: scripts.length ? Math.round(Math.max(...scripts.map((e) => e.responseEnd))) : -1,
      loaded_ms: nav ? Math.round(nav.domContentLoadedEventEnd) : -1,
      filled_ms: Math.round(filled),
    }));
  };
  const ready = () => {
    const root = document.getElementById('root');
    return !root || root.childElementCount > 0;
  };
  const after_paint = () => {
    filled = performance.now();
    requestAnimationFrame(() => requestAnimationFrame(send));
  };
  if (ready()) { after_paint(); return; }
  const observer = new MutationObserver(() => {
    if (ready()) { observer.disconnect(); after_paint(); }
  });
  observer.observe(document, { childList: true, subtree: true });
})();
)js";

// Start-up frees much of what it allocated (the decompressed pages, the first answers), and glibc keeps freed
// pages in its arenas; the packed pages it served stay mapped. A few seconds after a page's first paint, when
// its first requests are answered, both go back to the system: an idle program holds only what it uses.
// The timer keeps its own copy of the table (a view of packed data that lives as long as the program), so it
// may outlast the host that started it. Main thread only.
void release_start_up_memory_soon(const AssetTable& assets) {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer data) -> gboolean {
        pending = false;
        malloc_trim(0);
        static_cast<const AssetTable*>(data)->release_pages();
        return G_SOURCE_REMOVE;
      },
      new AssetTable(assets), [](gpointer data) { delete static_cast<AssetTable*>(data); });
}

HostError window_error(std::string text) { return HostError{std::move(text)}; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_close_requested();
  return TRUE;  // the window stays until the close request has been handled
}
void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkHostWindow*>(self)->on_destroyed(); }
gboolean on_configure_event(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_configure(e->x, e->y, e->width, e->height);
  return FALSE;
}
gboolean on_state_event(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_state(e->new_window_state);
  return FALSE;
}
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_focus(true);
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_focus(false);
  return FALSE;
}
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_mapped(true);
  return FALSE;
}
gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_mapped(false);
  return FALSE;
}
void on_scale(GObject*, GParamSpec*, gpointer self) { static_cast<GtkHostWindow*>(self)->on_scale_changed(); }

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHostWindow*>(self)->on_load_started();
}
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkHostWindow*>(self)->on_decide_policy(decision, type);
}
// The microphone for dictation: granted only to the main window's own page, and only for audio.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* w = static_cast<GtkHostWindow*>(self);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  const bool own_page = uri && std::string_view(uri).starts_with(kOriginUrl);
  if (w->label() == "main" && own_page && webkit_user_media_permission_is_for_audio_device(media) &&
      !webkit_user_media_permission_is_for_video_device(media))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  base::log::warn(log_targets::host, "host: the web process of {} ended ({}); reloading", w->label(),
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
}
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_script_message(value, reply);
  return TRUE;
}
void on_host_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  static_cast<GtkHostWindow*>(self)->on_page_report(text ? text : "");
  g_free(text);
}

// Windows are placed only on X11: without it (Wayland without XWayland) the monitor queries answer none, so
// placement leaves windows where the compositor puts them.
bool can_place(GdkDisplay* display) {
  if (display && GDK_IS_X11_DISPLAY(display)) return true;
  static std::once_flag logged;
  std::call_once(logged, [] {
    base::log::info(log_targets::host, "host: no X11 display; windows are not placed and not kept above");
  });
  return false;
}

Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {geo.x * scale, geo.y * scale};
  out.size = {geo.width * scale, geo.height * scale};
  out.work_position = {work.x * scale, work.y * scale};
  out.work_size = {work.width * scale, work.height * scale};
  out.scale_factor = scale;
  return out;
}

// Size limits from the options, and whether the window asks for its place. A fixed window is held at exactly
// its size by equal minimum and maximum hints: GTK's own non-resizable mode would size it from the window's
// natural height instead (200 pixels for a bare view). A window the program places says so as a user-specified
// position, which the toolkit keeps in every later rewrite of the hints: a window manager reading them late (a
// busy one reads them after the window is mapped) still honours the place instead of one of its own choosing.
void set_size_hints(GtkWindow* window, const WindowOptions& o, bool placed) {
  GdkGeometry geometry{};
  unsigned hints = placed ? GDK_HINT_USER_POS : 0;
  if (!o.resizable) {
    geometry.min_width = geometry.max_width = static_cast<int>(std::lround(o.width));
    geometry.min_height = geometry.max_height = static_cast<int>(std::lround(o.height));
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if ((o.min_width || o.min_height) && GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    // Only on X11: GTK's Wayland back end holds a window at its minimum even where a tiling compositor gives it a
    // narrower tile, and the page is then clipped to the tile instead of taking its narrow layout.
    geometry.min_width = static_cast<int>(std::lround(o.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(o.min_height.value_or(0)));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// A new toplevel as the options describe it (title, size, decorations, focus, transparency, place), not shown.
GtkWindow* new_toplevel(const WindowOptions& o) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(o.width)), static_cast<int>(std::lround(o.height)));
  set_size_hints(window, o, o.x && o.y);
  gtk_window_set_resizable(window, TRUE);  // a fixed size comes from the hints
  gtk_window_set_decorated(window, o.decorations);
  gtk_window_set_keep_above(window, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, o.skip_taskbar);
  gtk_window_set_accept_focus(window, o.focusable);
  gtk_window_set_focus_on_map(window, o.focusable && o.focused);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  if (o.x && o.y) {
    gtk_window_move(window, static_cast<int>(std::lround(*o.x)), static_cast<int>(std::lround(*o.y)));
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  return window;
}

// A window floating above the others (the panel, the prompt card): on a compositor offering layer-shell it is a
// layer surface.
bool floats_above(const WindowOptions& o) { return !o.decorations && o.always_on_top; }

// Makes `window` a layer surface above the normal windows, taking the keyboard only when it may be focused and
// then only when the user clicks it. Its size is the options' (a layer surface takes its window's requested size).
void make_layer_surface(GtkWindow* window, const WindowOptions& o) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, ("brunq-" + o.label).c_str());
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
  gtk_layer_set_exclusive_zone(window, 0);
  gtk_layer_set_keyboard_mode(window, o.focusable ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                  : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // The size comes from the size request alone: the fixed size hints of a toplevel would hold it at the first.
  gtk_window_set_geometry_hints(window, nullptr, nullptr, static_cast<GdkWindowHints>(0));
  gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(std::lround(o.width)),
                              static_cast<int>(std::lround(o.height)));
}

// The view's content manager: the pages' calls (with reply) and, in the host's own script world, the paint
// probe (and a see-through window's shape probe) and its messages, all handed to `self`.
WebKitUserContentManager* new_content_manager(gpointer self, bool transparent) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brunq", G_CALLBACK(on_message), self);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHostHandler, kHostWorld);
  g_signal_connect(content, "script-message-received::brunqHost", G_CALLBACK(on_host_message), self);
  WebKitUserScript* probe =
      webkit_user_script_new_for_world(kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kHostWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  if (transparent) {
    WebKitUserScript* shape =
        webkit_user_script_new_for_world(shape_probe_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kHostWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shape);
    webkit_user_script_unref(shape);
  }
  return content;
}

// A view's settings (the caller owns the reference). Where GL is drawn by the CPU, an opaque view paints the
// changed regions without compositing and GTK draws them: its web process then loads no GL driver, and the first
// paint skips compiling its shaders. A see-through view keeps WebKit's compositing: without it WebKit paints
// a changed region of a see-through page over what the region held before, so after a resize or a change of
// view a second copy of a shadow or of a bar stays in the window.
WebKitSettings* new_view_settings(bool software_gl, bool transparent) {
  WebKitSettings* settings = webkit_settings_new();
  if (software_gl && !transparent)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings,
                                              developer_extras_on(base::build::kEnvironmentId, base::build::kTestBuild));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page-side microphone capture (dictation); which page may use it is decided per request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (const char* console = std::getenv("BRUNQ_WEBVIEW_CONSOLE"); console && *console == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

// The window's and its view's signals, all handled by `self`.
void connect_signals(GtkWindow* window, WebKitWebView* view, gpointer self) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state_event), self);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), self);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap_event), self);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), self);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), self);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), self);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), self);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), self);
}

}  // namespace

std::optional<Monitor> to_monitor(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  return monitor_of(monitor);
}

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
  return out;
}

GtkHostWindow::GtkHostWindow(GtkHost& host, const WindowOptions& options)
    : host_(host), options_(options), label_(options.label) {}

GtkHostWindow::~GtkHostWindow() {
  stop_following_compositor();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

HostResult<void> GtkHostWindow::create() {
  WebState& web = host_.web();
  window_ = new_toplevel(options_);
  layer_ = floats_above(options_) && gtk_layer_is_supported();
  if (layer_) {
    const int s = scale();
    make_layer_surface(window_, options_);
    layer_size_ = Size{static_cast<int>(std::lround(options_.width)) * s, static_cast<int>(std::lround(options_.height)) * s};
    if (options_.x && options_.y)
      anchor_layer(Position{static_cast<int>(std::lround(*options_.x)) * s, static_cast<int>(std::lround(*options_.y)) * s});
  }
  if (options_.x && options_.y) placed_by_program_ = true;
  if (options_.x && options_.y && !options_.decorations && !layer_) {
    const int s = scale();
    placing_ = Position{static_cast<int>(std::lround(*options_.x)) * s, static_cast<int>(std::lround(*options_.y)) * s};
  }
  content_ = new_content_manager(this, options_.transparent);
  WebKitSettings* settings = new_view_settings(web.software_gl, options_.transparent);

  // Only the main window's view can be driven by a WebDriver session, and only in test builds that ask for it.
  const bool automated = label_ == "main" && automation_accepted();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.context, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (automated) set_automation_view(web, view_);
  if (options_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connect_signals(window_, view_, this);

  std::string uri = std::string(kOriginUrl) + options_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));
  follow_compositor();
  stall_first_picture_ = base::test_setting("BRUNQ_TEST_SHAPE_PICTURES") == "stall-first";
  if (options_.visible) gtk_widget_show(GTK_WIDGET(window_));
  last_scale_ = scale();
  return {};
}

HostResult<void> GtkHostWindow::check() const {
  if (!host_.on_main_thread()) return std::unexpected(window_error("window requests run on the main thread"));
  if (!window_) return std::unexpected(window_error("window " + label_ + " is closed"));
  return {};
}

int GtkHostWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1; }

std::string GtkHostWindow::url() const {
  if (!view_) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

HostResult<void> GtkHostWindow::show() {
  BRUNQ_TRY_VOID(check());
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

HostResult<void> GtkHostWindow::hide() {
  BRUNQ_TRY_VOID(check());
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

HostResult<void> GtkHostWindow::set_focus() {
  BRUNQ_TRY_VOID(check());
  gtk_window_present(window_);
  return {};
}

HostResult<void> GtkHostWindow::minimize() {
  BRUNQ_TRY_VOID(check());
  gtk_window_iconify(window_);
  return {};
}

HostResult<void> GtkHostWindow::unminimize() {
  BRUNQ_TRY_VOID(check());
  gtk_window_deiconify(window_);
  return {};
}

HostResult<void> GtkHostWindow::close() {
  BRUNQ_TRY_VOID(check());
  gtk_widget_destroy(GTK_WIDGET(window_));  // "destroy" clears window_ and tells the host
  return {};
}

HostResult<bool> GtkHostWindow::is_visible() const {
  BRUNQ_TRY_VOID(check());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

HostResult<bool> GtkHostWindow::is_minimized() const {
  BRUNQ_TRY_VOID(check());
  return minimized_;
}

// The window's outer rectangle in logical pixels: the frame extents while it is shown, otherwise the position
// and size GTK keeps for it.
GdkRectangle GtkHostWindow::outer_frame() const {
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
  }
  gtk_window_get_position(window_, &frame.x, &frame.y);
  gtk_window_get_size(window_, &frame.width, &frame.height);
  return frame;
}

std::pair<Position, Size> GtkHostWindow::outer_geometry() const {
  if (layer_) return {layer_position_, layer_size_};
  if (requested_) return {requested_->position, requested_->size};
  int s = scale();
  GdkRectangle frame = outer_frame();
  return {Position{frame.x * s, frame.y * s}, Size{frame.width * s, frame.height * s}};
}

HostResult<Position> GtkHostWindow::outer_position() const {
  BRUNQ_TRY_VOID(check());
  return outer_geometry().first;
}

HostResult<Size> GtkHostWindow::outer_size() const {
  BRUNQ_TRY_VOID(check());
  return outer_geometry().second;
}

void GtkHostWindow::requesting(std::optional<Position> position, std::optional<Size> size) {
  // A decorated window's frame is sized by the window manager around the requested content: only the reports
  // tell its outer geometry.
  if (gtk_window_get_decorated(window_)) return;
  if (!requested_) {
    auto [p, s] = outer_geometry();
    requested_ = Requested{p, s, {p}, {s}};
  }
  if (position) {
    requested_->position = *position;
    requested_->passing_positions.push_back(*position);
  }
  if (size) {
    requested_->size = *size;
    requested_->passing_sizes.push_back(*size);
  }
}

HostResult<Size> GtkHostWindow::inner_size() const {
  BRUNQ_TRY_VOID(check());
  if (layer_) return layer_size_;
  int s = scale();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return Size{w * s, h * s};
}

HostResult<double> GtkHostWindow::scale_factor() const {
  BRUNQ_TRY_VOID(check());
  return static_cast<double>(scale());
}

HostResult<std::optional<Monitor>> GtkHostWindow::current_monitor() const {
  BRUNQ_TRY_VOID(check());
  if (layer_) return to_monitor(layer_monitor());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!can_place(display)) return std::optional<Monitor>();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* m = nullptr;
  if (gdk) {
    m = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    m = gdk_display_get_monitor_at_point(display, x, y);
  }
  return to_monitor(m);
}

HostResult<std::optional<Monitor>> GtkHostWindow::primary_monitor() const {
  BRUNQ_TRY_VOID(check());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!layer_ && !can_place(display)) return std::optional<Monitor>();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return to_monitor(m);
}

HostResult<std::vector<Monitor>> GtkHostWindow::available_monitors() const {
  BRUNQ_TRY_VOID(check());
  return list_monitors();
}

HostResult<void> GtkHostWindow::set_position(Position physical) {
  BRUNQ_TRY_VOID(check());
  int s = scale();
  const Position place{physical.x / s * s, physical.y / s * s};
  user_moving_ = false;  // from here the window is where the program puts it
  if (layer_) {
    anchor_layer(place);
    return {};
  }
  if (!placed_by_program_) {
    placed_by_program_ = true;
    set_size_hints(window_, options_, true);
  }
  // A place asked for before the window is shown, or while its first place is still on its way, is the one it
  // is shown at. A decorated window's frame is placed by the window manager around it: its reports are not
  // compared with the place asked for.
  if ((placing_ || !viewable_) && !gtk_window_get_decorated(window_)) {
    placing_ = place;
    placing_asks_ = 0;
  }
  requesting(place, std::nullopt);
  gtk_window_move(window_, physical.x / s, physical.y / s);
  return {};
}

HostResult<void> GtkHostWindow::set_size(Size physical) {
  BRUNQ_TRY_VOID(check());
  int s = scale();
  if (physical.width <= 0 || physical.height <= 0) return std::unexpected(window_error("invalid window size"));
  const int width = std::max(1, physical.width / s);
  const int height = std::max(1, physical.height / s);
  if (layer_) {
    // The edges it is anchored to stay where they are.
    const Size size{width * s, height * s};
    if (layer_right_) layer_position_.x += layer_size_.width - size.width;
    if (layer_bottom_) layer_position_.y += layer_size_.height - size.height;
    layer_size_ = size;
    gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
    gtk_window_resize(window_, width, height);
    return {};
  }
  if (!options_.resizable) {
    // A fixed window is held at its size by its hints, so they move with it: the window takes exactly the new
    // size, and the user still cannot drag it to another.
    options_.width = width;
    options_.height = height;
    set_size_hints(window_, options_, placed_by_program_);
  }
  requesting(std::nullopt, Size{width * s, height * s});
  gtk_window_resize(window_, width, height);
  return {};
}

HostResult<void> GtkHostWindow::set_always_on_top(bool on) {
  BRUNQ_TRY_VOID(check());
  if (layer_) {
    gtk_layer_set_layer(window_, on ? GTK_LAYER_SHELL_LAYER_TOP : GTK_LAYER_SHELL_LAYER_BOTTOM);
    return {};
  }
  gtk_window_set_keep_above(window_, on);
  return {};
}

HostResult<void> GtkHostWindow::set_focusable(bool on) {
  BRUNQ_TRY_VOID(check());
  if (layer_) {
    // A layer surface may be given the keyboard when it needs it (a text to type), never take it otherwise.
    gtk_layer_set_keyboard_mode(window_, on ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                            : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    return {};
  }
  gtk_window_set_accept_focus(window_, on);
  gtk_window_set_focus_on_map(window_, on);
  return {};
}

HostResult<void> GtkHostWindow::set_decorations(bool on) {
  BRUNQ_TRY_VOID(check());
  gtk_window_set_decorated(window_, on);
  return {};
}

HostResult<void> GtkHostWindow::set_ignore_cursor_events(bool on) {
  BRUNQ_TRY_VOID(check());
  if (on) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  }
  return {};
}

HostResult<void> GtkHostWindow::set_capture_protection(bool on) {
  BRUNQ_TRY_VOID(check());
  // X11 and Wayland have no way for a window to keep itself out of screen captures; an unprotected window is
  // what every window here already is. The caller says so where a user's setting asked for it.
  if (!on) return {};
  return std::unexpected(HostError{std::string(kCaptureProtectionUnsupported), HostErrorKind::not_supported});
}

HostResult<void> GtkHostWindow::navigate(std::string_view page) {
  BRUNQ_TRY_VOID(check());
  std::string p(page);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  std::string uri = std::string(kOriginUrl) + p;
  webkit_web_view_load_uri(view_, uri.c_str());
  return {};
}

void GtkHostWindow::fire(const WindowEvent& event) {
  const auto& handlers = host_.handlers();
  if (!handlers.window_event) return;
  try {
    handlers.window_event(*this, event);
  } catch (const std::exception& e) {
    base::log::error(log_targets::host, "host: window event handler failed: {}", e.what());
  }
}

void GtkHostWindow::on_close_requested() {
  WindowEvent event{WindowEventKind::close_requested, {}, {}};
  fire(event);
  if (!event.prevent_close && window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkHostWindow::on_destroyed() {
  if (!window_) return;
  stop_following_compositor();
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  window_ = nullptr;
  view_ = nullptr;
  if (auto* b = host_.bridge()) b->forget_window(label_);
  fire(WindowEvent{WindowEventKind::destroyed, {}, {}});
  host_.window_gone(label_);  // may release this object: nothing after it
}

void GtkHostWindow::on_configure(int event_x, int event_y, int event_width, int event_height) {
  if (!window_) return;
  int s = scale();
  if (requested_) {
    // The report of the geometry requested ends the request; a place or size it was not passing through is a
    // move by someone else.
    const Position at{event_x * s, event_y * s};
    const Size size{event_width * s, event_height * s};
    const bool arrived = at == requested_->position && size == requested_->size;
    const auto& places = requested_->passing_positions;
    const auto& sizes = requested_->passing_sizes;
    const bool passing = std::find(places.begin(), places.end(), at) != places.end() &&
                         std::find(sizes.begin(), sizes.end(), size) != sizes.end();
    if (arrived || !passing) requested_.reset();
  }
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  Position p{x * s, y * s};
  Size size{w * s, h * s};
  report_position(p);
  if (size != last_size_) {
    last_size_ = size;
    // The shape follows a new size at once: the boxes' rounded ends and the whole window's edges move with it.
    if (shaped_) {
      reshape();
      ask_picture();
    }
    fire(WindowEvent{WindowEventKind::resized, {}, size});
  }
}

// A window being placed reports no move: a place other than the program's is the window manager's own.
void GtkHostWindow::report_position(Position p) {
  if (layer_) return;  // the compositor reports no place of a layer surface: it is where the program anchored it
  if (placing_ && keep_placing(p)) return;
  placing_.reset();
  if (p == last_position_) return;
  last_position_ = p;
  WindowEvent moved{WindowEventKind::moved, p, {}};
  moved.by_user = user_moving_;
  fire(moved);
}

bool GtkHostWindow::keep_placing(Position reported) {
  if (!viewable_) return true;                // the window manager has not shown it yet
  if (reported == *placing_) return false;    // the program's place holds
  if (placing_asks_ >= kPlacingAsks) {
    // A window manager that keeps its own place has it: that place is not the user's move either.
    base::log::info(log_targets::host, "host: the window manager keeps {} at {},{} instead of {},{}", label_,
                    reported.x, reported.y, placing_->x, placing_->y);
    last_position_ = reported;
    return false;
  }
  ++placing_asks_;
  base::log::debug(log_targets::host, "host: the window manager put {} at {},{}; asking for {},{} again", label_,
                   reported.x, reported.y, placing_->x, placing_->y);
  const int s = scale();
  requesting(*placing_, std::nullopt);
  gtk_window_move(window_, placing_->x / s, placing_->y / s);
  return true;
}

// Shown by the window manager: its own placement, if any, came before; the window is where it now reads.
void GtkHostWindow::on_mapped(bool mapped) {
  viewable_ = mapped;
  if (!mapped || !placing_ || !window_) return;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  const int s = scale();
  report_position(Position{x * s, y * s});
}

GdkMonitor* GtkHostWindow::layer_monitor() const {
  if (GdkMonitor* chosen = gtk_layer_get_monitor(window_)) return chosen;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Anchored to the two edges of the corner whose quarter holds the window's centre, with the distances to those
// edges as margins; the compositor counts them from the part of the output that bars leave free.
void GtkHostWindow::anchor_layer(Position place) {
  layer_position_ = place;
  GdkMonitor* monitor = layer_monitor();
  if (!monitor) return;
  const int s = scale();
  GdkRectangle output{};
  gdk_monitor_get_geometry(monitor, &output);
  const int x = place.x / s, y = place.y / s;
  const int w = layer_size_.width / s, h = layer_size_.height / s;
  layer_right_ = x + w / 2 >= output.x + output.width / 2;
  layer_bottom_ = y + h / 2 >= output.y + output.height / 2;
  gtk_layer_set_monitor(window_, monitor);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_LEFT, !layer_right_);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_RIGHT, layer_right_);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_TOP, !layer_bottom_);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, layer_bottom_);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_LEFT, layer_right_ ? 0 : x - output.x);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_RIGHT, layer_right_ ? output.x + output.width - x - w : 0);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_TOP, layer_bottom_ ? 0 : y - output.y);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, layer_bottom_ ? output.y + output.height - y - h : 0);
}

void GtkHostWindow::on_drag_started() {
  placing_.reset();
  user_moving_ = true;
}

void GtkHostWindow::on_state(GdkWindowState state) { minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0; }

void GtkHostWindow::on_focus(bool in) {
  fire(WindowEvent{in ? WindowEventKind::focused : WindowEventKind::blurred, {}, {}});
}

void GtkHostWindow::on_scale_changed() {
  int s = scale();
  if (s == last_scale_) return;
  last_scale_ = s;
  fire(WindowEvent{WindowEventKind::scale_changed, {}, {}});
}

void GtkHostWindow::on_load_started() {
  painted_ = false;
  document_url_ = url();
  // The new document starts with no listeners.
  if (auto* b = host_.bridge()) b->forget_window(label_);
  base::log::debug(log_targets::host, "host: {} shows {}", label_, url());
}

void GtkHostWindow::on_page_report(const std::string& json_text) {
  const auto report = nlohmann::json::parse(json_text, nullptr, false);
  if (report.is_object() && report.value("kind", "") == "shape") {
    on_shape_report(report);
    return;
  }
  if (painted_) return;
  painted_ = true;
  base::log::debug(log_targets::host, "host: {} painted {}", label_, json_text);
  release_start_up_memory_soon(host_.web().assets);
}

bool GtkHostWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;  // responses: the engine's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NavigationDecision d = host_.decide_navigation(*this, uri ? uri : "");
  // New windows are never opened inside the application; the guard has already handed outside links on.
  if (d == NavigationDecision::deny || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return true;
}

namespace {

// Answers a script message exactly once: with the bridge's reply, or with an error when the reply function is
// dropped unanswered. The reply value is made in the context of the message's own value: with values of a second
// context of our own, the engine aborted now and then in its allocator under many calls.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
    g_object_ref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool done = false;
  ~PendingReply() {
    if (!done) webkit_script_message_reply_return_error_message(reply, "the host dropped the call");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const std::string& json_text) {
    if (done) return;
    done = true;
    JSCValue* v = jsc_value_new_string(context, json_text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

void GtkHostWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Bridge* bridge = host_.bridge();
  if (!bridge || !view_) {
    webkit_script_message_reply_return_error_message(reply, "the host is not ready");
    return;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  if (!text) {
    webkit_script_message_reply_return_error_message(reply, "a message must be JSON text");
    return;
  }
  std::string message(text);
  g_free(text);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Script messages carry no frame (a frame's message looks like its page's); the policy's default-src 'self'
  // keeps other origins' frames out, and the bridge checks the origin of the committed document.
  bridge->handle_message(label_, document_url_, true, message,
                         [pending](std::string reply_json) { pending->answer(reply_json); });
}

}  // namespace brunq::host::gtk

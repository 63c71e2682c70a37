/*
 * Runs the program's windows, web pages, tray and plugins on GTK's main loop. build opens the
 * display, then sets up the web context, the bridge, the plugins and the main window in that
 * order, because each step uses the ones before it; run then blocks in the loop until exit ends
 * it. Work from elsewhere reaches the loop through post. The window map is guarded by
 * windows_mutex_ and the bridge is reached through one published pointer, while calls that build
 * or change windows and tray insist on the main thread. Shortcuts, opener, notifications,
 * autostart and deep links are passed on to plugins.
 */
#include "host/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <csignal>
#include <mutex>
#include <cstdlib>

#include "base/desktop_session.h"
#include "base/log.h"
#include "base/paths.h"
#include "host/gtk/app_icon.h"
#include "host/gtk/downloads.h"
#include "host/gtk/plugins.h"
#include "host/gtk/tray_icon.h"
#include "host/gtk/wayland.h"
#include "host/gtk/web_state.h"
#include "host/gtk/window.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

HostError err(std::string text) { return HostError{std::move(text)}; }

using Task = std::function<void()>;

// Runs one posted task. Exceptions stop here because they must not unwind through GLib's C frames;
// G_SOURCE_REMOVE makes the task run once.
gboolean run_task(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (const std::exception& e) {
    base::log::error(log_targets::host, "host: a task on the main loop failed: {}", e.what());
  } catch (...) {
    base::log::error(log_targets::host, "host: a task on the main loop failed");
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, whether or not the task ever ran, so whatever the task
// captured is released either way.
void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

// Absent until the first set_tray_menu; tray_ being null means that no icon has been made yet.
struct GtkHost::Tray {
  std::unique_ptr<TrayIcon> icon;
};

// The constructing thread becomes the main thread that every later on_main_thread check compares
// with.
GtkHost::GtkHost() : main_thread_(std::this_thread::get_id()) {}

GtkHost::~GtkHost() {
  // The app's handlers may already be gone: nothing calls them from here on.
  handlers_ = Handlers{};
  // Cleared before the windows go, so an emit during their teardown finds no bridge and does
  // nothing.
  bridge_.store(nullptr);
  std::map<std::string, std::shared_ptr<GtkHostWindow>, std::less<>> windows;
  {
    // The map is emptied under the lock but the windows are destroyed outside it: teardown code
    // that calls find or window_gone can then take the mutex, and finds no entry.
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  windows.clear();
  tray_.reset();
}

// May be called ahead of build, which calls it again and gets success at once. The choice of back
// end has to come before gtk_init_check, since GTK opens its display there.
HostResult<void> GtkHost::open_display() {
  if (display_open_) return {};
  if (!on_main_thread()) return std::unexpected(err("the display is opened on the host's main thread"));
  // Where the Wayland compositor offers layer-shell, the windows are native Wayland ones: the panel and the prompt
  // card become layer surfaces anchored to their corner above the others (gtk-layer-shell works only on the
  // toolkit's default display, so every window shares that back end). Elsewhere GTK's Wayland back end can
  // neither place windows nor keep them above: with an X display at hand (XWayland) the X11 back end is taken
  // first, where a window manager may honour both.
  const bool wayland = base::desktop_session().wayland();
  // The compositor is asked about layer-shell only in a Wayland session.
  const bool layers = wayland && compositor_offers_layer_shell();
  const char* x_display = std::getenv("DISPLAY");
  // For example, a Wayland session without layer-shell and with DISPLAY set to ":0" gets "x11,*":
  // X11 is tried first and the other back ends after it. Without DISPLAY, GTK keeps its own order.
  if (layers)
    gdk_set_allowed_backends("wayland,x11");
  else if (x_display && *x_display)
    gdk_set_allowed_backends("x11,*");
  // The checking variant reports failure to the caller, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(err("cannot open the display"));
  display_open_ = true;
  if (wayland) {
    GdkDisplay* display = gdk_display_get_default();
    // Judged by the display that was really opened: "wayland,x11" may still have fallen back to
    // X11, and then the windows are not native even though layer-shell is offered.
    const bool native = display && !GDK_IS_X11_DISPLAY(display);
    // XWayland's windows are placed by the compositor's own rules too: only layer surfaces go where asked.
    windows_placeable_ = native && layers;
    if (native && layers)
      base::log::info(log_targets::host, "host: Wayland session: native Wayland windows; the panel and the prompt "
                                         "card are layer surfaces in their corner");
    else if (native)
      base::log::info(log_targets::host, "host: Wayland session without layer-shell or XWayland: windows are not "
                                         "placed and not kept above");
    else
      base::log::info(log_targets::host, "host: Wayland session without layer-shell: windows on XWayland, placed "
                                         "and kept above only where the compositor honours it");
  }
  base::log::debug(base::log::kStartupTarget, "startup: toolkit ready");
  return {};
}

// Works once, on the main thread. built_ is set only at the very end, so after a failure at any
// step run returns 1 without entering the loop.
HostResult<void> GtkHost::build(HostContext context, std::vector<std::string> args) {
  if (built_) return std::unexpected(err("the host is already built"));
  if (!on_main_thread()) return std::unexpected(err("the host is built on its main thread"));
  if (!context.config) return std::unexpected(err("no host configuration"));
  context_ = std::move(context);
  args_ = std::move(args);

  if (auto opened = open_display(); !opened) return opened;
  static std::once_flag names;  // GLib keeps them per process
  // Done before the first window is created, so windows and desktop services see the program's own
  // names from the start.
  std::call_once(names, [this] {
    g_set_prgname(context_.config->identifier.c_str());
    g_set_application_name(context_.config->product_name.c_str());
  });
  // A polite stop on SIGINT and SIGTERM: the loop ends, the process exits with status 0.
  for (int sig : {SIGINT, SIGTERM}) {
    // GLib runs this callback from the main loop and not inside the signal handler, so it may
    // allocate and post. G_SOURCE_CONTINUE keeps it installed for a further signal.
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkHost*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // The windows' icon: the application's icon from the icon theme, else the one carried in the executable, put in
  // an icon theme folder of the program's own (which the tray item names too, so any tray host can draw it).
  const std::string& icon = context_.config->identifier;
  // On failure icon_theme_path_ stays empty, which set_tray_menu later reads as having no icon
  // name to offer.
  if (auto themes = install_app_icon(base::app_data_dir() / "icons", icon)) {
    icon_theme_path_ = themes->string();
    // Appended, so folders already on the search path are looked at first and the carried icon is
    // the fallback.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_theme_path_.c_str());
  }
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str())) {
    gtk_window_set_default_icon_name(icon.c_str());
  } else {
    base::log::warn(log_targets::host, "host: no window icon: {} is not in the icon theme", icon);
  }

  base::log::debug(base::log::kStartupTarget, "startup: window icon looked up");
  // create_window refuses to work while web_ is null, so this has to precede the main window.
  web_ = std::make_unique<WebState>();
  init_web_state(*web_, context_.assets, (base::app_data_dir() / "webview").string());
  base::log::debug(base::log::kStartupTarget, "startup: web context ready");
  // The folder is worked out anew for each download, so a change of download_folder_ counts from
  // the next one on.
  watch_downloads(web_->context, [this] { return download_folder_ ? *download_folder_ : default_download_folder(); });

  bridge_owner_ = std::make_unique<Bridge>(*this, *this, context_.permissions, invoke_);
  // emit, emit_to, is_listening and once_listening look only at this pointer; before this store
  // they find no bridge.
  bridge_.store(bridge_owner_.get());
  base::log::debug(base::log::kStartupTarget, "startup: bridge ready");

  PluginContext plugin_context{*this, *context_.config, handlers_, args_};
  // Plugins are ready before the main window exists, because its navigation may ask the guard
  // plugin and setup may use any of them.
  if (auto r = plugins_.initialize_all(plugin_context); !r) return r;
  base::log::debug(base::log::kStartupTarget, "startup: plugins ready");

  // built_ is still false here; create_window tests web_ instead, which also lets setup open
  // further windows.
  auto main = create_window(context_.config->main_window);
  if (!main) return std::unexpected(err("main window: " + main.error().message));

  if (handlers_.setup) {
    // The app's own code runs here with the main window in place; an exception becomes a build
    // error and does not leave build.
    try {
      handlers_.setup();
    } catch (const std::exception& e) {
      return std::unexpected(err(std::string("setup: ") + e.what()));
    } catch (...) {
      return std::unexpected(err("setup failed"));
    }
  }
  base::log::debug(base::log::kStartupTarget, "startup: setup done");
  built_ = true;
  return {};
}

// Blocks until exit quits the loop, then answers the code given there; 1 if the host was never
// built.
int GtkHost::run() {
  if (!built_) return 1;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

// Can be called from any thread, since GLib's sources may be added from anywhere. The task is
// queued even when the caller is on the main thread, so it never runs inside the call. Default
// priority, not idle priority, puts it level with input events and ahead of redrawing.
void GtkHost::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(fn)), free_task);
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Answers a shared pointer, so the window object outlives the lock even if window_gone drops it
// from the map right after. Null for an unknown label.
std::shared_ptr<GtkHostWindow> GtkHost::find(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkHost::window(std::string_view label) { return find(label); }

// In the map's sorted order, not in order of creation.
std::vector<std::string> GtkHost::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

HostResult<std::shared_ptr<Window>> GtkHost::create_window(const WindowOptions& options) {
  if (!on_main_thread()) return std::unexpected(err("windows are created on the main thread"));
  if (!web_) return std::unexpected(err("the host is not built"));
  if (options.label.empty()) return std::unexpected(err("a window needs a label"));
  // The window is entered in the map before create runs, so that lookups by label already work
  // while it is being made, and create runs without the lock so that those lookups do not block.
  auto w = std::make_shared<GtkHostWindow>(*this, options);
  {
    std::lock_guard lock(windows_mutex_);
    // Checked under the same lock as the insertion, so two windows cannot both claim the label.
    if (windows_.contains(options.label)) return std::unexpected(err("a window labelled " + options.label + " exists"));
    windows_.emplace(options.label, w);
  }
  if (auto r = w->create(); !r) {
    std::lock_guard lock(windows_mutex_);
    // Takes the reservation back, so the label can be tried again after a failed creation.
    windows_.erase(options.label);
    return std::unexpected(r.error());
  }
  base::log::debug(log_targets::host, "host: window {} created", options.label);
  return std::shared_ptr<Window>(w);
}

// Forgets a window that has closed. A second report for the same label finds nothing and returns.
void GtkHost::window_gone(const std::string& label) {
  std::shared_ptr<GtkHostWindow> keep;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    keep = std::move(it->second);
    windows_.erase(it);
  }
  // Released from the loop, not inside the window's own signal.
  post([keep = std::move(keep)] {});
}

// Without a guard plugin every navigation is allowed.
NavigationDecision GtkHost::decide_navigation(Window& window, std::string_view url) {
  auto* guard = plugins_.find<NavigationGuardPlugin>();
  if (!guard) return NavigationDecision::allow;
  try {
    return guard->decide(window, url);
  } catch (const std::exception& e) {
    base::log::error(log_targets::host, "host: navigation guard failed: {}", e.what());
    // A guard that fails has not approved the page, so the answer is deny.
    return NavigationDecision::deny;
  }
}

void GtkHost::emit(std::string_view event, const ordered_json& payload) {
  if (auto* b = bridge_.load()) b->emit(event, payload);
}

void GtkHost::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
  if (auto* b = bridge_.load()) b->emit_to(label, event, payload);
}

bool GtkHost::is_listening(std::string_view label, std::string_view event) const {
  auto* b = bridge_.load();
  return b && b->is_listening(label, event);
}

void GtkHost::once_listening(std::string_view label, std::string_view event, std::function<void()> fn) {
  if (auto* b = bridge_.load()) {
    b->once_listening(label, event, std::move(fn));
  } else {
    base::log::warn(log_targets::host, "host: once_listening before the host is built is ignored");
  }
}

// The icon itself (status-notifier item or status icon) lives in tray_icon.cpp.
bool GtkHost::tray_host_present() const {
  return TrayIcon::host_present(tray_ ? tray_->icon->kind() : TrayIcon::choose_kind());
}

// The first call makes the icon and fixes its id; later calls only replace the menu. After a first
// call with "main", a call with "other" is refused with "no tray icon other".
HostResult<void> GtkHost::set_tray_menu(std::string_view tray_id, const Menu& menu) {
  if (!on_main_thread()) return std::unexpected(err("the tray is changed on the main thread"));
  // web_ exists while setup runs, before built_ is set, so setup can already put up the tray.
  if (!built_ && !web_) return std::unexpected(err("the host is not built"));
  if (!tray_) {
    tray_ = std::make_unique<Tray>();
    // indicator_id joins both names: identifier "org.example" and tray id "main" give
    // "org.example.main". The event callbacks look at handlers_ when they fire, not now, so once
    // the destructor has emptied it they do nothing.
    tray_->icon = std::make_unique<TrayIcon>(TrayIcon::Options{
        .id = std::string(tray_id),
        .indicator_id = context_.config->identifier + "." + std::string(tray_id),
        .title = context_.config->product_name,
        .kind = std::nullopt,
        .icon_name = icon_theme_path_.empty() ? std::string() : context_.config->identifier,
        .icon_theme_path = icon_theme_path_,
        .on_event = [this](const TrayEvent& e) {
          if (handlers_.tray_event) handlers_.tray_event(e);
        },
        .on_menu = [this](std::string_view id) {
          if (handlers_.menu_event) handlers_.menu_event(id);
        },
    });
  } else if (tray_->icon->id() != tray_id) {
    return std::unexpected(err("no tray icon " + std::string(tray_id)));
  }
  return tray_->icon->set_menu(menu);
}

HostResult<void> GtkHost::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  if (!on_main_thread()) return std::unexpected(err("the tray is changed on the main thread"));
  // The tooltip never creates the icon: set_tray_menu has to come first with the same id.
  if (!tray_ || tray_->icon->id() != tray_id) return std::unexpected(err("no tray icon " + std::string(tray_id)));
  return tray_->icon->set_tooltip(text);
}

// Like the other calls that need a plugin, this answers an error when the plugin is absent.
HostResult<void> GtkHost::register_shortcut(std::string_view accelerator) {
  auto* p = plugins_.find<GlobalShortcutPlugin>();
  if (!p) return std::unexpected(err("global shortcuts are not available"));
  return p->register_shortcut(accelerator);
}

HostResult<void> GtkHost::unregister_all_shortcuts() {
  auto* p = plugins_.find<GlobalShortcutPlugin>();
  if (!p) return std::unexpected(err("global shortcuts are not available"));
  return p->unregister_all();
}

// The shortcut queries have no error to give: a missing plugin reads as an empty list, and as
// ShortcutKeys::none in shortcut_keys.
std::vector<std::string> GtkHost::registered_shortcuts() const {
  auto* p = plugins_.find<GlobalShortcutPlugin>();
  return p ? p->registered() : std::vector<std::string>{};
}

std::vector<Host::HeldShortcut> GtkHost::held_shortcuts() const {
  auto* p = plugins_.find<GlobalShortcutPlugin>();
  return p ? p->held() : std::vector<HeldShortcut>{};
}

ShortcutKeys GtkHost::shortcut_keys() const {
  auto* p = plugins_.find<GlobalShortcutPlugin>();
  return p ? p->keys() : ShortcutKeys::none;
}

HostResult<void> GtkHost::open_url(std::string_view url) {
  auto* p = plugins_.find<OpenerPlugin>();
  if (!p) return std::unexpected(err("the opener is not available"));
  return p->open_url(url);
}

HostResult<void> GtkHost::open_path(std::string_view path) {
  auto* p = plugins_.find<OpenerPlugin>();
  if (!p) return std::unexpected(err("the opener is not available"));
  return p->open_path(path);
}

HostResult<void> GtkHost::notify(std::string_view title, std::string_view body) {
  auto* p = plugins_.find<NotificationPlugin>();
  if (!p) return std::unexpected(err("notifications are not available"));
  return p->notify(title, body);
}

// Switched off is the value false; a missing plugin is an error, so the caller can tell the two
// apart.
HostResult<bool> GtkHost::autostart_enabled() const {
  auto* p = plugins_.find<AutostartPlugin>();
  if (!p) return std::unexpected(err("start at login is not available"));
  return p->enabled();
}

HostResult<void> GtkHost::set_autostart(bool enabled) {
  auto* p = plugins_.find<AutostartPlugin>();
  if (!p) return std::unexpected(err("start at login is not available"));
  return p->set_enabled(enabled);
}

HostResult<void> GtkHost::register_url_scheme(std::string_view scheme) {
  auto* p = plugins_.find<DeepLinkPlugin>();
  if (!p) return std::unexpected(err("deep links are not available"));
  return p->register_scheme(scheme);
}

// Posted, so any thread may call it and exit_code_ is written on the loop's thread before run
// reads it. Called from setup, the task waits until run starts the loop and then ends it: exit(3)
// there makes run return 3.
void GtkHost::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    // gtk_main_quit is valid only inside a running loop, hence the level check.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Hands one event to one page's listener. An event for a window that is gone, or has no view, is
// dropped without an error.
void GtkHost::deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
                      const ordered_json& payload) {
  auto w = find(window_label);
  if (!w || !w->alive() || !w->view()) return;
  // Invalid UTF-8 in a string is replaced instead of making dump throw; the GVariant string below
  // must be valid UTF-8 too.
  std::string payload_text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  // A string_view need not end in a null byte, which g_variant_new_string relies on.
  std::string event_text(event);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event_text.c_str()));
  // Script numbers are doubles; an id stays exact up to 2^53, that is 9007199254740992.
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(listener_id)));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  // The values arrive as the function's arguments; nothing of them becomes script text.
  static constexpr const char* kBody =
      "const b = window.__brunqBridge; if (b) b.deliver(event, id, JSON.parse(payload));";
  // The call takes over the floating variant, so args needs no release. The callback captures
  // nothing of the host and can therefore run after it is gone.
  webkit_web_view_call_async_javascript_function(
      w->view(), kBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // The finish call hands over a reference to the script's result, which is of no use here
        // but still has to be released.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) g_object_unref(v);
        if (error) {
          base::log::debug(log_targets::host, "host: event delivery failed: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

// The label is only checked for existence; the setting itself reaches every window.
HostResult<void> GtkHost::set_theme(std::string_view window_label, std::optional<std::string> theme) {
  if (!find(window_label)) return std::unexpected(err("no window " + std::string(window_label)));
  if (theme && *theme != "light" && *theme != "dark") return std::unexpected(err("unknown theme " + *theme));
  // GTK 3 keeps the dark preference per process; every window follows the last choice.
  static std::optional<gboolean> system_choice;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::unexpected(err("no toolkit settings"));
  // Read once, before the first overwrite, because afterwards the setting holds the program's own
  // choice. If the system prefers dark, "light" stores FALSE, and a later call without a theme
  // puts TRUE back.
  if (!system_choice) {
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    system_choice = current;
  }
  gboolean dark = theme ? (*theme == "dark") : *system_choice;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}

HostResult<void> GtkHost::start_dragging(std::string_view window_label) {
  auto w = find(window_label);
  // A closed window can still be held by a shared pointer, so being found is not enough.
  if (!w || !w->alive()) return std::unexpected(err("no window " + std::string(window_label)));
  // A layer surface stays anchored where the program puts it: the compositor moves it for nobody.
  if (w->layer()) return {};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->gtk_window()));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(err("no pointer"));
  int x = 0, y = 0;
  // The move needs the pointer's position on the root window, not within the page.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window is told first, before the window manager takes over the pointer.
  w->on_drag_started();
  // Button 1 is the primary one. Outside an event the time is GDK_CURRENT_TIME.
  gtk_window_begin_move_drag(w->gtk_window(), 1, x, y, gtk_get_current_event_time());
  return {};
}

}  // namespace brunq::host::gtk

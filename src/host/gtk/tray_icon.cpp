/*
 * Puts a tray icon on the desktop through one of two backends, an app indicator (status notifier)
 * or a GtkStatusIcon in an X11 tray, and passes what the user does with it to the program's
 * callbacks. The constructor settles the backend once and creates its object; Native keeps that
 * object, the callbacks and the current menu, and the GTK signal handlers reach all of it through
 * a raw pointer. Each set_menu call builds a fresh GtkMenu whose items carry their ids, so an
 * activated item leads to on_menu with its id. Button events reach on_event from the status icon
 * alone. The last methods read the live widgets back or drive them from code, along the same
 * signal paths as real input.
 */
#include "host/gtk/tray_icon.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "host/log_targets.h"

// GtkStatusIcon is deprecated in GTK 3 but is the one way to sit in a legacy X11 system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace brunq::host::gtk {

namespace {

constexpr const char* kFallbackIcon = "audio-input-microphone";
// The key under which a menu item widget carries its id. Separators have none, so a lookup on them
// gives null, which the readers must allow for.
constexpr const char* kItemIdKey = "brunq-tray-item";

HostError tray_error(std::string text) { return HostError{std::move(text)}; }

// Only a session bus that is already there: asking GLib for one otherwise may start a bus daemon.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // Without an address in the environment, the bus counts as present when its socket exists:
  // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/bus.
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

// Whether some process owns the status notifier watcher's bus name. The call blocks the calling
// thread, for up to 2000 ms if the bus is slow to reply; no bus, an error or a timeout all read as
// absent.
bool status_notifier_watcher_present() {
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // NameHasOwner is answered by the bus itself and starts no service, so asking does not bring a
  // watcher up.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return present;
}

// Compares the type's name, so a Wayland display, or no display at all, gives false.
bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

// The application's window icon when the host set one, else a stock microphone.
std::string icon_name() {
  const gchar* name = gtk_window_get_default_icon_name();
  return name && *name ? name : kFallbackIcon;
}

}  // namespace

// What the signal handlers get as their data pointer. It lives on the heap so that its address
// stays the same for as long as handlers are connected to it.
struct TrayIcon::Native {
  std::function<void(const TrayEvent&)> on_event;
  std::function<void(std::string_view)> on_menu;
  std::string tray_id;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;  // one reference of ours

  void drop_menu() {
    if (!menu) return;
    // Destroying takes the items and their handlers down; our own reference keeps the menu object
    // valid until the unref after it.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
  }

  ~Native() {
    if (status_icon) {
      // Handlers go first: hiding the icon, or a reference held elsewhere, must not lead to a call
      // into a Native that is being destroyed.
      g_signal_handlers_disconnect_by_data(status_icon, this);
      gtk_status_icon_set_visible(status_icon, FALSE);
      g_object_unref(status_icon);
    }
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    // The menu goes last, once the indicator that was given it has been released.
    drop_menu();
  }
};

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* native = static_cast<TrayIcon::Native*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (!id || !native->on_menu) return;
  std::string copy(id);  // a handler may replace the menu
  native->on_menu(copy);
}

// Handles both press and release and tells them apart by the event's type. GDK sends a double
// click on top of the plain presses, so on_event sees down, up, down, double_click, up for one.
gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* native = static_cast<TrayIcon::Native*>(data);
  if (!native->on_event || !event) return FALSE;
  TrayEvent ev{native->tray_id, TrayEventKind::click};
  switch (event->button) {
    case 1: ev.button = MouseButton::left; break;
    case 2: ev.button = MouseButton::middle; break;
    case 3: ev.button = MouseButton::right; break;
    default: return FALSE;
  }
  if (event->type == GDK_2BUTTON_PRESS) {
    ev.kind = TrayEventKind::double_click;
    ev.state = ButtonState::down;
  } else if (event->type == GDK_BUTTON_PRESS) {
    ev.state = ButtonState::down;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    ev.state = ButtonState::up;
  } else {
    return FALSE;  // triple clicks and the like
  }
  native->on_event(ev);
  return FALSE;  // the toolkit still opens the menu on a right click
}

// A right click (or the keyboard's menu key) on the status icon: the menu opens beside the icon.
void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* native = static_cast<TrayIcon::Native*>(data);
  if (native->menu)
    gtk_menu_popup(GTK_MENU(native->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

}  // namespace

bool TrayIcon::host_present(Kind kind) {
  if (kind == Kind::status_notifier) return status_notifier_watcher_present();
  // This check must come before the X11 calls below, which are valid only on an X11 display.
  if (!x11_display()) return false;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  // A system tray announces itself by owning a selection named after its screen: for screen 0 that
  // is _NET_SYSTEM_TRAY_S0. No owner means no tray.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// BRUNQ_TRAY wins over detection, and a value other than the two names falls through to it. A
// running watcher is preferred even on X11; without one, the status icon is taken only on X11, as
// it needs an X11 tray.
TrayIcon::Kind TrayIcon::choose_kind() {
  if (const char* forced = std::getenv("BRUNQ_TRAY"); forced && *forced) {
    if (std::strcmp(forced, "statusicon") == 0) return Kind::status_icon;
    if (std::strcmp(forced, "appindicator") == 0) return Kind::status_notifier;
  }
  if (status_notifier_watcher_present()) return Kind::status_notifier;
  return x11_display() ? Kind::status_icon : Kind::status_notifier;
}

// The backend is read from options_, not from the parameter, which has been moved from by then. An
// explicit kind skips the detection and its bus call.
TrayIcon::TrayIcon(Options options)
    : options_(std::move(options)), kind_(options_.kind ? *options_.kind : choose_kind()),
      native_(std::make_unique<Native>()) {
  native_->on_event = options_.on_event;
  native_->on_menu = options_.on_menu;
  native_->tray_id = options_.id;
  std::string icon = options_.icon_name.empty() ? icon_name() : options_.icon_name;
  if (kind_ == Kind::status_notifier) {
    native_->indicator =
        app_indicator_new(options_.indicator_id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!options_.icon_theme_path.empty())
      app_indicator_set_icon_theme_path(native_->indicator, options_.icon_theme_path.c_str());
    app_indicator_set_title(native_->indicator, options_.title.c_str());
    // A new indicator starts out passive, which hides it, so it is made active once its icon path
    // and title are set.
    app_indicator_set_status(native_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    native_->status_icon = gtk_status_icon_new_from_icon_name(icon.c_str());
    gtk_status_icon_set_title(native_->status_icon, options_.title.c_str());
    gtk_status_icon_set_tooltip_text(native_->status_icon, options_.title.c_str());
    // No gtk_status_icon_set_name: the icon is already realized here, and GTK sets a name by hiding, unrealizing
    // and showing it again, which in an X tray that had embedded it prints a Gdk-CRITICAL on every start
    // (gdk_window_thaw_toplevel_updates). The tray sorts the icon by the program's own class instead.
    g_signal_connect(native_->status_icon, "button-press-event", G_CALLBACK(on_button), native_.get());
    g_signal_connect(native_->status_icon, "button-release-event", G_CALLBACK(on_button), native_.get());
    g_signal_connect(native_->status_icon, "popup-menu", G_CALLBACK(on_popup_menu), native_.get());
    gtk_status_icon_set_visible(native_->status_icon, TRUE);
  }
  base::log::debug(log_targets::host, "tray: {} icon {}", kind_ == Kind::status_notifier ? "status notifier" : "status",
                   options_.id);
}

// Defined here because destroying the unique_ptr needs the complete Native type.
TrayIcon::~TrayIcon() = default;

// Builds the whole new menu before touching the current one, so a failure returns an error with
// the old menu still in place and working.
HostResult<void> TrayIcon::set_menu(const Menu& menu) {
  GtkWidget* m = gtk_menu_new();
  if (!m) return std::unexpected(tray_error("the menu could not be created"));
  // Turns the floating reference into one we own; drop_menu gives it back later.
  g_object_ref_sink(m);
  for (const auto& item : menu.items) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.checked) {
      w = gtk_check_menu_item_new_with_label(item.label.c_str());
      // Changing the active state emits "activate". The handler is connected further down, so
      // building a checked item does not report a choice to on_menu.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *item.checked);
    } else {
      w = gtk_menu_item_new_with_label(item.label.c_str());
    }
    if (!w) {
      gtk_widget_destroy(m);
      g_object_unref(m);
      return std::unexpected(tray_error("a menu item could not be created"));
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.separator) {
      // Labels are plain text: no mnemonics, no markup.
      gtk_menu_item_set_use_underline(GTK_MENU_ITEM(w), FALSE);
      // The item owns its copy of the id and frees it when it goes, so the caller's Menu need not
      // outlive this call.
      g_object_set_data_full(G_OBJECT(w), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), native_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  // For a GtkMenu this shows the items but not the menu itself, so nothing pops up here.
  gtk_widget_show_all(m);
  if (native_->indicator) {
    // The target in the old menu goes first: the indicator checks it when the menu changes.
    app_indicator_set_secondary_activate_target(native_->indicator, nullptr);
    app_indicator_set_menu(native_->indicator, GTK_MENU(m));
    // The first item stands in for the left click that status-notifier items do not report.
    if (!menu.items.empty() && !menu.items.front().separator) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(m));
      if (children) app_indicator_set_secondary_activate_target(native_->indicator, GTK_WIDGET(children->data));
      g_list_free(children);
    }
  }
  // The old menu is dropped only after the indicator has been moved to the new one. The status
  // icon needs no such step, as its popup handler looks up the current menu each time.
  native_->drop_menu();
  native_->menu = m;
  return {};
}

HostResult<void> TrayIcon::set_tooltip(std::string_view text) {
  // The view need not end in a null character, which the C calls below require.
  std::string t(text);
  // The indicator has no tooltip of its own here, so its title carries the text.
  if (native_->indicator) app_indicator_set_title(native_->indicator, t.c_str());
  if (native_->status_icon) {
    gtk_status_icon_set_tooltip_text(native_->status_icon, t.c_str());
    gtk_status_icon_set_title(native_->status_icon, t.c_str());
  }
  return {};
}

// Reports the items from the widgets themselves, in menu order, rather than from the Menu passed
// in; empty before the first set_menu.
std::vector<TrayIcon::ShownItem> TrayIcon::shown_items() const {
  std::vector<ShownItem> out;
  if (!native_->menu) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(native_->menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    ShownItem item;
    item.enabled = gtk_widget_get_sensitive(w);
    // Tested first because a separator is a GtkMenuItem too, but has no id or label to report.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      item.separator = true;
    } else {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kItemIdKey));
      item.id = id ? id : "";
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      item.label = label ? label : "";
    }
    out.push_back(std::move(item));
  }
  g_list_free(children);
  return out;
}

// Chooses an item as a click would, through its "activate" signal. With duplicate ids the first
// match is taken; false means no menu or no such id.
bool TrayIcon::activate(std::string_view item_id) {
  if (!native_->menu) return false;
  GtkWidget* target = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(native_->menu));
  for (GList* c = children; c && !target; c = c->next) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kItemIdKey));
    if (id && item_id == id) target = GTK_WIDGET(c->data);
  }
  // The list is freed before the activation, since the handler may replace the menu. Freeing it
  // leaves the widgets alone.
  g_list_free(children);
  if (!target) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(target));
  return true;
}

// Sends the status icon the signal of a right click (button 3), so on_popup_menu does the opening.
// An indicator's menu is not opened from here, hence false.
bool TrayIcon::open_menu() {
  if (!native_->status_icon) return false;
  g_signal_emit_by_name(native_->status_icon, "popup-menu", 3u, static_cast<guint>(GDK_CURRENT_TIME));
  return native_->menu && gtk_widget_get_visible(native_->menu);
}

// Sends the status icon a made-up button event: press(1, true) reaches on_event as left, up. True
// means the event was sent, even if on_button ignores it, as it does for button 4.
bool TrayIcon::press(int button, bool release) {
  if (!native_->status_icon) return false;
  GdkEvent* event = gdk_event_new(release ? GDK_BUTTON_RELEASE : GDK_BUTTON_PRESS);
  event->button.button = static_cast<guint>(button);
  gboolean handled = FALSE;
  g_signal_emit_by_name(native_->status_icon, release ? "button-release-event" : "button-press-event", event,
                        &handled);
  gdk_event_free(event);
  return true;
}

}  // namespace brunq::host::gtk

G_GNUC_END_IGNORE_DEPRECATIONS

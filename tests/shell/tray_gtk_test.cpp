// The real tray icon on a private X server (run by run_with_xvfb.sh): the menus of the three states are
// built without toolkit errors, choices and clicks reach the handlers, and an X tray is asked to dock the
// status icon once.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <mutex>

#include "host/gtk/app_icon.h"
#include "host/gtk/tray_icon.h"
#include "shell/tray_menu.h"
#include "store/translations.h"

// Last: Xlib's macros (None, Bool, Status) would change the names of the headers above.
#include <X11/Xlib.h>

namespace brunq::shell {
namespace {

using host::gtk::TrayIcon;

std::mutex g_mutex;
std::vector<std::string> g_problems;

GLogWriterOutput record_problems(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
    for (gsize i = 0; i < n; ++i)
      if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0) {
        std::lock_guard g(g_mutex);
        g_problems.emplace_back(static_cast<const char*>(fields[i].value));
      }
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

class TrayGtk : public ::testing::TestWithParam<TrayIcon::Kind> {
 protected:
  static void SetUpTestSuite() {
    g_log_set_writer_func(record_problems, nullptr, nullptr);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through run_with_xvfb.sh";
  }
  void SetUp() override {
    std::lock_guard g(g_mutex);
    g_problems.clear();
  }
  // Everything the icon asked of the X server and of the session bus so far has been answered and handled: a
  // round trip to each (the bus answers one connection's calls in order), then the main loop runs dry.
  void settle() {
    gdk_display_sync(gdk_display_get_default());
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* pong = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (pong) g_variant_unref(pong);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  std::vector<std::string> problems() {
    std::lock_guard g(g_mutex);
    return g_problems;
  }

  std::vector<std::string> menus;
  std::vector<host::TrayEvent> events;
  TrayIcon::Options options() {
    return TrayIcon::Options{
        .id = "brunq",
        .indicator_id = "io.brunq.desktop.brunq",
        .title = "Brunq",
        .kind = GetParam(),
        .on_event = [this](const host::TrayEvent& e) { events.push_back(e); },
        .on_menu = [this](std::string_view id) { menus.emplace_back(id); },
    };
  }
};

TEST_P(TrayGtk, TheMenusOfEveryStateAreBuiltAndShown) {
  TrayIcon icon(options());
  EXPECT_EQ(icon.kind(), GetParam());
  TrayMenuState s;
  s.locale = "de";
  s.version = "0.3.0";
  s.environment = "staging";
  s.has_update_feed = true;
  std::vector<TrayMenuState> states;
  states.push_back(s);  // signed out
  s.signed_in = true;
  s.email = "someone@example.org";
  states.push_back(s);  // signed in, idle
  s.recording = s.muted = true;
  states.push_back(s);  // recording, muted
  for (const auto& state : states) {
    host::Menu menu = build_tray_menu(state);
    ASSERT_TRUE(icon.set_menu(menu));
    settle();
    auto shown = icon.shown_items();
    ASSERT_EQ(shown.size(), menu.items.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].separator, menu.items[i].separator);
      EXPECT_EQ(shown[i].id, menu.items[i].id);
      EXPECT_EQ(shown[i].label, menu.items[i].label);
      EXPECT_EQ(shown[i].enabled, menu.items[i].enabled);
    }
  }
  ASSERT_TRUE(icon.set_tooltip("Brunq"));
  auto last = icon.shown_items();
  EXPECT_EQ(last[0].label, store::translate("de", "desktop.tray.open"));
  EXPECT_EQ(last[3].label, store::translate("de", "desktop.tray.unmute_microphone"));
  EXPECT_TRUE(problems().empty()) << problems().front();
}

TEST_P(TrayGtk, ChoicesAndClicksReachTheHandlers) {
  TrayIcon icon(options());
  TrayMenuState s;
  s.signed_in = true;
  ASSERT_TRUE(icon.set_menu(build_tray_menu(s)));
  EXPECT_TRUE(icon.activate("settings"));
  EXPECT_TRUE(icon.activate("open"));
  EXPECT_FALSE(icon.activate("version-that-is-not-there"));
  EXPECT_EQ(menus, (std::vector<std::string>{"settings", "open"}));
  if (GetParam() == TrayIcon::Kind::status_icon) {
    EXPECT_TRUE(icon.press(1, false));
    EXPECT_TRUE(icon.press(1, true));
    EXPECT_TRUE(icon.press(3, true));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].button, host::MouseButton::left);
    EXPECT_EQ(events[0].state, host::ButtonState::down);
    EXPECT_EQ(events[1].button, host::MouseButton::left);
    EXPECT_EQ(events[1].state, host::ButtonState::up);
    EXPECT_EQ(events[1].kind, host::TrayEventKind::click);
    EXPECT_EQ(events[1].tray_id, "brunq");
    EXPECT_EQ(events[2].button, host::MouseButton::right);
    // The right button opens the menu; the left one never does.
    EXPECT_TRUE(icon.open_menu());
  } else {
    // Status-notifier items report no clicks of their own.
    EXPECT_FALSE(icon.press(1, true));
    EXPECT_TRUE(events.empty());
  }
  settle();
  EXPECT_TRUE(problems().empty()) << problems().front();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TrayGtk,
                         ::testing::Values(TrayIcon::Kind::status_icon, TrayIcon::Kind::status_notifier),
                         [](const auto& info) {
                           return info.param == TrayIcon::Kind::status_icon ? "status_icon" : "status_notifier";
                         });

TEST(TrayKind, TheEnvironmentCanForceTheKind) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through run_with_xvfb.sh";
  ::setenv("BRUNQ_TRAY", "statusicon", 1);
  EXPECT_EQ(TrayIcon::choose_kind(), TrayIcon::Kind::status_icon);
  ::setenv("BRUNQ_TRAY", "appindicator", 1);
  EXPECT_EQ(TrayIcon::choose_kind(), TrayIcon::Kind::status_notifier);
  ::unsetenv("BRUNQ_TRAY");
  // A private session bus has no StatusNotifier watcher, and Xvfb is an X11 display.
  EXPECT_EQ(TrayIcon::choose_kind(), TrayIcon::Kind::status_icon);

  // Once a watcher owns its name, the icon is a status-notifier item.
  bool acquired = false;
  guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer done) { *static_cast<bool*>(done) = true; }, nullptr, &acquired,
      nullptr);
  for (int i = 0; i < 500 && !acquired; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(acquired);
  EXPECT_EQ(TrayIcon::choose_kind(), TrayIcon::Kind::status_notifier);
  g_bus_unown_name(owner);
}

}  // namespace
}  // namespace brunq::shell

namespace brunq::shell {
namespace {

// An X tray (system-tray selection owner) on a connection of its own: it counts the icons asked to be docked.
class XTray {
 public:
  XTray() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 24, 0, 0, 0);
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
  }
  ~XTray() {
    if (display_) XCloseDisplay(display_);  // the selection goes with the connection
  }
  XTray(const XTray&) = delete;
  XTray& operator=(const XTray&) = delete;
  bool open() const { return display_ != nullptr; }

  // Reads what has arrived; answers the dock requests so far.
  int docks() {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0) ++docks_;
    }
    return docks_;
  }

 private:
  Display* display_;
  Window window_ = 0;
  Atom opcode_ = 0;
  int docks_ = 0;
};

TEST(TrayDock, AnXTrayIsAskedToDockTheStatusIconOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through run_with_xvfb.sh";
  XTray tray;
  ASSERT_TRUE(tray.open());
  TrayIcon icon(TrayIcon::Options{.id = "brunq", .indicator_id = "io.brunq.desktop.brunq", .title = "Brunq",
                                  .kind = TrayIcon::Kind::status_icon, .on_event = {}, .on_menu = {}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tray.docks() == 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_GE(tray.docks(), 1) << "no dock request within 10 s";
  // Everything the toolkit sent has reached the server, and so the tray: a second request (an icon made again
  // after it was docked) would be there now.
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(tray.docks(), 1);
}

}  // namespace
}  // namespace brunq::shell

namespace brunq::shell {
namespace {

// A StatusNotifier watcher on the private session bus, as a panel's tray host runs one: it records the items that
// register with it (the sender's bus name and the path they name).
class Watcher {
 public:
  Watcher() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* call, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* item = nullptr;
            g_variant_get(args, "(&s)", &item);
            static_cast<Watcher*>(self)->items.emplace_back(sender, item);
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(property) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string_view(property) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned = true; }, nullptr,
        this, nullptr);
    for (int i = 0; i < 500 && !owned; ++i) g_main_context_iteration(nullptr, TRUE);
  }
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  // A string property of a registered item, read over the bus as a tray host reads it.
  std::string item_property(const std::pair<std::string, std::string>& item, const char* name) {
    std::string path = item.second.starts_with('/') ? item.second : "/StatusNotifierItem";
    std::string service = item.second.starts_with('/') ? item.first : item.second;
    // The item answers from this process's main loop: the call is made without blocking it.
    struct Call {
      GVariant* reply = nullptr;
      bool done = false;
    } call;
    g_dbus_connection_call(
        bus_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          c->done = true;
        },
        &call);
    while (!call.done) g_main_context_iteration(nullptr, TRUE);
    GVariant* reply = call.reply;
    if (!reply) return "<no answer>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  bool owned = false;
  std::vector<std::pair<std::string, std::string>> items;  // sender, path or service

 private:
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

// A tray host draws the item's icon from what the item says on the bus: its name, looked up in the icon theme
// folder it names (the host's own themes know nothing of the program). Without a folder the name is a stock one.
TEST(TrayIconOnTheBus, AHostFindsTheItemsIconInTheFolderItNames) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through run_with_xvfb.sh";
  char folder_template[] = "/tmp/brunq-icons-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::filesystem::path root(folder_template);
  auto themes = host::gtk::install_app_icon(root, "io.brunq.desktop");
  ASSERT_TRUE(themes);
  // A second start finds the icon written and leaves it.
  ASSERT_TRUE(host::gtk::install_app_icon(root, "io.brunq.desktop"));

  struct Case {
    std::string icon_name, theme_path;
    bool drawable;
  };
  const Case cases[] = {{"io.brunq.desktop", themes->string(), true}, {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme_path.empty() ? "no folder" : "the program's folder");
    Watcher watcher;
    ASSERT_TRUE(watcher.owned);
    TrayIcon icon(TrayIcon::Options{.id = "brunq", .indicator_id = "io.brunq.desktop.brunq", .title = "Brunq",
                                    .kind = TrayIcon::Kind::status_notifier, .icon_name = c.icon_name,
                                    .icon_theme_path = c.theme_path, .on_event = {}, .on_menu = {}});
    ASSERT_TRUE(icon.set_menu(build_tray_menu(TrayMenuState{})));
    for (int i = 0; i < 1000 && watcher.items.empty(); ++i) g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(watcher.items.size(), 1u);
    const std::string name = watcher.item_property(watcher.items[0], "IconName");
    const std::string path = watcher.item_property(watcher.items[0], "IconThemePath");
    EXPECT_EQ(path, c.theme_path);
    // The host's lookup: a theme searched only in the folder the item names.
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* search[] = {path.c_str()};
    gtk_icon_theme_set_search_path(theme, search, path.empty() ? 0 : 1);
    GtkIconInfo* found = gtk_icon_theme_lookup_icon(theme, name.c_str(), 22, GTK_ICON_LOOKUP_FORCE_SIZE);
    EXPECT_EQ(found != nullptr, c.drawable) << "icon " << name << " in " << path;
    if (found) {
      GError* error = nullptr;
      GdkPixbuf* pixels = gtk_icon_info_load_icon(found, &error);
      EXPECT_NE(pixels, nullptr) << (error ? error->message : "");
      if (pixels) {
        EXPECT_EQ(gdk_pixbuf_get_width(pixels), 22);
        g_object_unref(pixels);
      }
      if (error) g_error_free(error);
      g_object_unref(found);
    }
    g_object_unref(theme);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brunq::shell

// The live panel on the real GTK host, on a private X server without a window manager (run by
// run_with_xvfb.sh, once per GDK_SCALE). A second X client in this test plays the part of the desktop: it
// announces a work area (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED, _NET_WORKAREA) and holds the focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/backend.h"
#include "base/log.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"
#include "shell/panel_window.h"
#include "store/preferences_cache.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

// Xlib's macros (None, Bool, Status...) last, after the headers that could trip on them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

namespace brunq::shell {
namespace {

constexpr long kWorkArea[4] = {0, 0, 1600, 960};  // a 40-pixel taskbar at the bottom of the 1600 x 1000 screen

using brunq::test::spin_until;

// The desktop's side: the work-area announcement and a focused window of its own.
class Desktop {
 public:
  Desktop() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    set_window(root, "_NET_SUPPORTING_WM_CHECK", check);
    set_window(check, "_NET_SUPPORTING_WM_CHECK", check);
    Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_SUPPORTED"), atom("_NET_WORKAREA"),
                        atom("_NET_CURRENT_DESKTOP"), atom("_NET_WM_STATE"), atom("_NET_WM_STATE_ABOVE")};
    XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), std::size(supported));
    long desktop = 0;
    XChangeProperty(display_, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desktop), 1);
    XChangeProperty(display_, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kWorkArea), 4);
    focused_ = XCreateSimpleWindow(display_, root, 100, 100, 200, 100, 0, 0, 0);
    XMapWindow(display_, focused_);
    XSync(display_, False);
    XSetInputFocus(display_, focused_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Window focused_window() const { return focused_; }

  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }
  // The window's position on the root window, in physical pixels.
  std::pair<int, int> root_position(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  std::vector<Atom> atoms(Window w, const char* property) {
    std::vector<Atom> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom(property), 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      auto* list = reinterpret_cast<Atom*>(data);
      out.assign(list, list + n);
      XFree(data);
    }
    return out;
  }
  // WM_HINTS' input field; none when the hint is not set.
  std::optional<bool> input_hint(Window w) {
    XWMHints* hints = XGetWMHints(display_, w);
    if (!hints) return std::nullopt;
    std::optional<bool> out;
    if (hints->flags & InputHint) out = hints->input != False;
    XFree(hints);
    return out;
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

 private:
  void set_window(Window on, const char* property, Window value) {
    XChangeProperty(display_, on, atom(property), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  Display* display_ = nullptr;
  Window focused_ = 0;
};

TEST(PanelGtk, ThePanelMapsAtItsPlaceAboveWithoutTakingTheFocus) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
  const char* scale_env = std::getenv("GDK_SCALE");
  int scale = scale_env ? std::atoi(scale_env) : 1;
  ASSERT_GE(scale, 1);

  test::TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  test::ScopedEnv credentials{"BRUNQ_TEST_CREDENTIALS", "memory"};
  test::ScopedEnv native{"BRUNQ_TEST_NATIVE", "fake"};  // never the computer's sound server
  store::reset_preferences_cache_for_tests();
  store::change_preferences([](store::SavedPreferences& s) { s.settings.panel_corner = store::PanelCorner::bottom_right; });

  Desktop desktop;  // before GDK opens the display, so it reads the announced work area
  ASSERT_TRUE(desktop.ok());
  ASSERT_EQ(desktop.focus(), desktop.focused_window());

  host::gtk::GtkHost gtk_host;
  auto built = gtk_host.build(host::gtk::generated_context(), {"brunq"});
  ASSERT_TRUE(built) << built.error().message;
  app::Backend backend(gtk_host, app::BackendOptions{.args = {"brunq"}, .workers = 1, .blocking_threads = 1});

  auto shown = show_panel_window(backend);
  ASSERT_TRUE(shown) << shown.error().message;
  auto panel = gtk_host.window("panel");
  ASSERT_TRUE(panel);
  GtkWindow* gtk_window = dynamic_cast<host::gtk::GtkHostWindow&>(*panel).gtk_window();
  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk_window)));
  ASSERT_TRUE(spin_until([&] { return desktop.viewable(xid); }));

  // 412 x 86 logical at the scale, 16 x scale from the work area's right and bottom edges.
  int width = 412 * scale, height = 86 * scale, margin = 16 * scale;
  std::pair<int, int> expected{kWorkArea[2] - width - margin, kWorkArea[3] - height - margin};
  EXPECT_TRUE(spin_until([&] { return desktop.root_position(xid) == expected; }, std::chrono::seconds(5)))
      << desktop.root_position(xid).first << "," << desktop.root_position(xid).second;
  EXPECT_EQ(panel->outer_size().value(), (host::Size{width, height}));

  auto state = desktop.atoms(xid, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), desktop.atom("_NET_WM_STATE_ABOVE")), state.end());
  EXPECT_EQ(desktop.input_hint(xid), false);
  spin_until([] { return false; }, std::chrono::milliseconds(300));  // let any focus change arrive
  EXPECT_EQ(desktop.focus(), desktop.focused_window());

  backend.shutdown();
  store::reset_preferences_cache_for_tests();
}

}  // namespace
}  // namespace brunq::shell

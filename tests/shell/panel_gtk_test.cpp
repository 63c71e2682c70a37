// The live panel on the real GTK host, on a private X server without a window manager (run by
// run_with_xvfb.sh, once per GDK_SCALE). A second X client in this test plays the part of the desktop: it
// announces a work area (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED, _NET_WORKAREA), holds the focus and looks
// at the panel's X window from outside: its geometry and its pixels, against what the panel page draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "base/log.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"
#include "shell/panel_window.h"
#include "store/preferences_cache.h"
#include "support/evaluate_script.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/window_manager.h"
#include "support/x_screen.h"

// Xlib's macros (None, Bool, Status...) last, after the headers that could trip on them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace brunq::shell {
namespace {

constexpr long kWorkArea[4] = {0, 0, 1600, 960};  // a 40-pixel taskbar at the bottom of the 1600 x 1000 screen

using brunq::test::evaluate;
using brunq::test::spin_until;

// The desktop's side: the work-area announcement and a focused window of its own.
class Desktop {
 public:
  Desktop() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    check_ = check;
    set_compositor(true);  // a desktop that draws see-through windows, unless a test says otherwise
    set_window(root, "_NET_SUPPORTING_WM_CHECK", check);
    set_window(check, "_NET_SUPPORTING_WM_CHECK", check);
    // A drag asked of the window manager (_NET_WM_MOVERESIZE) is carried out only while a test runs one.
    Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_SUPPORTED"), atom("_NET_WORKAREA"),
                        atom("_NET_CURRENT_DESKTOP"), atom("_NET_WM_STATE"), atom("_NET_WM_STATE_ABOVE"),
                        atom("_NET_WM_MOVERESIZE")};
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
  // Gives the focus back to the desktop's own window.
  void take_focus() {
    XSetInputFocus(display_, focused_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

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
  // The window's place on the root window and its size, in physical pixels, as xwininfo shows them.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return {};
    auto [x, y] = root_position(w);
    return {x, y, a.width, a.height};
  }
  // The window's pixels as the X server holds them, rows top to bottom, one 0xAARRGGBB value a pixel.
  std::vector<std::uint32_t> pixels(Window w, const Geometry& g) {
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                              AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
    XDestroyImage(image);
    return out;
  }
  // Claims or gives up the compositing manager's selection, as a compositor starting or stopping does.
  void set_compositor(bool on) {
    test::set_compositor(display_, check_, on);
  }
  // A mapped window of one colour (0xRRGGBB), above those before it.
  Window solid_window(int x, int y, int width, int height, unsigned long rgb) {
    return test::solid_window(display_, x, y, width, height, rgb);
  }
  // Stacks `top` right above `below`, above every other window, when they do not lie so already.
  void stack_on_top(Window below, Window top) {
    test::stack_on_top(display_, below, top);
  }
  void destroy(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
  }
  // What the screen shows at a point, 0xRRGGBB.
  unsigned long screen_pixel(int x, int y) {
    return test::screen_pixel(display_, x, y);
  }
  std::vector<test::ShapeRectangle> shape(Window w) { return test::shape_rectangles(display_, w); }
  // Whether the window has a bounding shape of its own.
  bool shaped(Window w) {
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    XShapeQueryExtents(display_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    return bounding;
  }
  // Moves the window as a window manager would.
  void move(Window w, int x, int y) {
    XMoveWindow(display_, w, x, y);
    XSync(display_, False);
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
  // The flags of the window's WM_NORMAL_HINTS (USPosition, PPosition, PWinGravity ...); 0 without them.
  long normal_hint_flags(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied)) return 0;
    return hints.flags;
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

 private:
  void set_window(Window on, const char* property, Window value) {
    XChangeProperty(display_, on, atom(property), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  Display* display_ = nullptr;
  Window check_ = 0;
  Window focused_ = 0;
};

// One desktop for the whole program: GDK reads its announcement once, when it opens the display.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// A picture of `width` x `height` pixels, 0xAARRGGBB (alpha premultiplied, as cairo and the X server hold it).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

Picture picture_of(cairo_surface_t* source) {
  Picture picture;
  picture.width = cairo_image_surface_get_width(source);
  picture.height = cairo_image_surface_get_height(source);
  cairo_surface_flush(source);
  const int stride = cairo_image_surface_get_stride(source);
  const unsigned char* data = cairo_image_surface_get_data(source);
  for (int y = 0; y < picture.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
  }
  return picture;
}

// What the page draws now, rendered afresh by the web process: the view's visible area.
Picture fresh_render(WebKitWebView* view) {
  cairo_surface_t* surface = test::snapshot_surface(view, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND);
  if (!surface) return {};
  Picture picture = picture_of(surface);
  cairo_surface_destroy(surface);
  return picture;
}

// Keeps `picture` as a PNG at `path` (for a failure's message).
void save_png(const Picture& picture, const std::filesystem::path& path) {
  // None read (the window was at another size): nothing to keep.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height))
    return;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(picture.pixels.begin() + static_cast<ptrdiff_t>(y) * picture.width, picture.width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride));
  cairo_surface_mark_dirty(image);
  cairo_surface_write_to_png(image, path.c_str());
  cairo_surface_destroy(image);
}

// How many pixels of two pictures of one size differ: a pixel counts unless each picture's value there is found,
// each channel within a rounding step, at that place or one pixel around it in the other. An edge drawn half a
// pixel apart does not count; a second shadow over the first, a bar or a row left behind does.
size_t differing_pixels(const Picture& a, const Picture& b) {
  const size_t area = static_cast<size_t>(a.width) * static_cast<size_t>(a.height);
  if (a.width != b.width || a.height != b.height || a.pixels.size() != area || b.pixels.size() != area)
    return std::max({area, a.pixels.size(), b.pixels.size(), size_t{1}});
  const auto close = [](std::uint32_t p, std::uint32_t q) {
    for (int shift = 0; shift < 32; shift += 8)
      if (std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff)) > 8) return false;
    return true;
  };
  const auto near = [&](std::uint32_t p, const Picture& in, int x, int y) {
    for (int yy = std::max(0, y - 1); yy <= std::min(in.height - 1, y + 1); ++yy)
      for (int xx = std::max(0, x - 1); xx <= std::min(in.width - 1, x + 1); ++xx)
        if (close(p, in.pixels[static_cast<size_t>(yy) * static_cast<size_t>(in.width) + static_cast<size_t>(xx)]))
          return true;
    return false;
  };
  size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(a.width) + static_cast<size_t>(x);
      if (close(a.pixels[i], b.pixels[i])) continue;
      if (!near(a.pixels[i], b, x, y) || !near(b.pixels[i], a, x, y)) ++n;
    }
  return n;
}

// The page's content box plus its margin, clamped as the back end clamps it, in logical pixels.
struct Asked {
  int width = 0, height = 0;
};

// The real GTK host with the application's back end answering the panel page's commands (the main window's
// page, which needs the service, gets none), the desktop holding the focus and a work area of 1600 x 960.
class PanelGtk : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
    const char* scale_env = std::getenv("GDK_SCALE");
    scale_ = scale_env ? std::atoi(scale_env) : 1;
    ASSERT_GE(scale_, 1);
    store::reset_preferences_cache_for_tests();
    ASSERT_TRUE(desktop().ok());  // before GDK opens the display, so it reads the announced work area
    desktop().take_focus();

    backend_ = std::make_unique<app::Backend>(host_, app::BackendOptions{.args = {"brunq"}, .workers = 1,
                                                                        .blocking_threads = 1});
    host_.set_invoke_handler([commands = backend_->invoke_handler()](host::Invocation call, host::ReplyFn reply) {
      return call.window == kPanelLabel && commands(std::move(call), std::move(reply));
    });
    // The program's own answer to the panel's moves: the corner it lies in is saved.
    host::Handlers handlers;
    handlers.window_event = backend_->handlers().window_event;
    host_.set_handlers(std::move(handlers));
    auto built = host_.build(host::gtk::generated_context(), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  void TearDown() override {
    if (backend_) backend_->shutdown();
    store::reset_preferences_cache_for_tests();
  }

  // Shows a new panel in `corner` and answers its X window once mapped (0 when it never maps).
  // Whether the panel's page came to show its capsule (bounded).
  bool capsule_shown() {
    return spin_until(
        [&] { return evaluate(view(), "String(!!document.querySelector('[data-testid=capsule]'))") == "true"; });
  }

  Window show_panel_in(store::PanelCorner corner) {
    store::change_preferences([corner](store::SavedPreferences& s) { s.settings.panel_corner = corner; });
    auto shown = show_panel_window(*backend_);
    EXPECT_TRUE(shown) << shown.error().message;
    auto panel = host_.window(kPanelLabel);
    if (!panel) return 0;
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk_window())));
    return spin_until([&] { return desktop().viewable(xid); }) ? xid : 0;
  }

  GtkWindow* gtk_window() {
    auto panel = host_.window(kPanelLabel);
    return panel ? dynamic_cast<host::gtk::GtkHostWindow&>(*panel).gtk_window() : nullptr;
  }
  WebKitWebView* view() { return dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window(kPanelLabel)).view(); }

  // What the page asks for now: its content box, rounded up, plus the 18-pixel margin on each side.
  Asked asked() {
    std::string text = evaluate(view(), "(() => { const b = document.querySelector('[data-testid=panel-content]')"
                                        ".getBoundingClientRect(); return `${Math.ceil(b.width) + 36} ${Math.ceil(b.height) + 36}`; })()");
    Asked a;
    std::sscanf(text.c_str(), "%d %d", &a.width, &a.height);
    a.width = std::clamp(a.width, 120, 412);
    a.height = std::clamp(a.height, 86, 600);
    return a;
  }
  // Where a window of `a` logical pixels lies in `corner` of the work area, 16 x scale from its edges.
  Desktop::Geometry corner_geometry(store::PanelCorner corner, Asked a) const {
    const bool right = corner == store::PanelCorner::bottom_right || corner == store::PanelCorner::top_right;
    const bool bottom = corner == store::PanelCorner::bottom_right || corner == store::PanelCorner::bottom_left;
    const int w = a.width * scale_, h = a.height * scale_, margin = 16 * scale_;
    return Desktop::Geometry{right ? static_cast<int>(kWorkArea[2]) - margin - w : margin,
                             bottom ? static_cast<int>(kWorkArea[3]) - margin - h : margin, w, h};
  }
  // Waits until the panel's X window has the size the page asks for, at `corner`.
  bool settles_at(Window xid, store::PanelCorner corner) {
    return spin_until([&] { return desktop().geometry(xid) == corner_geometry(corner, asked()); },
                      std::chrono::seconds(10));
  }

  test::TempDir home_;
  test::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").c_str()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").c_str()};
  test::ScopedEnv credentials_{"BRUNQ_TEST_CREDENTIALS", "memory"};
  test::ScopedEnv native_{"BRUNQ_TEST_NATIVE", "fake"};  // never the computer's sound server
  int scale_ = 1;
  host::gtk::GtkHost host_;
  std::unique_ptr<app::Backend> backend_;
};

TEST_F(PanelGtk, ThePanelMapsAtItsPlaceAboveWithoutTakingTheFocus) {
  ASSERT_EQ(desktop().focus(), desktop().focused_window());
  Window xid = show_panel_in(store::PanelCorner::bottom_right);
  ASSERT_NE(xid, 0u);

  // 412 x 86 logical at the scale, 16 x scale from the work area's right and bottom edges.
  int width = 412 * scale_, height = 86 * scale_, margin = 16 * scale_;
  std::pair<int, int> expected{kWorkArea[2] - width - margin, kWorkArea[3] - height - margin};
  EXPECT_TRUE(spin_until([&] { return desktop().root_position(xid) == expected; }, std::chrono::seconds(5)))
      << desktop().root_position(xid).first << "," << desktop().root_position(xid).second;
  EXPECT_EQ(host_.window(kPanelLabel)->outer_size().value(), (host::Size{width, height}));

  // Above the other windows, and no entry of its own on a taskbar or a pager.
  auto state = desktop().atoms(xid, "_NET_WM_STATE");
  for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(std::find(state.begin(), state.end(), desktop().atom(hint)), state.end()) << hint;
  EXPECT_EQ(desktop().input_hint(xid), false);
  // Its page up, and whatever the toolkit asked of the X server by now, a change of the focus included, carried
  // out: a round trip, the main loop run dry, and a second round trip for what that asked.
  ASSERT_TRUE(capsule_shown());
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(desktop().focus(), desktop().focused_window());
}

// Each view of the panel, as the user opens them one after the other from the capsule: the X window takes
// exactly the size the page asks for, keeps the corner's edges at their place in the work area, shows the
// capsule, and its pixels are what the page draws now: no second capsule, no rows of the view before.
TEST_F(PanelGtk, ThePanelTakesEachViewsSizeAtItsCornerAndPaintsOnlyThatView) {
  for (store::PanelCorner corner : {store::PanelCorner::bottom_right, store::PanelCorner::top_left}) {
    const bool bottom_right = corner == store::PanelCorner::bottom_right;
    SCOPED_TRACE(bottom_right ? "bottom right" : "top left");
    Window xid = show_panel_in(corner);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(capsule_shown())
        << "the capsule never appeared";
    ASSERT_TRUE(spin_until([&] { return host_.is_listening(kPanelLabel, "brunq://transcript"); }));
    // Lines heard so far, for the transcript view to show rows.
    for (int i = 0; i < 6; ++i) {
      nlohmann::json line = {{"id", "l" + std::to_string(i)}, {"text", "Line number " + std::to_string(i) + " of the call"},
                             {"start", i * 4000}, {"end", i * 4000 + 3000}, {"is_final", true},
                             {"channel", i % 2 ? "microphone" : "system"}};
      host_.emit("brunq://transcript", line);
    }

    auto expected_geometry = [&](Asked a) { return corner_geometry(corner, a); };
    const struct {
      const char* name;
      const char* button;  // pressed to reach the view
      const char* card;    // the card the view shows, or none
    } views[] = {
        {"capsule", nullptr, nullptr},
        {"transcript", "tool-transcript", "transcript-card"},
        {"note", "tool-note", "note-card"},
        {"ask", "tool-ask", "ask-card"},
        {"back", "tool-ask", nullptr},
    };
    int tallest = 0;
    for (const auto& v : views) {
      SCOPED_TRACE(v.name);
      if (v.button)
        evaluate(view(), std::string("document.querySelector('[data-testid=") + v.button + "]').click(); 1");
      const std::string has_card =
          v.card ? std::string("String(!!document.querySelector('[data-testid=") + v.card + "]'))"
                 : std::string("String(!document.querySelector('[data-testid$=-card]'))");
      ASSERT_TRUE(spin_until([&] { return evaluate(view(), has_card) == "true"; })) << "the view never showed";

      // The window's geometry follows what the page asks for.
      Asked a;
      Desktop::Geometry now;
      ASSERT_TRUE(spin_until([&] {
        a = asked();
        now = desktop().geometry(xid);
        return now == expected_geometry(a);
      }, std::chrono::seconds(10)))
          << "asked " << a.width << "x" << a.height << ", the window is " << now.width << "x" << now.height << "+"
          << now.x << "+" << now.y;
      tallest = std::max(tallest, now.height);

      // The page fills the window (once its view has been given the new size) and shows its capsule whole:
      // nothing scrolled it out.
      ASSERT_TRUE(spin_until([&] {
        return evaluate(view(), "String(window.innerHeight)") == std::to_string(a.height);
      })) << "the page never got the window's height";
      const std::string capsule_inside =
          "(() => { const c = document.querySelector('[data-testid=capsule]').getBoundingClientRect();"
          " const ok = window.scrollY === 0 && document.scrollingElement.scrollTop === 0 && c.top >= 0 &&"
          " c.bottom <= window.innerHeight && window.innerHeight === " + std::to_string(a.height) + ";"
          " return ok ? 'inside' : `capsule ${c.top}..${c.bottom}, scrolled ${window.scrollY}, window ${window.innerHeight}`; })()";
      EXPECT_EQ(evaluate(view(), capsule_inside), "inside");

      // Each view, the capsule right after the panel maps included: the window's own pixels come to be the
      // page's picture (a caret may blink in between): no second capsule, no rows of the view before.
      Picture window, page;
      const size_t allowed = static_cast<size_t>(60 * scale_ * scale_);
      bool same = spin_until([&] {
        // The page may ask again (its content changes width as it runs): the window is read once it has the size
        // and place of the page's latest ask, and none is read while it is at another.
        a = asked();
        now = desktop().geometry(xid);
        if (!(now == expected_geometry(a))) return false;
        page = fresh_render(view());
        window.width = now.width;
        window.height = now.height;
        window.pixels = desktop().geometry(xid) == now ? desktop().pixels(xid, now) : std::vector<std::uint32_t>{};
        return differing_pixels(window, page) <= allowed;
      }, std::chrono::seconds(10));
      if (!same) {
        const auto dir = std::filesystem::temp_directory_path();
        const std::string stem = std::string("brunq-panel-") + (bottom_right ? "bottom-right-" : "top-left-") + v.name;
        save_png(window, dir / (stem + "-window.png"));
        save_png(page, dir / (stem + "-page.png"));
        {  // the view's own copy of the page (what it paints the window from), drawn on cleared pixels
          cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, now.width, now.height);
          cairo_t* cr = cairo_create(img);
          gtk_widget_draw(GTK_WIDGET(view()), cr);
          cairo_destroy(cr);
          cairo_surface_write_to_png(img, (dir / (stem + "-store.png")).c_str());
          cairo_surface_destroy(img);
        }
        const Desktop::Geometry last = desktop().geometry(xid);
        ADD_FAILURE() << differing_pixels(window, page) << " pixels differ (page " << page.width << "x" << page.height
                      << ", " << window.pixels.size() << " pixels read of the window, last at " << now.width << "x"
                      << now.height << "+" << now.x << "+" << now.y << ", now " << last.width << "x" << last.height
                      << "+" << last.x << "+" << last.y << "); pictures in " << (dir / stem).string()
                      << "-*.png";
      }
    }
    EXPECT_GT(tallest, 86 * scale_ * 3) << "the cards never made the window grow";

    hide_panel_window(*backend_);
    ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
  }
}

// Fits sent one right after the other, the second while the first is still on its way to the X server or not yet
// confirmed by it: the window ends in its corner at the second size, every time, and the saved corner stays.
TEST_F(PanelGtk, TwoFitsBackToBackKeepTheCorner) {
  for (store::PanelCorner corner : {store::PanelCorner::bottom_right, store::PanelCorner::top_left}) {
    const bool bottom_right = corner == store::PanelCorner::bottom_right;
    SCOPED_TRACE(bottom_right ? "bottom right" : "top left");
    Window xid = show_panel_in(corner);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(capsule_shown());
    ASSERT_TRUE(settles_at(xid, corner)) << "the panel never took the page's size";
    // An empty document from here on: the only fits are the test's own (the panel page would ask again whenever
    // its content changes).
    webkit_web_view_load_html(view(), "<!doctype html><title>still</title>", nullptr);
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()) && evaluate(view(), "document.title") == "still"; }));

    // Sizes at least as wide as the capsule, so that the page's content keeps its size and asks for none.
    const Asked sizes[] = {{412, 300}, {380, 120}, {400, 420}, {366, 200}, {412, 140}};
    const size_t n = std::size(sizes);
    // Between the two fits: nothing, a few turns of the main loop, or as many as it takes for the X server to hold
    // the first size (which GTK may not have heard yet).
    for (int turns = 0; turns <= 4; ++turns) {
      for (size_t j = 0; j < n; ++j) {
        const Asked first = sizes[(2 * j + 1) % n], second = sizes[(2 * j + 2) % n];
        SCOPED_TRACE(std::to_string(turns) + " turns, " + std::to_string(first.width) + "x" +
                     std::to_string(first.height) + " then " + std::to_string(second.width) + "x" +
                     std::to_string(second.height));
        ASSERT_TRUE(fit_panel_window(host_, first.width, first.height));
        if (turns < 4) {
          for (int i = 0; i < turns; ++i) g_main_context_iteration(nullptr, FALSE);
        } else {
          spin_until([&] { return desktop().geometry(xid).width == first.width * scale_; }, std::chrono::seconds(5));
        }
        ASSERT_TRUE(fit_panel_window(host_, second.width, second.height));
        Desktop::Geometry now;
        const Desktop::Geometry expected = corner_geometry(corner, second);
        ASSERT_TRUE(spin_until([&] { return (now = desktop().geometry(xid)) == expected; }, std::chrono::seconds(5)))
            << "the window is " << now.width << "x" << now.height << "+" << now.x << "+" << now.y << ", expected "
            << expected.width << "x" << expected.height << "+" << expected.x << "+" << expected.y;
      }
    }
    // Every configure event the server has sent is handled: none of the moves was the user's, and the corner saved
    // is the one chosen.
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(store::current_preferences().panel_corner, corner);

    // Moved by the desktop into the opposite quarter, with no drag of the user's: that place holds, and the
    // corner set stays.
    const int s = scale_;
    const Desktop::Geometry before = desktop().geometry(xid);
    const Desktop::Geometry elsewhere{bottom_right ? 120 : 1480 - before.width, bottom_right ? 96 : 880 - before.height,
                                      before.width, before.height};
    desktop().move(xid, elsewhere.x, elsewhere.y);
    ASSERT_TRUE(spin_until([&] { return host_.window(kPanelLabel)->outer_position().value() ==
                                        host::Position{elsewhere.x, elsewhere.y}; }));
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(store::current_preferences().panel_corner, corner);

    // Dragged by the user from the panel into that quarter, the window manager carrying out the drag: that place
    // holds, a fit keeps the edges nearest the new corner, and the new corner is saved.
    const Desktop::Geometry dropped{bottom_right ? 100 : 1500 - before.width, bottom_right ? 76 : 900 - before.height,
                                    before.width, before.height};
    ASSERT_TRUE(host_.start_dragging(kPanelLabel));
    desktop().move(xid, dropped.x, dropped.y);
    ASSERT_TRUE(spin_until([&] { return host_.window(kPanelLabel)->outer_position().value() ==
                                        host::Position{dropped.x, dropped.y}; }));
    const store::PanelCorner opposite = bottom_right ? store::PanelCorner::top_left : store::PanelCorner::bottom_right;
    EXPECT_TRUE(spin_until([&] { return store::current_preferences().panel_corner == opposite; }, std::chrono::seconds(5)))
        << "saved " << store::to_text(store::current_preferences().panel_corner) << ", the window is at "
        << desktop().geometry(xid).x << "," << desktop().geometry(xid).y;
    ASSERT_TRUE(fit_panel_window(host_, 380, 140));
    const Desktop::Geometry refitted{bottom_right ? dropped.x : dropped.x + dropped.width - 380 * s,
                                     bottom_right ? dropped.y : dropped.y + dropped.height - 140 * s, 380 * s, 140 * s};
    Desktop::Geometry now;
    EXPECT_TRUE(spin_until([&] { return (now = desktop().geometry(xid)) == refitted; }, std::chrono::seconds(5)))
        << "the window is " << now.width << "x" << now.height << "+" << now.x << "+" << now.y;

    hide_panel_window(*backend_);
    ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
  }
}

// A button stays where it was pressed: whatever view opens or closes, and after Pause, each capsule button lies at
// the same place on the screen, at a right corner and at a left one; the "Listening off" pill reads on one line.
// Under a window manager that first puts every new window at a place of its own (here near the top left) and
// honours configure requests from then on: three meetings in a row open the panel in the corner set, and the
// setting stays as it was, in memory and in the file; the window's hints ask for its place all along. A drag the
// user starts from the panel still changes the setting to the corner it ends in.
TEST_F(PanelGtk, AWindowManagersOwnFirstPlacementNeitherKeepsThePanelThereNorChangesItsCorner) {
  test::TestWindowManager wm(40, 30);
  ASSERT_TRUE(wm.ok()) << "the test's window manager could not take the root window";
  // The corner in the preferences file, and the one the program holds.
  const auto saved_corner = [] {
    return std::string(store::to_text(store::load_preferences_from(store::preferences_path()).settings.panel_corner));
  };
  const auto held_corner = [] { return std::string(store::to_text(store::current_preferences().panel_corner)); };
  const long asks_place = USPosition | PPosition;
  for (int meeting = 1; meeting <= 3; ++meeting) {
    SCOPED_TRACE("meeting " + std::to_string(meeting));
    Window xid = show_panel_in(store::PanelCorner::top_right);
    ASSERT_NE(xid, 0u);
    // The window manager saw the window at the corner's place, asking for it, and put it elsewhere.
    auto request = wm.map_request(static_cast<std::uint32_t>(xid));
    ASSERT_TRUE(request);
    const Desktop::Geometry first = corner_geometry(store::PanelCorner::top_right, Asked{412, 86});
    EXPECT_EQ(std::pair(request->x, request->y), std::pair(first.x, first.y));
    EXPECT_TRUE((static_cast<long>(request->hint_flags) & asks_place) != 0) << "flags " << request->hint_flags;
    ASSERT_TRUE(capsule_shown());
    Desktop::Geometry now;
    EXPECT_TRUE(settles_at(xid, store::PanelCorner::top_right))
        << "the window is at " << (now = desktop().geometry(xid)).x << "," << now.y;
    // A window manager reading the hints late still finds the place asked for.
    EXPECT_TRUE((desktop().normal_hint_flags(xid) & asks_place) != 0) << desktop().normal_hint_flags(xid);
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(held_corner(), "top_right");
    EXPECT_EQ(saved_corner(), "top_right");
    if (meeting == 3) break;
    hide_panel_window(*backend_);
    ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
  }

  // The user drags the panel from its capsule into the bottom-left quarter.
  wm.drag_to(100, 700);
  ASSERT_TRUE(host_.start_dragging(kPanelLabel));
  EXPECT_TRUE(spin_until([&] { return saved_corner() == "bottom_left"; }, std::chrono::seconds(5)))
      << "saved " << saved_corner() << ", " << wm.drags() << " drags";
  EXPECT_EQ(held_corner(), "bottom_left");
  hide_panel_window(*backend_);
  ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
}

// Under a window manager that keeps every window where it first put it: the panel stays there, takes the sizes
// its page asks for, and its place is not taken for the user's choice of a corner.
TEST_F(PanelGtk, AWindowManagerThatRefusesThePanelsPlaceLeavesTheCornerSet) {
  test::TestWindowManager wm(40, 30, false);
  ASSERT_TRUE(wm.ok()) << "the test's window manager could not take the root window";
  Window xid = show_panel_in(store::PanelCorner::bottom_right);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(capsule_shown());
  Desktop::Geometry now;
  EXPECT_TRUE(spin_until([&] {
    const Asked a = asked();
    now = desktop().geometry(xid);
    return now == Desktop::Geometry{40, 30, a.width * scale_, a.height * scale_};
  }, std::chrono::seconds(10))) << "the window is " << now.width << "x" << now.height << "+" << now.x << "+" << now.y;
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(store::to_text(store::load_preferences_from(store::preferences_path()).settings.panel_corner),
            "bottom_right");
  EXPECT_EQ(store::to_text(store::current_preferences().panel_corner), "bottom_right");
  hide_panel_window(*backend_);
  ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
}

TEST_F(PanelGtk, TheCapsuleButtonsHoldStillInEveryViewAndAfterPause) {
  const char* buttons[] = {"tool-ask", "tool-transcript", "tool-note", "audio-take", "screenshot", "listening", "finish"};
  std::string rects = "[";
  for (const char* b : buttons)
    rects += std::string(rects.size() > 1 ? "," : "") + "'" + b + "'";
  // Each button's box in the page, in logical pixels: "left top width height" one after the other.
  rects += "].map((id) => { const r = document.querySelector(`[data-testid=${id}]`).getBoundingClientRect();"
           " return `${r.left} ${r.top} ${r.width} ${r.height}`; }).join(' ')";
  for (store::PanelCorner corner : {store::PanelCorner::bottom_right, store::PanelCorner::top_left}) {
    const bool bottom_right = corner == store::PanelCorner::bottom_right;
    SCOPED_TRACE(bottom_right ? "bottom right" : "top left");
    Window xid = show_panel_in(corner);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(capsule_shown());

    // The buttons' places on the screen in physical pixels, once the window has the size and place the page asks
    // for and the page has been given that size. The boxes count only when that still holds after they are read:
    // a view that changes its size meanwhile (a card's text arriving) is read again.
    auto places = [&] {
      std::vector<double> out;
      Desktop::Geometry g;
      std::string boxes;
      auto settled_now = [&] {
        const Asked a = asked();
        g = desktop().geometry(xid);
        return g == corner_geometry(corner, a) &&
               evaluate(view(), "`${window.innerWidth}x${window.innerHeight}`") ==
                   std::to_string(a.width) + "x" + std::to_string(a.height);
      };
      const bool settled = spin_until([&] {
        if (!settled_now()) return false;
        const Desktop::Geometry before = g;
        boxes = evaluate(view(), rects);
        return settled_now() && g == before;
      }, std::chrono::seconds(10));
      if (!settled) return out;
      std::istringstream in(boxes);
      for (double v; in >> v;) out.push_back(v * scale_);
      for (size_t i = 0; i + 1 < out.size(); i += 4) {
        out[i] += g.x;
        out[i + 1] += g.y;
      }
      return out;
    };
    const std::vector<double> capsule = places();
    ASSERT_EQ(capsule.size(), std::size(buttons) * 4) << "the panel never settled";

    const struct {
      const char* name;
      std::function<void()> act;
      const char* shown;  // a script that answers "true" once the view shows
    } steps[] = {
        {"transcript", [&] { evaluate(view(), "document.querySelector('[data-testid=tool-transcript]').click(); 1"); },
         "String(!!document.querySelector('[data-testid=transcript-card]'))"},
        {"note", [&] { evaluate(view(), "document.querySelector('[data-testid=tool-note]').click(); 1"); },
         "String(!!document.querySelector('[data-testid=note-card]'))"},
        {"ask", [&] { evaluate(view(), "document.querySelector('[data-testid=tool-ask]').click(); 1"); },
         "String(!!document.querySelector('[data-testid=ask-card]'))"},
        {"capsule", [&] { evaluate(view(), "document.querySelector('[data-testid=tool-ask]').click(); 1"); },
         "String(!document.querySelector('[data-testid$=-card]'))"},
        {"paused", [&] { host_.emit("brunq://paused", true); },
         "String(!!document.querySelector('[data-testid=paused-chip]'))"},
        {"paused with the transcript",
         [&] { evaluate(view(), "document.querySelector('[data-testid=tool-transcript]').click(); 1"); },
         "String(!!document.querySelector('[data-testid=transcript-card]'))"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      ASSERT_TRUE(spin_until([&] { return evaluate(view(), step.shown) == "true"; })) << "the view never showed";
      const std::vector<double> now = places();
      ASSERT_EQ(now.size(), capsule.size()) << "the panel never settled";
      for (size_t i = 0; i < now.size(); ++i)
        EXPECT_NEAR(now[i], capsule[i], 0.5) << buttons[i / 4] << (i % 4 == 0 ? " x" : i % 4 == 1 ? " y" : " size");
    }
    // The pill's text on one line: the pill is as high as a button.
    EXPECT_EQ(evaluate(view(), "String(document.querySelector('[data-testid=paused-chip]').getBoundingClientRect().height)"),
              "36");

    host_.emit("brunq://paused", false);
    hide_panel_window(*backend_);
    ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
  }
}

// Where no compositor runs, the see-through margin shows the window beneath the panel, not black, in each
// view; a compositor starting while the panel is open makes it whole again, and one stopping shapes it anew.
TEST_F(PanelGtk, WithoutACompositorTheMarginShowsTheWindowBeneath) {
  constexpr unsigned long kBeneath = 0x3366cc;
  // A window of one colour over the whole work area, as a maximized main window would lie.
  Window beneath = desktop().solid_window(0, 0, static_cast<int>(kWorkArea[2]), static_cast<int>(kWorkArea[3]), kBeneath);
  desktop().set_compositor(false);
  struct Restore {
    Window beneath;
    ~Restore() {
      desktop().destroy(beneath);
      desktop().set_compositor(true);
    }
  } restore{beneath};

  const store::PanelCorner corner = store::PanelCorner::bottom_right;
  Window xid = show_panel_in(corner);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(capsule_shown());
  const int m = 18 * scale_;
  // Points in the margin on each side and at the corners, once the panel has the size its view asks for.
  auto margin_shows_beneath = [&](std::string* what) {
    // The panel right above the coloured window, and that above the desktop's and the host's own (the main
    // window maps when the host gets to it).
    desktop().stack_on_top(beneath, xid);
    const Desktop::Geometry g = desktop().geometry(xid);
    if (!(g == corner_geometry(corner, asked()))) {
      *what = "the window is not at its size yet";
      return false;
    }
    const std::pair<int, int> points[] = {{g.x + m / 2, g.y + g.height / 2},
                                          {g.x + g.width / 2, g.y + m / 2},
                                          {g.x + g.width - m / 2, g.y + g.height / 2},
                                          {g.x + g.width / 2, g.y + g.height - m / 2},
                                          {g.x + 1, g.y + 1},
                                          {g.x + g.width - 2, g.y + g.height - 2}};
    for (auto [x, y] : points) {
      const unsigned long p = desktop().screen_pixel(x, y);
      if (p != kBeneath) {
        char text[96];
        std::snprintf(text, sizeof text, "the margin at %d,%d shows %06lx (%s)", x, y, p,
                      desktop().shaped(xid) ? "shaped" : "not shaped");
        *what = text;
        return false;
      }
    }
    return true;
  };
  // What the screen shows a few pixels inside the capsule's left end, halfway down.
  auto capsule_pixel = [&] {
    const Desktop::Geometry g = desktop().geometry(xid);
    std::istringstream in(evaluate(view(), "(() => { const r = document.querySelector('[data-testid=capsule]')"
                                           ".getBoundingClientRect(); return `${r.left + 4} ${r.top + r.height / 2}`; })()"));
    double x = 0, y = 0;
    in >> x >> y;
    return desktop().screen_pixel(g.x + static_cast<int>(x * scale_), g.y + static_cast<int>(y * scale_));
  };

  std::string what;
  EXPECT_TRUE(spin_until([&] { return margin_shows_beneath(&what); }, std::chrono::seconds(10))) << what;
  EXPECT_TRUE(spin_until([&] { return capsule_pixel() != kBeneath; })) << "the capsule itself is not shown";

  evaluate(view(), "document.querySelector('[data-testid=tool-transcript]').click(); 1");
  ASSERT_TRUE(spin_until([&] { return evaluate(view(), "String(!!document.querySelector('[data-testid=transcript-card]'))") == "true"; }));
  EXPECT_TRUE(spin_until([&] { return margin_shows_beneath(&what); }, std::chrono::seconds(10))) << "transcript: " << what;
  EXPECT_TRUE(spin_until([&] { return capsule_pixel() != kBeneath; })) << "the capsule is not shown with the transcript";

  // A compositor starts: the window is whole again (the compositor draws its see-through parts); it stops: shaped.
  desktop().set_compositor(true);
  EXPECT_TRUE(spin_until([&] { return !desktop().shaped(xid); }, std::chrono::seconds(10)));
  desktop().set_compositor(false);
  EXPECT_TRUE(spin_until([&] { return margin_shows_beneath(&what); }, std::chrono::seconds(10))) << what;
  EXPECT_TRUE(spin_until([&] { return capsule_pixel() != kBeneath; })) << "the capsule is not shown once shaped anew";

  hide_panel_window(*backend_);
  ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
}

// Where no compositor runs, the panel is shaped to the boxes its page reports painting, without a picture of the
// page: in each view every pixel the page paints opaque lies in the window's shape (xwininfo -shape) and every
// one it leaves clear lies outside, the capsule's ends cut round per its radius. While the glyph moves and
// nothing else changes, the page reports nothing.
TEST_F(PanelGtk, WithoutACompositorThePanelIsShapedToThePagesBoxes) {
  desktop().set_compositor(false);
  struct Restore {
    ~Restore() { desktop().set_compositor(true); }
  } restore;
  ASSERT_TRUE(spin_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }));
  const store::PanelCorner corner = store::PanelCorner::bottom_right;
  Window xid = show_panel_in(corner);
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(capsule_shown());
  auto& panel = dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window(kPanelLabel));

  // Whether the shape holds the page's opaque pixels and none of its clear ones, the window at its size.
  auto shape_matches = [&](std::string* what) {
    if (!(desktop().geometry(xid) == corner_geometry(corner, asked()))) {
      *what = "the window is not at its size yet";
      return false;
    }
    const Picture page = fresh_render(view());
    const std::vector<test::ShapeRectangle> shape = desktop().shape(xid);
    size_t outside = 0, inside = 0;
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x) {
        const unsigned alpha = page.pixels[static_cast<size_t>(y) * static_cast<size_t>(page.width) + static_cast<size_t>(x)] >> 24;
        const bool shown = test::in_shape(shape, x, y);
        if (alpha >= 0xf0 && !shown) ++outside;
        if (alpha <= 0x10 && shown) ++inside;
      }
    // The capsule's box: its corners lie outside the shape, its middle and the middle of its rounded ends in it.
    std::istringstream in(evaluate(view(), "(() => { const r = document.querySelector('[data-testid=capsule]')"
                                           ".getBoundingClientRect(); return `${r.left} ${r.top} ${r.width} ${r.height}`; })()"));
    double cx = 0, cy = 0, cw = 0, ch = 0;
    in >> cx >> cy >> cw >> ch;
    const int left = static_cast<int>(std::ceil(cx * scale_)), top = static_cast<int>(std::ceil(cy * scale_));
    const int right = static_cast<int>(std::floor((cx + cw) * scale_)) - 1;
    const int bottom = static_cast<int>(std::floor((cy + ch) * scale_)) - 1;
    const int middle = (top + bottom) / 2;
    const bool cut = !test::in_shape(shape, left, top) && !test::in_shape(shape, right, top) &&
                     !test::in_shape(shape, left, bottom) && !test::in_shape(shape, right, bottom) &&
                     test::in_shape(shape, left + 1, middle) && test::in_shape(shape, right - 1, middle) &&
                     test::in_shape(shape, (left + right) / 2, top + 1);
    *what = std::to_string(outside) + " opaque pixels outside the shape, " + std::to_string(inside) +
            " clear ones in it, of " + std::to_string(page.width) + "x" + std::to_string(page.height) +
            (cut ? "" : "; the capsule's corners are not cut round");
    return page.width > 0 && outside == 0 && inside == 0 && cut;
  };

  const struct {
    const char* name;
    std::function<void()> act;
    const char* shown;
  } steps[] = {
      {"the capsule", [] {}, "true"},
      {"paused", [&] { host_.emit("brunq://paused", true); },
       "String(!!document.querySelector('[data-testid=paused-chip]'))"},
      {"paused with the transcript",
       [&] { evaluate(view(), "document.querySelector('[data-testid=tool-transcript]').click(); 1"); },
       "String(!!document.querySelector('[data-testid=transcript-card]'))"},
  };
  std::string what;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_TRUE(spin_until([&] { return evaluate(view(), step.shown) == "true"; })) << "the view never showed";
    EXPECT_TRUE(spin_until([&] { return shape_matches(&what); }, std::chrono::seconds(10))) << what;
  }
  EXPECT_EQ(panel.pictures_asked(), 0u) << "the page's boxes need no picture";

  // Listening again with the capsule alone, the glyph moving with a loud microphone: no report.
  evaluate(view(), "document.querySelector('[data-testid=tool-transcript]').click(); 1");
  host_.emit("brunq://paused", false);
  ASSERT_TRUE(spin_until([&] { return shape_matches(&what); }, std::chrono::seconds(10))) << what;
  const size_t reports = panel.shape_reports();
  host_.emit("brunq://mic-level", 0.9);
  Picture before = fresh_render(view());
  int frames = 0;
  EXPECT_TRUE(spin_until([&] {
    host_.emit("brunq://mic-level", 0.9);
    Picture now = fresh_render(view());
    if (now.width == before.width && now.pixels != before.pixels) ++frames;
    before = std::move(now);
    return frames >= 3;
  }, std::chrono::seconds(10))) << "the glyph did not move";
  EXPECT_EQ(panel.shape_reports(), reports);
  EXPECT_EQ(panel.pictures_asked(), 0u);

  hide_panel_window(*backend_);
  ASSERT_TRUE(spin_until([&] { return !host_.window(kPanelLabel); }));
}

}  // namespace
}  // namespace brunq::shell

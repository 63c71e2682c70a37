// The live panel and prompt card pages of the real web build in WebKitGTK on a private X server (run by
// run_with_xvfb.sh): both floating windows are see-through around their content, and the panel's voice glyph
// moves while it hears the microphone. The meeting page plays an AAC take and downloads its export.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host/assets.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"
#include "host/host_config.h"
#include "support/evaluate_script.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"

// Xlib last: its macros (None, Bool, Status) would clash with the test framework's names.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace brunq;
using nlohmann::json;
using nlohmann::ordered_json;
using brunq::test::evaluate;
using brunq::test::spin_until;

// A snapshot of a view's visible area as ARGB32 pixels (alpha in the top byte).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
};

// `source`'s `width` x `height` pixels, copied through an ARGB32 image.
Picture picture_of(cairo_surface_t* source, int width, int height) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  Picture picture;
  picture.width = width;
  picture.height = height;
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    picture.pixels.insert(picture.pixels.end(), row, row + width);
  }
  cairo_surface_destroy(image);
  return picture;
}

Picture snapshot(WebKitWebView* view) {
  cairo_surface_t* surface = brunq::test::snapshot_surface(view, WEBKIT_SNAPSHOT_OPTIONS_NONE);
  if (!surface) return {};
  Picture picture = picture_of(surface, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface));
  cairo_surface_destroy(surface);
  return picture;
}

// The window's own pixels as the X server holds them (what a compositor blends over the desktop), in the same
// form as a snapshot.
Picture window_pixels(WebKitWebView* view) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  if (!window || !GDK_IS_X11_WINDOW(window)) return {};
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  cairo_surface_t* own = cairo_xlib_surface_create(
      gdk_x11_display_get_xdisplay(gdk_window_get_display(window)), GDK_WINDOW_XID(window),
      gdk_x11_visual_get_xvisual(gdk_window_get_visual(window)), width, height);
  Picture picture = picture_of(own, width, height);
  cairo_surface_destroy(own);
  return picture;
}

// The desktop's side, a second X client: it holds the compositing manager's selection, as a running compositor
// does, unless told otherwise; it shows windows of one colour and reads the screen.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    set_compositor(true);
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);  // gives up the selection and takes its windows down
  }
  bool ok() const { return display_ != nullptr; }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  void set_compositor(bool on) {
    test::set_compositor(display_, owner_, on);
  }
  // A mapped window of one colour (0xRRGGBB), above those before it.
  ::Window solid_window(int x, int y, int width, int height, unsigned long rgb) {
    return test::solid_window(display_, x, y, width, height, rgb);
  }
  // Stacks `top` right above `below`, above every other window, when they do not lie so already.
  void stack_on_top(::Window below, ::Window top) {
    test::stack_on_top(display_, below, top);
  }
  // What the screen shows at a point, 0xRRGGBB.
  unsigned long screen_pixel(int x, int y) {
    return test::screen_pixel(display_, x, y);
  }
  std::vector<test::ShapeRectangle> shape(::Window w) { return test::shape_rectangles(display_, w); }

 private:
  Display* display_;
  ::Window owner_ = 0;
};

class WebPagesGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
    ASSERT_TRUE(desktop_.ok());
    host_.set_handlers(handlers_);
    host_.set_invoke_handler([this](host::Invocation call, host::ReplyFn reply) {
      commands_.push_back(call.command);
      auto answer = answers_.find(call.command);
      reply(answer == answers_.end() ? json(nullptr) : answer->second);
      return true;
    });
    host::gtk::HostContext context{&host::host_config(), host::embedded_assets(), host::Permissions::standard()};
    auto built = host_.build(std::move(context), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  bool called(std::string_view command) const {
    for (const auto& c : commands_)
      if (c == command) return true;
    return false;
  }

  // A floating window as the shell makes it, shown, with `page`.
  WebKitWebView* open(const std::string& label, const std::string& page, double width, double height) {
    auto options = host::floating_window_options(label, page, width, height);
    options.x = 40;
    options.y = 40;
    auto created = host_.create_window(options);
    if (!created) return nullptr;
    (void)(*created)->show();
    return dynamic_cast<host::gtk::GtkHostWindow&>(**created).view();
  }

  Desktop desktop_;
  test::TempDir data_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
  host::Handlers handlers_;
  host::gtk::GtkHost host_;
  std::vector<std::string> commands_;
  std::map<std::string, json> answers_ = {
      {"language_state", {{"remembered", "en"}, {"device", json::array({"en-US"})}}},
      {"preferences", {{"appearance", "light"}, {"panel_hidden_from_share", true}}},
      {"app_info", {{"version", "0.3.0"}, {"os", "linux"}, {"config", json::object()}}},
      {"is_paused", false},
      {"is_recording_audio", false},
      {"fit_panel", true},
      {"prompt_card", {{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}},
  };
};

TEST_F(WebPagesGtkTest, ThePromptWindowIsSeeThroughAroundItsCard) {
  WebKitWebView* view = open("prompt", "prompt.html", 400, 120);
  ASSERT_TRUE(view);
  ASSERT_TRUE(spin_until([&] { return called("prompt_card"); }));
  Picture picture;
  // The card is drawn once the language started and the answer arrived.
  ASSERT_TRUE(spin_until([&] {
    picture = snapshot(view);
    return picture.width > 0 && picture.alpha(picture.width / 2, 60) == 255;
  })) << "the card never appeared";
  EXPECT_EQ(picture.alpha(2, 2), 0) << "top-left corner";
  // The card sits 9 px above the foot of its content, so the last tail of its shadow may reach this corner of a
  // view taller than the prompt window; the window's own corners paint nothing (the next test).
  EXPECT_LT(picture.alpha(picture.width - 3, picture.height - 3), 16) << "bottom-right corner";
}

// The window itself, as the X server holds its pixels, paints nothing at its four corners around either card,
// without compositing where GL is drawn by the CPU (as here under Xvfb), with it elsewhere.
TEST_F(WebPagesGtkTest, ThePromptWindowPaintsNothingAtItsCornersAroundEitherCard) {
  const struct {
    const char* kind;
    json card;
    double width;
  } cases[] = {
      {"offer", {{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}, 460},
      {"reminder",
       {{"kind", "reminder"}, {"event_id", "e1"}, {"title", "Planning"}, {"platform", nullptr},
        {"with", json::array()}, {"extra", 0}, {"seconds", 60}},
       560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    answers_["prompt_card"] = c.card;
    WebKitWebView* view = open("prompt", "prompt.html", c.width, 104);
    ASSERT_TRUE(view);
    Picture picture;
    ASSERT_TRUE(spin_until([&] {
      picture = window_pixels(view);
      // The card's white inside its left padding.
      return picture.width > 0 && picture.at(20, picture.height / 2) == 0xffffffffu;
    })) << "the card never appeared";
    const int w = picture.width;
    const int h = picture.height;
    // A shadow's faint edge may reach a corner; what lies under it still shows through.
    for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
      EXPECT_LT(picture.alpha(x, y), 16) << x << "," << y;
    ASSERT_TRUE(host_.window("prompt"));
    (void)host_.window("prompt")->close();
    ASSERT_TRUE(spin_until([&] { return !host_.window("prompt"); }));
  }
}

// Where no compositor runs, the prompt window shows only its card: at its corners the screen shows the window
// beneath it.
TEST_F(WebPagesGtkTest, WithoutACompositorThePromptShowsTheWindowBeneathAroundItsCard) {
  constexpr unsigned long kBeneath = 0x3366cc;
  desktop_.set_compositor(false);
  const ::Window beneath = desktop_.solid_window(0, 0, 1600, 1000, kBeneath);
  WebKitWebView* view = open("prompt", "prompt.html", 460, 104);
  ASSERT_TRUE(view);
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  ASSERT_TRUE(window && GDK_IS_X11_WINDOW(window));
  // The corners of the window as it lies now, and the card's white inside its left padding.
  std::string what;
  EXPECT_TRUE(spin_until([&] {
    // The prompt right above the coloured window, and that above the host's own (its main window maps when it
    // gets to it).
    desktop_.stack_on_top(beneath, GDK_WINDOW_XID(window));
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    const int w = gdk_window_get_width(window), h = gdk_window_get_height(window);
    if (desktop_.screen_pixel(x + 20, y + h / 2) != 0xffffff) {
      what = "the card is not shown";
      return false;
    }
    for (auto [cx, cy] : {std::pair{x, y}, {x + w - 1, y}, {x, y + h - 1}, {x + w - 1, y + h - 1}})
      if (unsigned long p = desktop_.screen_pixel(cx, cy); p != kBeneath) {
        what = std::to_string(cx) + "," + std::to_string(cy) + " shows " + std::to_string(p) + " in " +
               std::to_string(w) + "x" + std::to_string(h);
        return false;
      }
    return true;
  })) << what;
}

// Where no compositor runs and the prompt's first picture for its shape never comes (its page's boxes left
// unused), the window is not shaped to nothing: it shows whole, its card seen, until the picture asked again
// shapes it to the card. The countdown draining on asks for no more pictures.
TEST_F(WebPagesGtkTest, WithoutACompositorThePromptWhosePictureNeverComesShowsWholeAndAsksAgain) {
  test::ScopedEnv stall{"BRUNQ_TEST_SHAPE_PICTURES", "stall-first"};
  constexpr unsigned long kBeneath = 0x3366cc;
  desktop_.set_compositor(false);
  const ::Window beneath = desktop_.solid_window(0, 0, 1600, 1000, kBeneath);
  // The host has heard that no compositor runs before the window is made.
  ASSERT_TRUE(spin_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }));
  WebKitWebView* view = open("prompt", "prompt.html", 460, 104);
  ASSERT_TRUE(view);
  auto* prompt = dynamic_cast<host::gtk::GtkHostWindow*>(host_.window("prompt").get());
  ASSERT_TRUE(prompt);
  GtkWidget* toplevel = GTK_WIDGET(prompt->gtk_window());
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(toplevel); }));
  GdkWindow* window = gtk_widget_get_window(toplevel);
  ASSERT_TRUE(window && GDK_IS_X11_WINDOW(window));
  const ::Window xid = GDK_WINDOW_XID(window);
  gdk_display_flush(gdk_window_get_display(window));
  const int scale = gdk_window_get_scale_factor(window);
  const int w = gdk_window_get_width(window) * scale, h = gdk_window_get_height(window) * scale;
  const std::vector<test::ShapeRectangle> whole{{0, 0, w, h}};
  EXPECT_EQ(desktop_.shape(xid), whole) << "shaped otherwise than whole before its page reports";
  ASSERT_TRUE(spin_until([&] { return prompt->pictures_asked() > 0; }));
  ASSERT_EQ(prompt->pictures_asked(), 1u);
  gdk_display_flush(gdk_window_get_display(window));
  EXPECT_EQ(desktop_.shape(xid), whole) << "shaped otherwise than whole while its first picture is on its way";

  const auto card_shown = [&] {
    desktop_.stack_on_top(beneath, xid);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    return desktop_.screen_pixel(x * scale + 20, y * scale + h / 2) == 0xffffff;
  };
  EXPECT_TRUE(spin_until(card_shown)) << "the card is not shown";
  std::string what;
  EXPECT_TRUE(spin_until([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    x *= scale;
    y *= scale;
    what = "asked " + std::to_string(prompt->pictures_asked()) + " pictures; shape of " +
           std::to_string(desktop_.shape(xid).size()) + " rectangles";
    if (prompt->pictures_asked() < 2 || !card_shown()) return false;
    for (auto [cx, cy] : {std::pair{x, y}, {x + w - 1, y}, {x, y + h - 1}, {x + w - 1, y + h - 1}})
      if (desktop_.screen_pixel(cx, cy) != kBeneath) return false;
    return true;
  })) << what;

  // The countdown drains (its bar narrows) without a change of the page's layout: no picture is asked.
  const size_t asked = prompt->pictures_asked();
  const auto bar = [&] {
    return std::stod(evaluate(view, "String(document.querySelector('[data-testid=countdown]').getBoundingClientRect().width)"));
  };
  const double full = bar();
  EXPECT_TRUE(spin_until([&] { return bar() < full - 4; })) << "the countdown does not drain";
  EXPECT_EQ(prompt->pictures_asked(), asked);
}

TEST_F(WebPagesGtkTest, ThePanelIsSeeThroughAroundItsCapsuleAndItsGlyphMovesWithTheMicrophone) {
  WebKitWebView* view = open("panel", "panel.html", 412, 86);
  ASSERT_TRUE(view);
  ASSERT_TRUE(spin_until([&] { return called("fit_panel") && host_.is_listening("panel", "brunq://mic-level"); }));
  Picture first;
  ASSERT_TRUE(spin_until([&] {
    first = snapshot(view);
    return first.width > 0 && first.alpha(first.width / 2, first.height / 2) == 255;
  })) << "the capsule never appeared";
  EXPECT_EQ(first.alpha(2, 2), 0) << "top-left corner";
  EXPECT_EQ(first.alpha(first.width - 3, first.height - 3), 0) << "bottom-right corner";

  // A loud microphone sets the listening waves going: two pictures taken apart differ.
  host_.emit("brunq://mic-level", json(0.9));
  Picture before = snapshot(view);
  bool moved = spin_until([&] {
    host_.emit("brunq://mic-level", json(0.9));
    Picture now = snapshot(view);
    return now.width == before.width && now.pixels != before.pixels;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(moved) << "the glyph did not move";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}


// Whether GStreamer has an AAC decoder (the libav plugin) where Debian installs the plugins.
bool aac_decoder_installed() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0", "/usr/lib/aarch64-linux-gnu/gstreamer-1.0",
                          "/usr/lib/gstreamer-1.0"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "libgstlibav.so")) return true;
  return false;
}

// The main window's meeting page over the web build, with the service answered from a table through
// `web_request` and one take, an AAC M4A made by ffmpeg, handed to the page as a file of its own origin.
class MeetingPageGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
    if (!aac_decoder_installed()) {
      if (std::getenv("CI")) FAIL() << "gstreamer1.0-libav is missing";
      GTEST_SKIP() << "gstreamer1.0-libav is not installed";
    }
    const auto take = files_.path() / "take.m4a";
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 -c:a aac "
                             "-movflags +faststart '" + take.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    take_ = read_file(take);
    ASSERT_FALSE(host::embedded_assets().entries().empty()) << "the web build is missing";

    host_.set_download_folder(files_.path() / "Downloads");
    host_.set_invoke_handler([this](host::Invocation call, host::ReplyFn reply) {
      if (call.command == "web_request") {
        const std::string path = call.args.value("path", "");
        if (path == "/meetings/m1/recordings" && take_url_.empty()) held_.push_back(std::move(reply));
        else reply(service(path));
      } else {
        auto answer = answers_.find(call.command);
        reply(answer == answers_.end() ? ordered_json(nullptr) : ordered_json(answer->second));
      }
      return true;
    });
    host::gtk::HostContext context{&host::host_config(), host::embedded_assets(), host::Permissions::standard()};
    auto built = host_.build(std::move(context), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  host::CommandResult service(const std::string& path) {
    const json user = {{"id", "user-1"}, {"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", "Lovelace"},
                       {"email_verified_at", "2026-01-01T00:00:00Z"}};
    const json available = {{"available", true}, {"message", nullptr}};
    if (path == "/state")
      return ordered_json({{"data", {{"user", user}, {"organization", {{"id", "org-1"}, {"name", "Acme"}}},
                                     {"capabilities", {{"meetings.view", true}, {"notes.view", true}}}}}});
    if (path == "/account") return ordered_json({{"data", {{"locale", nullptr}}}});
    if (path == "/meetings/m1")
      return ordered_json({{"data", {{"id", "m1"}, {"title", "Weekly sync"}, {"untitled", false}, {"kind", "meeting"},
                                     {"status", "ready"}, {"started_at", "2026-12-10T09:00:00Z"},
                                     {"duration_seconds", 3}, {"speakers", json::array()},
                                     {"stages", json::array()}, {"folder_ids", json::array()},
                                     {"actions", {{"delete", available}}}}}});
    // The take's own span says 10 s: a clock of 0:03 comes from the media itself.
    if (path == "/meetings/m1/recordings")
      return ordered_json({{"data", {{{"id", "f1"}, {"client_id", "take-a:mixed"}, {"track", "mixed"},
                                      {"start_ms", 0}, {"end_ms", 10000}, {"created_at", "2026-12-10T09:05:00Z"},
                                      {"url", take_url_}, {"download_url", nullptr}}}}});
    if (path == "/meetings/m1/segments")
      return ordered_json({{"data", {{{"id", "s1"}, {"start_ms", 0}, {"end_ms", 900}, {"text", "Hello."},
                                      {"speaker_id", nullptr}, {"channel", "microphone"}}}}});
    if (path.starts_with("/meetings/m1/"))
      return std::unexpected(ordered_json({{"status", 404}, {"message", "Not found"}, {"error", "not_found"}}));
    return ordered_json({{"data", json::array()}});
  }

  WebKitWebView* main_view() { return dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window("main")).view(); }

  test::TempDir data_;
  test::TempDir files_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
  std::string take_;
  std::string take_url_;
  std::vector<host::ReplyFn> held_;  // reads of the recordings before the take has its address
  host::gtk::GtkHost host_;
  std::map<std::string, json> answers_ = {
      {"language_state", {{"remembered", "en"}, {"device", json::array({"en-US"})}}},
      {"preferences", {{"appearance", "light"}}},
      {"account_state", {{"user", {{"id", "user-1"}, {"email", "ada@example.com"}}}}},
      {"app_info", {{"version", "0.3.0"}, {"os", "linux"},
                    {"config", {{"environment", "development"}, {"api_base_url", "https://api.brunq.test"},
                                {"web_app_url", "https://app.brunq.test"}, {"app_id", "x"}, {"update_feed", nullptr}}}}},
  };
};

TEST_F(MeetingPageGtkTest, AnAacTakePlaysAndTheMarkdownExportLandsInTheDownloadFolder) {
  WebKitWebView* view = main_view();
  ASSERT_TRUE(host_.window("main")->navigate("index.html#/meetings/m1"));
  ASSERT_TRUE(spin_until([&] { return !held_.empty(); }));
  // The take reaches the page as a file of its own origin; the held read of the recordings then answers.
  take_url_ = evaluate(view, "URL.createObjectURL(new Blob([Uint8Array.from(atob('" + base64(take_) +
                                 "'), (c) => c.charCodeAt(0))], { type: 'audio/mp4' }))");
  ASSERT_TRUE(take_url_.starts_with("blob:"));
  for (auto& reply : held_) reply(service("/meetings/m1/recordings"));
  const std::string clock = "(document.querySelector('[data-testid=recording-clock]') || {}).textContent || ''";
  // The duration is the media's own, known from its metadata.
  ASSERT_TRUE(spin_until([&] { return evaluate(view, clock) == "0:00 / 0:03"; }, std::chrono::seconds(60)))
      << evaluate(view, clock);
  evaluate(view, "document.querySelector('[data-testid=recording-player] button[aria-label=\"Play\"]').click(); 1");
  ASSERT_TRUE(spin_until([&] {
    std::string text = evaluate(view, clock);
    return text != "0:00 / 0:03" && text.ends_with("/ 0:03");
  }, std::chrono::seconds(30))) << evaluate(view, clock);

  // More menu, its export submenu, then the Markdown file.
  evaluate(view, "document.querySelector('button[aria-label=\"More actions\"]').dispatchEvent("
                 "new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })); 1");
  ASSERT_TRUE(spin_until([&] { return evaluate(view, "String(!!document.querySelector('[data-testid=export-menu]'))") == "true"; }));
  evaluate(view, "document.querySelector('[data-testid=export-menu]').click(); 1");
  const std::string item = "[...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent === 'Markdown (.md)')";
  ASSERT_TRUE(spin_until([&] { return evaluate(view, "String(!!" + item + ")") == "true"; }));
  evaluate(view, item + ".click(); 1");
  const auto saved = files_.path() / "Downloads" / "Weekly sync 2026-12-10.md";
  ASSERT_TRUE(spin_until([&] { return read_file(saved).ends_with("**00:00 Me:** Hello.\n"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(read_file(saved).starts_with("# Weekly sync\n\n_10 December 2026, "));
}

}  // namespace

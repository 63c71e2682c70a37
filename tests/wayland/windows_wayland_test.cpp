// The program's windows on a Wayland desktop whose compositor offers layer-shell (headless sway): the live panel
// is a layer surface in the corner set, above the other windows, without taking the keyboard, and the corner set
// stays through three meetings; the main window tiled to a narrow column lays its page out within it. The same
// steps on an X11 desktop are in tests/shell/panel_gtk_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/backend.h"
#include "awareness/prompt_card.h"
#include "awareness/prompt_window.h"
#include "core/app_state.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"
#include "shell/panel_window.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"
#include "support/evaluate_script.h"
#include "support/main_loop.h"
#include "support/png_rgb.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"

#include <gtk-layer-shell.h>
#include <gtk/gtk.h>

namespace brunq::test {
namespace {

using namespace std::chrono_literals;

// The output is two 534-pixel columns wide: the main window tiled beside another window gets one of them.
constexpr int kWidth = 1068, kHeight = 800;

// The desktop, shared by the program's tests: the toolkit opens its display once a process.
WaylandSession& desktop() {
  static WaylandSession session(WaylandSession::Options{.width = kWidth, .height = kHeight, .xwayland = true});
  return session;
}

// The bounding box of the pixels of `image` that are not the output's black background.
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // right and bottom inclusive; empty when right < left
  bool empty() const { return right < left; }
};
Box painted_box(const RgbImage& image, int x0, int y0, int x1, int y1) {
  Box b{x1, y1, x0 - 1, y0 - 1};
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) != 0) {
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

// A layer surface anchored to the output's top right corner, 16 pixels in, that takes no keyboard.
void expect_top_right_without_keyboard(GtkWindow* layer) {
  EXPECT_TRUE(gtk_layer_get_anchor(layer, GTK_LAYER_SHELL_EDGE_TOP));
  EXPECT_TRUE(gtk_layer_get_anchor(layer, GTK_LAYER_SHELL_EDGE_RIGHT));
  EXPECT_EQ(gtk_layer_get_margin(layer, GTK_LAYER_SHELL_EDGE_TOP), 16);
  EXPECT_EQ(gtk_layer_get_margin(layer, GTK_LAYER_SHELL_EDGE_RIGHT), 16);
  EXPECT_EQ(gtk_layer_get_keyboard_mode(layer), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

class WaylandWindows : public testing::Test {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_WAYLAND(desktop());
    store::reset_preferences_cache_for_tests();
    backend_ = std::make_unique<app::Backend>(host_, app::BackendOptions{.args = {"brunq"}, .workers = 1,
                                                                        .blocking_threads = 1});
    host_.set_invoke_handler([commands = backend_->invoke_handler()](host::Invocation call, host::ReplyFn reply) {
      // The panel's and the card's pages are answered; the main window's page, which needs the service, is not.
      return (call.window == shell::kPanelLabel || call.window == awareness::kPromptLabel) &&
             commands(std::move(call), std::move(reply));
    });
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

  host::gtk::GtkHostWindow& window(std::string_view label) {
    return dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window(label));
  }
  std::optional<RgbImage> grab() {
    auto png = desktop().grab_png();
    return png ? decode_png_rgb(*png) : std::nullopt;
  }

  TempDir home_;
  ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").c_str()};
  ScopedEnv credentials_{"BRUNQ_TEST_CREDENTIALS", "memory"};
  ScopedEnv native_{"BRUNQ_TEST_NATIVE", "fake"};
  host::gtk::GtkHost host_;
  std::unique_ptr<app::Backend> backend_;
};

// Three meetings in a row with the corner set to top right: each time the panel is a layer surface anchored to
// the output's top right corner, 16 pixels in (what the output shows: the panel's pixels there and nowhere
// else), the other application keeps the keyboard, and the setting stays top right in memory and in the file.
TEST_F(WaylandWindows, ThePanelIsALayerInTheCornerSetThroughThreeMeetingsWithoutTakingTheKeyboard) {
  auto other = desktop().open_painted_window(BRUNQ_PAINTED_WINDOW, "other-app", 0x000000);
  ASSERT_TRUE(other) << desktop().log_text();
  EXPECT_TRUE(host_.windows_placeable());  // the settings page offers the corners
  // The main window out of the way: only the panel and the other (black) window are on the output.
  ASSERT_TRUE(host_.window("main")->hide());
  store::change_preferences([](store::SavedPreferences& s) { s.settings.panel_corner = store::PanelCorner::top_right; });
  const auto saved_corner = [] {
    return std::string(store::to_text(store::load_preferences_from(store::preferences_path()).settings.panel_corner));
  };
  for (int meeting = 1; meeting <= 3; ++meeting) {
    SCOPED_TRACE("meeting " + std::to_string(meeting));
    auto shown = shell::show_panel_window(*backend_);
    ASSERT_TRUE(shown) << shown.error().message;
    GtkWindow* panel = window(shell::kPanelLabel).gtk_window();
    ASSERT_TRUE(gtk_layer_is_layer_window(panel));
    expect_top_right_without_keyboard(panel);
    // What the output shows: the panel's capsule with its top right corner inside the 16-pixel margins (its
    // shadow reaches a little further out), and nothing anywhere else.
    Box box, rest;
    ASSERT_TRUE(spin_until([&] {
      return evaluate(window(shell::kPanelLabel).view(), "String(!!document.querySelector('[data-testid=capsule]'))") ==
             "true";
    }, 30s)) << "the panel page never showed its capsule";
    const bool placed = spin_until([&] {
      // What is pending first (a picture taken at every turn of the loop would starve the page of its turns).
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      auto image = grab();
      if (!image) return false;
      box = painted_box(*image, 0, 0, kWidth, kHeight);
      rest = painted_box(*image, 0, 200, kWidth, kHeight);
      return !box.empty() && box.right < kWidth - 4 && box.right > kWidth - 40 && box.top < 40 && rest.empty() &&
             box.left > kWidth - 16 - 412 - 24;
    }, 20s);
    EXPECT_TRUE(placed) << "painted " << box.left << "," << box.top << " to " << box.right << "," << box.bottom
                        << "; below 200: " << (rest.empty() ? "nothing" : "something") << "; the window is "
                        << gtk_widget_get_allocated_width(GTK_WIDGET(panel)) << "x"
                        << gtk_widget_get_allocated_height(GTK_WIDGET(panel)) << ", mapped "
                        << gtk_widget_get_mapped(GTK_WIDGET(panel)) << ", page: "
                        << evaluate(window(shell::kPanelLabel).view(),
                                    "document.querySelector('[data-testid=capsule]') ? 'capsule' : "
                                    "document.body.innerHTML.slice(0, 200)");
    // The other application still has the keyboard.
    auto focused = desktop().window("other-app");
    ASSERT_TRUE(focused);
    EXPECT_TRUE(focused->focused);
    // Everything the page asked for is handled: the corner set stays.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(store::to_text(store::current_preferences().panel_corner), "top_right");
    EXPECT_EQ(saved_corner(), "top_right");
    shell::hide_panel_window(*backend_);
    ASSERT_TRUE(spin_until([&] { return !host_.window(shell::kPanelLabel); }));
  }
}

// A call offer's card is a layer surface at the output's top right, 16 pixels in, that takes no keyboard: the other
// application keeps it.
TEST_F(WaylandWindows, TheCallCardIsALayerAtTheTopRightThatTakesNoKeyboard) {
  auto other = desktop().open_painted_window(BRUNQ_PAINTED_WINDOW, "other-app", 0x000000);
  ASSERT_TRUE(other) << desktop().log_text();
  ASSERT_TRUE(host_.window("main")->hide());
  awareness::show_prompt_card(host_, *backend_->state()->awareness, awareness::OfferCard{"Zoom", 45});
  ASSERT_TRUE(spin_until([&] { return host_.window(awareness::kPromptLabel) != nullptr; }));
  GtkWindow* card = window(awareness::kPromptLabel).gtk_window();
  ASSERT_TRUE(gtk_layer_is_layer_window(card));
  expect_top_right_without_keyboard(card);
  Box box;
  EXPECT_TRUE(spin_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto image = grab();
    if (!image) return false;
    box = painted_box(*image, 0, 0, kWidth, kHeight);
    return !box.empty() && box.right < kWidth - 4 && box.right > kWidth - 40 && box.top < 40 &&
           box.left > kWidth - 16 - 460 - 24;
  }, 20s)) << "painted " << box.left << "," << box.top << " to " << box.right << "," << box.bottom;
  auto focused = desktop().window("other-app");
  ASSERT_TRUE(focused);
  EXPECT_TRUE(focused->focused);
}

// The main window tiled beside another window gets half of the 1068-pixel output: within 10 s the page is laid
// out in that width (its narrow layout), not at the window's own size clipped by the tile.
TEST_F(WaylandWindows, TheMainWindowTiledToANarrowColumnLaysItsPageOutWithinIt) {
  auto other = desktop().open_painted_window(BRUNQ_PAINTED_WINDOW, "other-app", 0x202020);
  ASSERT_TRUE(other) << desktop().log_text();
  ASSERT_TRUE(host_.window("main")->show());
  WebKitWebView* view = window("main").view();
  std::optional<WaylandSession::Window> tile;
  ASSERT_TRUE(spin_until([&] {
    tile = desktop().window("Brunq");
    return tile && tile->width == kWidth / 2;
  }, 10s)) << (tile ? std::to_string(tile->width) : "no window");
  std::string width;
  EXPECT_TRUE(spin_until([&] {
    width = evaluate(view, "`${window.innerWidth} ${document.documentElement.scrollWidth}`");
    return width == "534 534";
  }, 10s)) << "the page's width and the width of what it lays out: " << width;
}

}  // namespace
}  // namespace brunq::test

// The live panel and prompt card pages of the real web build in WebKitGTK on a private X server (run by
// run_with_xvfb.sh): both floating windows are see-through around their content, and the panel's voice glyph
// moves while it hears the microphone.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/assets.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"
#include "host/host_config.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace {

using namespace brunq;
using nlohmann::json;
using brunq::test::spin_until;

// A snapshot of a view's visible area as ARGB32 pixels (alpha in the top byte).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
};

Picture snapshot(WebKitWebView* view) {
  struct Wait {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } wait;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        w->done = true;
      },
      &wait);
  Picture picture;
  if (!spin_until([&] { return wait.done; }) || !wait.surface) return picture;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(wait.surface),
                                                      cairo_image_surface_get_height(wait.surface));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, wait.surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  picture.width = cairo_image_surface_get_width(image);
  picture.height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < picture.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
  }
  cairo_surface_destroy(image);
  cairo_surface_destroy(wait.surface);
  return picture;
}

class WebPagesGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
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
  EXPECT_EQ(picture.alpha(picture.width - 3, picture.height - 3), 0) << "bottom-right corner";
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

}  // namespace

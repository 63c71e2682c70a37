// The Wayland test harness against itself: headless sway with and without XWayland, a native Wayland window of
// another program shown with its colour on the output, and the portal stand-in answering Screenshot calls on
// the session's private bus with a picture of that output (or a refusal).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "portal/portal_standin.h"
#include "support/png_rgb.h"
#include "support/wayland_session.h"

namespace brunq::test {
namespace {

using portal::Answer;
using portal::PortalStandin;
using namespace std::chrono_literals;

// The same value paints the window and is compared with the decoded pixels, so the painter and
// RgbImage::at must agree on one packing of the channels.
constexpr std::uint32_t kColour = 0x3366cc;

// One Screenshot call through the bus as an application makes it: subscribed to its Request's Response
// first, then called; the response code and the "uri" result. None when no answer came.
struct PortalAnswer {
  // The portal's own codes are 0, 1 and 2, so 99 cannot pass for a real response.
  unsigned response = 99;
  std::string uri;
};
// A failed connection or method call records a test failure as well as returning none, so callers
// still assert on the result before reading it.
std::optional<PortalAnswer> call_screenshot(const std::string& bus, bool interactive) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  // GDBus delivers a signal to the context that was thread-default when it was subscribed to. This
  // context must therefore be pushed before the subscription, and the wait below must iterate this
  // same one.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The portal builds the request path from the caller's unique name without its colon and with
  // dots turned to underscores: ":1.42" gives ".../request/1_42/harness1".
  std::string sender = g_dbus_connection_get_unique_name(c) + 1;
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/harness1";
  std::optional<PortalAnswer> answer;
  // The Response may follow the method's reply at once, so subscribing only after the call could
  // miss it. A signal that arrives early waits in the context until the loop below iterates it.
  const guint sub = g_dbus_connection_signal_subscribe(
      c, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* out = static_cast<std::optional<PortalAnswer>*>(data);
        guint32 response = 0;
        GVariant* results = nullptr;
        // The "@a{sv}" hands over a reference to the dictionary, which is dropped below. The "&s"
        // lookup only borrows its text from that dictionary, so the uri is copied into the answer
        // before the unref.
        g_variant_get(params, "(u@a{sv})", &response, &results);
        PortalAnswer a;
        a.response = response;
        const gchar* uri = nullptr;
        if (g_variant_lookup(results, "uri", "&s", &uri)) a.uri = uri;
        g_variant_unref(results);
        *out = a;
      },
      &answer, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // This token must equal the last element of the path subscribed to above, or the Response would
  // go out on a path nobody listens to.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string("harness1"));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
  // Building the tuple consumes the options builder, and the call takes the floating tuple, so
  // neither is freed here. The timeout is 10000 ms and covers only the reply that carries the
  // request handle, not the Response.
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
      "Screenshot", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    EXPECT_EQ(handle, path);
    g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, TRUE);
  }
  // The callback writes into the local answer, so the subscription ends before this function
  // returns.
  g_dbus_connection_signal_unsubscribe(c, sub);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(c);
  return answer;
}

// Gives the file's bytes, or an empty string when the URI has no local path or the file cannot be
// opened; the callers then fail when the picture is decoded.
std::string read_uri(const std::string& uri) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  g_free(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parameter says whether the session runs XWayland, and each test gets a session of its own.
class WaylandHarness : public ::testing::TestWithParam<bool> {
 protected:
  WaylandSession session_{{.width = 640, .height = 480, .xwayland = GetParam()}};
};

TEST_P(WaylandHarness, ANativeWindowShowsOnTheOutputAndThePortalAnswersItsPicture) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), session_.wayland_display());
  // DISPLAY must be set exactly when XWayland runs: a value left over from the surrounding desktop
  // would fail the run without it.
  EXPECT_EQ(std::getenv("DISPLAY") != nullptr, GetParam());

  auto painted = session_.open_painted_window(BRUNQ_PAINTED_WINDOW, "painted-native", kColour);
  ASSERT_TRUE(painted) << session_.log_text();
  EXPECT_FALSE(painted->window.xwayland);
  EXPECT_EQ(painted->window.app_id, "painted-native");
  EXPECT_EQ(painted->window.pid, painted->process.pid());
  // Tiled alone, the window fills the output.
  EXPECT_EQ(painted->window.width, 640);
  EXPECT_EQ(painted->window.height, 480);

  PortalStandin portal({.bus_address = session_.bus_address(),
                        .pictures = session_.dir() / "pictures",
                        .grim_environment = session_.environment()});
  ASSERT_TRUE(portal.ok()) << portal.failure();
  // The window may map before its first painted frame reaches the output: ask again until the picture shows it.
  std::optional<RgbImage> image;
  // Each turn takes a new picture and stops once the centre pixel has the colour. If time runs
  // out, the last picture goes on to the checks below, which then name the points that differ.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = call_screenshot(session_.bus_address(), false);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->response, 0u);
    ASSERT_TRUE(answer->uri.starts_with("file://" + (session_.dir() / "pictures").string())) << answer->uri;
    image = decode_png_rgb(read_uri(answer->uri));
    ASSERT_TRUE(image);
    if (image->at(320, 240) == kColour) break;
  }
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 480u);
  // The four corners and the centre: in a 640 by 480 picture the last column is 639 and the last
  // row 479.
  for (auto [x, y] : {std::pair{0u, 0u}, {639u, 0u}, {320u, 240u}, {0u, 479u}, {639u, 479u}})
    EXPECT_EQ(image->at(x, y), kColour) << x << "," << y;
  // The number of calls depends on how many turns the loop took, so only the last one is checked.
  auto calls = portal.screenshot_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.back().interactive);
}

TEST_P(WaylandHarness, ThePortalAnswersEachKindOfCallAsScripted) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  PortalStandin portal({.bus_address = session_.bus_address(),
                        .non_interactive = Answer::ended,
                        .interactive = Answer::cancelled,
                        .pictures = session_.dir() / "pictures",
                        .grim_environment = session_.environment()});
  ASSERT_TRUE(portal.ok()) << portal.failure();
  struct Case {
    bool interactive;
    unsigned response;
  };
  // The scripted "ended" comes back as response 2 and "cancelled" as 1, both without a uri.
  for (const Case& c : {Case{false, 2}, Case{true, 1}}) {
    auto answer = call_screenshot(session_.bus_address(), c.interactive);
    ASSERT_TRUE(answer) << c.interactive;
    EXPECT_EQ(answer->response, c.response) << c.interactive;
    EXPECT_EQ(answer->uri, "");
  }
  portal.set_screenshot_answers(Answer::ended, Answer::picture);
  auto answer = call_screenshot(session_.bus_address(), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response, 0u);
  EXPECT_TRUE(decode_png_rgb(read_uri(answer->uri)));
  auto calls = portal.screenshot_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ((std::vector<bool>{calls[0].interactive, calls[1].interactive, calls[2].interactive}),
            (std::vector<bool>{false, true, true}));
}

TEST(WaylandHarnessX11, AnXWaylandWindowIsNamedByItsClassBesideTheOutput) {
  WaylandSession session({.width = 640, .height = 480, .xwayland = true});
  BRUNQ_REQUIRE_WAYLAND(session);
  // Floating at 200 by 100, the window keeps its own size, where a window tiled alone would be
  // stretched to the 640 by 480 output.
  auto painted = session.open_painted_window(BRUNQ_PAINTED_WINDOW, "painted-x", 0x00ff00, "x11", true, 200, 100);
  ASSERT_TRUE(painted) << session.log_text();
  EXPECT_TRUE(painted->window.xwayland);
  EXPECT_EQ(painted->window.x_class, "painted-x");
  EXPECT_TRUE(painted->window.floating);
  EXPECT_EQ(painted->window.width, 200);
  EXPECT_EQ(painted->window.height, 100);
}

INSTANTIATE_TEST_SUITE_P(Sway, WaylandHarness, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithXWayland" : "WaylandOnly"; });

}  // namespace
}  // namespace brunq::test

// Window events, the navigation guard and deep links, through the real handlers on the fake host.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless.h"

namespace brunq::test {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessWindows, ClosingMainHidesItAndNothingQuits) {
  Headless app;
  auto r = app.control("window_event", {{"window", "main"}, {"event", "close_requested"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["prevented"], true);
  EXPECT_EQ(window_state(app, "main")["visible"], false);
  EXPECT_EQ(window_state(app, "main")["minimized"], false);
  EXPECT_TRUE(app.invoke("app_info"));  // still running

  // Another window's close request is not intercepted.
  ASSERT_TRUE(app.control("create_window", {{"label", "prompt"}, {"page", "prompt.html"}}));
  r = app.control("window_event", {{"window", "prompt"}, {"event", "close_requested"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["prevented"], false);
  EXPECT_TRUE(window_state(app, "prompt").is_null());

  // A second launch brings main back.
  ASSERT_TRUE(app.control("second_launch", {{"args", {"brunq"}}}));
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_EQ(window_state(app, "main")["visible"], true);
  EXPECT_EQ(window_state(app, "main")["focused"], true);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.finish(), 0);
}

// Without a tray host the icon is never seen: a start in the background shows main, and closing it quits the
// program (nothing could bring a hidden window back, and not every desktop minimises one).
TEST(HeadlessWindows, WithoutATrayHostClosingMainQuits) {
  Headless app(Headless::Options{.args = {"--background"}, .env = {{"BRUNQ_HEADLESS_TRAY_HOST", "none"}}});
  EXPECT_EQ(window_state(app, "main")["visible"], true);
  auto r = app.control("window_event", {{"window", "main"}, {"event", "close_requested"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["prevented"], true);
  // The program ends by itself, its input still open: its process becomes a zombie, left for finish() to reap.
  const auto ended = [pid = app.pid()] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  };
  EXPECT_TRUE(Headless::eventually(ended, 20s));
  EXPECT_EQ(app.finish(), 0);
  int said = 0;
  for (const auto& l : app.logs())
    if (l["message"].get<std::string>().starts_with("no tray host on this desktop")) {
      ++said;
      EXPECT_EQ(l["level"], "info");
    }
  EXPECT_EQ(said, 1);
}

TEST(HeadlessWindows, NavigationGuardDecisionsPerWindow) {
  Headless app;
  ASSERT_TRUE(app.control("create_window", {{"label", "panel"}, {"page", "panel.html"}}));
  ASSERT_TRUE(app.control("create_window", {{"label", "prompt"}, {"page", "prompt.html"}}));
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));

  struct Case {
    const char* url;
    const char* main;
    const char* other;  // panel and prompt
  };
  const Case cases[] = {
      {"http://localhost:1420/", "allow", "allow"},
      {"brunq-ui://localhost/", "allow", "allow"},
      {"brunq-ui://localhost/index.html", "allow", "allow"},
      {"brunq-ui://localhost/panel.html", "allow", "allow"},
      {"brunq-ui://localhost/prompt.html", "allow", "allow"},
      {"brunq-ui://localhost/assets/index-3f2a.js", "allow", "allow"},
      {"https://localhost/assets/app.js", "allow", "allow"},
      {"http://localhost:1420/@vite/client", "allow", "allow"},
      {"http://127.0.0.1:1420/src/main", "allow", "allow"},
      {"http://localhost/node_modules/react", "allow", "allow"},
      {"brunq-ui://localhost/meetings/42?tab=notes", "deny", "allow"},
      {"http://127.0.0.1/settings", "deny", "allow"},
      {"ftp://localhost/file", "allow", "allow"},
      {"data:text/html,hello", "allow", "allow"},
      {"about:blank", "allow", "allow"},
      {"blob:brunq-ui://localhost/5b0d", "allow", "allow"},
      {"asset://localhost/x", "allow", "allow"},
      {"https://example.org/page", "deny", "deny"},
      {"http://localhost.example.org/", "deny", "deny"},
      {"mailto:someone@example.org", "deny", "deny"},
      {"file:///etc/passwd", "deny", "deny"},
      {"javascript:alert(1)", "deny", "deny"},
      {"otherapp://open", "deny", "deny"},
      {"not a url", "deny", "deny"},
  };
  for (const auto& c : cases) {
    for (const char* window : {"main", "panel", "prompt"}) {
      auto d = app.control("navigate", {{"window", window}, {"url", c.url}});
      ASSERT_TRUE(d) << c.url;
      EXPECT_EQ(*d, std::string(window) == "main" ? c.main : c.other) << window << " " << c.url;
    }
  }
  EXPECT_FALSE(app.control("navigate", {{"window", "nowhere"}, {"url", "https://example.org/"}}));
  ASSERT_TRUE(app.invoke("app_info"));

  // In-app routes of main went to its router, with the query; nothing from the other windows.
  std::vector<json> routes;
  for (const auto& e : app.events("brunq://open-path")) {
    EXPECT_EQ(e["to"], "main");
    routes.push_back(e["payload"]);
  }
  EXPECT_EQ(routes, (std::vector<json>{"/meetings/42?tab=notes", "/settings"}));
  EXPECT_EQ(app.deliveries("brunq://open-path").size(), 2u);

  // Web and mail links went to the system's handlers, once per window; nothing else did.
  auto opened = app.control("dump", {{"what", "opened"}});
  ASSERT_TRUE(opened);
  json expected = json::array();
  for (const char* url : {"https://example.org/page", "http://localhost.example.org/", "mailto:someone@example.org"})
    for (int i = 0; i < 3; ++i) expected.push_back(url);
  EXPECT_EQ(*opened, expected);

  // A failing opener still cancels, and says so by scheme only.
  ASSERT_TRUE(app.control("open_fails", {{"on", true}}));
  EXPECT_EQ(*app.control("navigate", {{"window", "prompt"}, {"url", "https://example.org/secret?token=1"}}), "deny");
  auto log = app.wait_log("couldn't open https in the browser");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["level"], "warn");
  EXPECT_EQ((*log)["target"], "brunq_desktop_lib");
  EXPECT_EQ((*log)["message"], "couldn't open https in the browser: no handler for this address");
}

TEST(HeadlessWindows, SettingsLinksOpenTheirRouteInMain) {
  Headless app;
  ASSERT_TRUE(app.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  // The page does not listen yet: the route waits for its listener.
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://settings/general"}}}));
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events("brunq://open-path").empty());
  EXPECT_EQ(window_state(app, "main")["visible"], true);
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 4}}));
  auto first = app.wait_event("brunq://open-path");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"], "/settings/general");
  EXPECT_EQ((*first)["to"], "main");

  const std::pair<const char*, const char*> cases[] = {
      {"io.brunq.desktop://settings/notes/live-panel", "/settings/notes#shortcuts"},
      {"io.brunq.desktop://settings/calendar", "/settings/connections#calendars"},
      {"io.brunq.desktop://settings//help//?x=1#frag", "/settings/help"},
      {"io.brunq.desktop://settings/general/a.b", "/settings/general"},
      {"io.brunq.desktop://settings/Help", "/settings"},
      {"io.brunq.desktop://settings/general/%22%3E%3Cscript%3E", "/settings/general"},
  };
  for (const auto& [url, route] : cases) ASSERT_TRUE(app.control("deep_link", {{"urls", {url}}}));
  ASSERT_TRUE(app.invoke("app_info"));
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://open-path").size() == 7; }, 5s));
  auto events = app.events("brunq://open-path");
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(events.at(i + 1)["payload"], cases[i].second);
}

// A second launch with a lone link of our scheme hands it to the pages as the host's deep-link event, then
// routes it; any other argument only shows main.
TEST(HeadlessWindows, SecondLaunchWithALinkEmitsItAsANewUrl) {
  Headless app;
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 1}}));
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 2}}));
  ASSERT_TRUE(app.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  for (const json& args : {json{"brunq", "otherapp://settings/help"}, json{"brunq", "/tmp/notes.txt"},
                           json{"brunq", "io.brunq.desktop://settings/help", "--background"}})
    ASSERT_TRUE(app.control("second_launch", {{"args", args}}));
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(window_state(app, "main")["visible"], true);

  ASSERT_TRUE(app.control("second_launch", {{"args", {"brunq", "io.brunq.desktop://settings/help"}}}));
  auto route = app.wait_event("brunq://open-path");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["payload"], "/settings/help");
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "deep-link://new-url");
  EXPECT_EQ(events[0]["payload"], json::array({"io.brunq.desktop://settings/help"}));
  EXPECT_EQ(events[1]["event"], "brunq://open-path");
  auto heard = app.deliveries("deep-link://new-url");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["window"], "main");
  EXPECT_EQ(heard[0]["payload"], json::array({"io.brunq.desktop://settings/help"}));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessWindows, MalformedAndForeignLinksAreIgnored) {
  Headless app;
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  ASSERT_TRUE(app.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  size_t logs_before = app.logs().size();
  // One bad element drops the whole list, silently.
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://settings/help", "not a url"}}}));
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://settings/help two"}}}));
  // Other hosts, and auth links with neither code nor error, do nothing; the window stays hidden.
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://other/settings"}}}));
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://auth?state=1"}}}));
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.logs().size(), logs_before);
  EXPECT_EQ(window_state(app, "main")["visible"], false);

  // An auth link with a code shows main; the code is never logged.
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop:///auth/?code=SECRET123"}}}));
  auto log = app.wait_log("no browser sign-in pending");
  ASSERT_TRUE(log);
  EXPECT_EQ(window_state(app, "main")["visible"], true);
  for (const auto& l : app.logs()) EXPECT_EQ(l["message"].get<std::string>().find("SECRET123"), std::string::npos);
}

}  // namespace
}  // namespace brunq::test

namespace brunq::test {
namespace {

TEST(HeadlessWindows, ThePanelFromTheTrayIsPlacedAndFollowsTheCornerSetting) {
  Headless app;
  // 1920 x 1080 with a 40-pixel taskbar.
  ASSERT_TRUE(app.control("screen", {{"monitors", {{{"width", 1920}, {"height", 1080}, {"work_height", 1040}}}},
                                     {"primary", 0}}));
  ASSERT_TRUE(app.control("menu", {{"item", "panel"}}));
  ASSERT_TRUE(Headless::eventually([&] { return window_state(app, "panel")["visible"] == true; }));
  json panel = window_state(app, "panel");
  EXPECT_EQ(panel["x"], 1492);  // top_right, the default
  EXPECT_EQ(panel["y"], 16);
  EXPECT_EQ(panel["focusable"], false);
  EXPECT_EQ(panel["always_on_top"], true);
  std::vector<std::string> names;
  for (const auto& r : app.dump("window_requests"))
    if (r["window"] == "panel") names.push_back(r["request"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"create", "set_capture_protection", "set_position", "show"}));

  // A new corner in the settings moves it.
  ASSERT_TRUE(app.invoke("set_preferences", {{"change", {{"panel_corner", "bottom_right"}}}}));
  ASSERT_TRUE(Headless::eventually([&] { return window_state(app, "panel")["y"] == 938; }))
      << window_state(app, "panel").dump();
  EXPECT_EQ(window_state(app, "panel")["x"], 1492);
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessWindows, MovingThePanelRecordsItsCornerOncePerChange) {
  Headless app;
  ASSERT_TRUE(app.control("create_window", {{"label", "panel"}, {"page", "panel.html"}, {"width", 412},
                                            {"height", 86}, {"x", 1492}, {"y", 16}}));
  auto text_of = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Setup has written the start-at-login flag; the corner is not in the file yet.
  const std::string at_start = text_of(app.app_data_dir() / "preferences.json");
  auto move = [&](int x, int y) {
    ASSERT_TRUE(app.control("window_event", {{"window", "panel"}, {"event", "moved"}, {"x", x}, {"y", y}}));
  };
  // The desktop putting the panel elsewhere (a tiling desktop centres floating windows, half a pixel off the
  // work area's centre): not the user's choice, nothing is written or sent.
  for (auto [x, y] : {std::pair{754, 483}, std::pair{100, 700}}) {
    ASSERT_TRUE(app.control("window_event", {{"window", "panel"}, {"event", "moved"}, {"x", x}, {"y", y},
                                             {"by_user", false}}));
  }
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events("brunq://preferences").empty());
  EXPECT_EQ(text_of(app.app_data_dir() / "preferences.json"), at_start);

  // Within the top-right quarter (the default corner): nothing is written or sent.
  move(1400, 40);
  move(1200, 300);
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events("brunq://preferences").empty());
  EXPECT_EQ(text_of(app.app_data_dir() / "preferences.json"), at_start);

  // A drag to the bottom-left quarter: many moves, one change.
  for (int step = 0; step < 10; ++step) move(700 - step * 60, 600 + step * 30);
  ASSERT_TRUE(app.invoke("app_info"));
  auto events = app.events("brunq://preferences");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["to"], "*");
  EXPECT_EQ(events[0]["payload"]["panel_corner"], "bottom_left");
  std::ifstream in(app.app_data_dir() / "preferences.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"panel_corner\":\"bottom_left\""), std::string::npos) << text;
  auto prefs = app.invoke("preferences");
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ((*prefs)["panel_corner"], "bottom_left");

  // A window exactly on the centre lines counts as right and bottom.
  move(960 - 206, 525 - 43);
  ASSERT_TRUE(app.invoke("app_info"));
  ASSERT_EQ(app.events("brunq://preferences").size(), 2u);
  EXPECT_EQ(app.events("brunq://preferences")[1]["payload"]["panel_corner"], "bottom_right");
}

}  // namespace
}  // namespace brunq::test

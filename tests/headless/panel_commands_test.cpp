// The live panel's commands, `open_in_main`, web pages, start at login and the interface's error reports,
// through brunq-headless on the fake host.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

namespace fs = std::filesystem;

// The panel is followed through its whole life in one instance: no window yet, shown, fitted,
// moved, focused, hidden and shown again. Before the first show, `fit_panel` still answers true
// and `focus_panel` answers null, so a page may call both without checking that a panel exists.
TEST(HeadlessPanel, ShowsFitsFocusesAndCloses) {
  Headless app;
  EXPECT_EQ(app.invoke("fit_panel", {{"width", 300}, {"height", 200}}, "panel"), json(true));  // no panel yet
  EXPECT_EQ(app.invoke("focus_panel", {{"focus", true}}, "panel"), json(nullptr));
  ASSERT_EQ(app.invoke("show_panel", json::object(), "panel"), json(nullptr));
  json panel = window_state(app, "panel");
  // The window is shown without being able to take the focus; only `focus_panel` below turns
  // `focusable` on.
  ASSERT_TRUE(panel.is_object());
  EXPECT_EQ(panel["url"], "brunq-ui://localhost/panel.html");
  EXPECT_EQ(panel["visible"], true);
  EXPECT_EQ(panel["focusable"], false);

  // In the top right corner (the default): it keeps its right and top edges.
  const int x = panel["x"], y = panel["y"], w = panel["width"];
  // Both sizes asked for are out of range and are pulled to the nearest limit: 50 becomes 120
  // wide, 1000 becomes 600 high. `x + w` is the right edge before the call, so the narrower panel
  // has to start at `x + w - 120` to end at the same place.
  EXPECT_EQ(app.invoke("fit_panel", {{"width", 50}, {"height", 1000}}, "panel"), json(true));
  panel = window_state(app, "panel");
  EXPECT_EQ(panel["width"], 120);
  EXPECT_EQ(panel["height"], 600);
  EXPECT_EQ(panel["x"], x + w - 120);
  EXPECT_EQ(panel["y"], y);

  // Dragged into the lower left quarter: the left and bottom edges stay.
  ASSERT_TRUE(app.control("window_event", {{"window", "panel"}, {"event", "moved"}, {"x", 16}, {"y", 400}}));
  // Read again after the move, because the bottom edge `y2 + h2` must come from the dragged
  // position. With the top at 400 and the height still 600 from the fit above, that edge is at
  // 1000, and a height of 200 puts the new top at 800. The answer is false here, where the bottom
  // edge is held, and true above, where the top edge was.
  panel = window_state(app, "panel");
  const int y2 = panel["y"], h2 = panel["height"];
  EXPECT_EQ(app.invoke("fit_panel", {{"width", 300}, {"height", 200}}, "panel"), json(false));
  panel = window_state(app, "panel");
  EXPECT_EQ(panel["x"], 16);
  EXPECT_EQ(panel["y"], y2 + h2 - 200);

  // A failing read is answered as its text.
  const json screen = {{"monitors", json::array({{{"width", 1920}, {"height", 1080}}})}, {"primary", 0}};
  // A copy, so that the plain `screen` can be sent afterwards to end the failure; the steps below
  // need a panel that works again.
  json failing = screen;
  failing["fails"] = {"outer_size"};
  ASSERT_TRUE(app.control("screen", failing));
  EXPECT_EQ(app.invoke("fit_panel", {{"width", 300}, {"height", 200}}, "panel").error(), "the size query failed");
  ASSERT_TRUE(app.control("screen", screen));

  // One call has to do both: make the window focusable and give it the focus.
  EXPECT_EQ(app.invoke("focus_panel", {{"focus", true}}, "panel"), json(nullptr));
  panel = window_state(app, "panel");
  EXPECT_EQ(panel["focusable"], true);
  EXPECT_EQ(panel["focused"], true);

  EXPECT_EQ(app.invoke("hide_panel", json::object(), "panel"), json(nullptr));
  // Polled, since the command may answer before the window is gone. A closed panel reads as null,
  // not as an invisible window.
  EXPECT_TRUE(Headless::eventually([&] { return window_state(app, "panel").is_null(); }));
  // Shown again, it starts unfocusable, and the flag was cleared with it: focus acts again.
  ASSERT_EQ(app.invoke("show_panel", json::object(), "panel"), json(nullptr));
  EXPECT_EQ(window_state(app, "panel")["focusable"], false);
  EXPECT_EQ(app.invoke("focus_panel", {{"focus", true}}, "panel"), json(nullptr));
  EXPECT_EQ(window_state(app, "panel")["focusable"], true);
  EXPECT_EQ(app.finish(), 0);
}

// A refused switch must leave the preferences exactly as they were, and a switch to the value
// already stored must not touch them either. The first is checked through the file's existence and
// text, the second through its write time and the absence of events.
TEST(HeadlessPanel, HidingFromShareIsRefusedWhereTheDesktopCannot) {
  Headless app;
  const fs::path prefs = app.app_data_dir() / "preferences.json";
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://preferences"}, {"handler", 1}}));
  // Nothing is assumed about whether the file is there yet: the state found before the call is the
  // one that must remain after it.
  const bool existed = fs::exists(prefs);
  const std::string before = existed ? read_text(prefs) : "";

  auto hidden = app.invoke("set_panel_hidden_from_share", {{"hidden", true}}, "panel");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "capture protection is not supported on this system");
  EXPECT_EQ(fs::exists(prefs), existed);
  if (existed) {
    EXPECT_EQ(read_text(prefs), before);
  }

  // The file of the first start already says off here; off again writes and announces nothing, and showing
  // the panel asks for no protection.
  ASSERT_TRUE(app.invoke("app_info"));
  const std::string stored = read_text(prefs);
  EXPECT_EQ(json::parse(stored)["panel_hidden_from_share"], false);
  // Comparing the text would miss a rewrite with the same content, so the write time is moved an
  // hour back, where any new write stands out. It is then read back instead of keeping the
  // computed value, as the file system may store it less precisely.
  fs::last_write_time(prefs, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(prefs);
  ASSERT_EQ(app.invoke("set_panel_hidden_from_share", {{"hidden", false}}, "panel"), json(nullptr));
  ASSERT_EQ(app.invoke("show_panel", json::object(), "panel"), json(nullptr));
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_TRUE(app.events("brunq://preferences").empty());
  EXPECT_EQ(fs::last_write_time(prefs), stamp);
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessPanel, HidingFromShareWhereTheDesktopCan) {
  Headless app;
  ASSERT_TRUE(app.control("capture_protection", {{"supported", true}}));
  ASSERT_EQ(app.invoke("set_panel_hidden_from_share", {{"hidden", false}}, "panel"), json(nullptr));
  ASSERT_EQ(app.invoke("show_panel", json::object(), "panel"), json(nullptr));
  EXPECT_EQ(window_state(app, "panel")["capture_protected"], false);
  // The panel is already open when the switch comes, so the new value has to reach the existing
  // window as well as the file.
  ASSERT_EQ(app.invoke("set_panel_hidden_from_share", {{"hidden", true}}, "panel"), json(nullptr));
  EXPECT_TRUE(Headless::eventually([&] { return window_state(app, "panel")["capture_protected"] == true; }));
  EXPECT_EQ(json::parse(read_text(app.app_data_dir() / "preferences.json"))["panel_hidden_from_share"], true);
  // Off was what the first start stored (it began without protection): only the switch on is announced.
  EXPECT_EQ(app.events("brunq://preferences").size(), 1u);
  EXPECT_EQ(app.finish(), 0);
}

// Both pages listen for the same event under different handlers, so an event sent to every window
// would show up as a delivery to the panel. Main is hidden first to show that the command also
// brings it back.
TEST(HeadlessPanel, OpenInMainReachesOnlyTheMainWindow) {
  Headless app;
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  ASSERT_TRUE(app.control("create_window", {{"label", "panel"}, {"page", "panel.html"}}));
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 2}}, "panel"));
  ASSERT_TRUE(app.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  EXPECT_EQ(window_state(app, "main")["visible"], false);

  EXPECT_EQ(app.invoke("open_in_main", {{"path", "/meetings/m1"}}, "panel"), json(nullptr));
  auto event = app.wait_event("brunq://open-path");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "/meetings/m1");
  EXPECT_EQ((*event)["to"], "main");
  EXPECT_TRUE(Headless::eventually([&] { return window_state(app, "main")["visible"] == true; }));
  // Wait for at least one delivery: the loop below would pass without checking anything on an
  // empty list.
  EXPECT_TRUE(Headless::eventually([&] { return !app.deliveries("brunq://open-path").empty(); }));
  for (const json& d : app.deliveries("brunq://open-path")) EXPECT_EQ(d["window"], "main") << d.dump();
  EXPECT_EQ(app.finish(), 0);
}

// The slash is added only where it is missing: `settings` and `/settings` open the same address,
// and an empty path becomes `/`. The query and fragment of `a?b=c#d` go through unescaped.
TEST(HeadlessAppCommands, OpenWebPutsTheSlashInFront) {
  Headless app;
  auto info = app.invoke("app_info");
  ASSERT_TRUE(info);
  const std::string web = (*info)["config"]["web_app_url"];
  for (const char* path : {"settings", "/settings", "", "a?b=c#d"})
    EXPECT_EQ(app.invoke("open_web", {{"path", path}}), json(nullptr)) << path;
  // The whole list is compared, so this also checks the order and that each call opened exactly
  // one address.
  EXPECT_EQ(app.dump("opened"),
            json({web + "/settings", web + "/settings", web + "/", web + "/a?b=c#d"}));
  ASSERT_TRUE(app.control("open_fails", {{"on", true}}));
  auto failed = app.invoke("open_web", {{"path", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler for this address");
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessAppCommands, SetLoginItemWritesTheEntryAndTheFlagOnce) {
  // Both instances below run on this one home folder, so the second one starts from what the first
  // left and what the test writes in between.
  TempDir home;
  const fs::path prefs = home / "data" / "io.brunq.desktop" / "preferences.json";
  const fs::path entry = home / "config" / "autostart" / "io.brunq.desktop.desktop";
  // The default was applied before: start-up leaves the entry alone, and the command does not rewrite the file.
  const std::string saved = "{\"login_item_default_applied\":true,  \"panel_corner\":\"top_left\"}";
  write_text(prefs, saved);
  {
    Headless app(Headless::Options{.home = home.path()});
    EXPECT_EQ(app.invoke("login_item_enabled"), json(false));
    // The answer is the state after the change, true for on and false for off. On writes an
    // autostart entry that starts the program with `--background`; off removes the file itself.
    EXPECT_EQ(app.invoke("set_login_item", {{"enabled", true}}), json(true));
    EXPECT_NE(read_text(entry).find("--background"), std::string::npos);
    EXPECT_EQ(app.invoke("login_item_enabled"), json(true));
    EXPECT_EQ(read_text(prefs), saved);
    EXPECT_EQ(app.invoke("set_login_item", {{"enabled", false}}), json(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(app.finish(), 0);
  }
  // Without the flag: the change sets it.
  write_text(prefs, "{\"login_item_default_applied\":false}");
  // The folder used by the first half has to go before a plain file can take its name. With a file
  // where the folder belongs, no entry can be written beneath it, so the command must answer with
  // an error.
  fs::remove_all(home / "config" / "autostart");
  write_text(home / "config" / "autostart", "a file");  // start-up's default fails; the flag is set by it
  {
    Headless app(Headless::Options{.home = home.path()});
    auto r = app.invoke("set_login_item", {{"enabled", true}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().get<std::string>().empty());
    EXPECT_EQ(app.finish(), 0);
  }
}

// Turning the login item off counts as a choice too, so it sets the flag just as turning it on
// would.
TEST(HeadlessAppCommands, SetLoginItemSetsTheFlagWhenItWasFalse) {
  Headless app(Headless::Options{.start = false});
  const fs::path prefs = app.app_data_dir() / "preferences.json";
  app.start();
  ASSERT_TRUE(app.invoke("app_info"));  // setup has run: the default applied and the flag set
  // Written while the program runs, after setup has already set the flag. The command must
  // therefore go by the file as it is now: relying on a remembered true would leave false on disk.
  write_text(prefs, "{\"login_item_default_applied\":false}");
  EXPECT_EQ(app.invoke("set_login_item", {{"enabled", false}}), json(false));
  EXPECT_EQ(json::parse(read_text(prefs))["login_item_default_applied"], true);
  EXPECT_EQ(app.finish(), 0);
}

// An error may come as an object with named fields or as an array with the four values in order.
// In the object only `message` is required: the others may be missing, null or empty, and an
// unknown field is ignored. The array must have all four places, with null for a value that is
// absent.
TEST(HeadlessAppCommands, ReportErrorTakesBothShapesAndRefusesMalformedOnes) {
  Headless app;  // development: no client, nothing leaves the machine
  const json accepted[] = {
      {{"message", "m"}},
      {{"name", "TypeError"}, {"message", "m"}, {"stack", "at f"}, {"window", "panel"}, {"other", 1}},
      {{"name", nullptr}, {"message", "m"}, {"stack", nullptr}, {"window", nullptr}},
      {{"name", ""}, {"message", "m"}},
      json::array({"TypeError", "m", nullptr, "main"}),
  };
  for (const json& error : accepted) EXPECT_EQ(app.invoke("report_error", {{"error", error}}), json(nullptr)) << error;
  const std::pair<json, std::string> refused[] = {
      {{{"name", "n"}}, "missing field `message`"},
      {{{"message", 3}}, "invalid type: number, expected a string"},
      {"boom", "invalid type: string, expected struct WebError"},
      {json::array({"n", "m", nullptr}), "invalid length 3, expected struct WebError with 4 elements"},
  };
  for (const auto& [error, why] : refused) {
    auto r = app.invoke("report_error", {{"error", error}});
    ASSERT_FALSE(r) << error;
    // `rfind` with position 0 can match only at the start, so this is a prefix check: the text
    // must begin by naming the argument and the command.
    EXPECT_EQ(r.error().get<std::string>().rfind("invalid argument `error` of command `report_error`: ", 0), 0u)
        << r.error();
    // Only the first 14 characters of `why` are compared, which is the kind of error: `missing
    // field `, `invalid type: ` or `invalid length`.
    EXPECT_NE(r.error().get<std::string>().find(why.substr(0, 14)), std::string::npos) << r.error();
  }
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test

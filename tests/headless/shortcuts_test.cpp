// The global shortcuts of a recording through brunq-headless: what is registered when, taken combinations,
// and what each press does to the panel, the preferences and the pages.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless.h"

namespace brunq::test {
namespace {

// The order counts: the tests compare this list with the dump by ==, so the same eight
// accelerators in another order would fail.
const std::vector<std::string> kAll = {
    "Control+Alt+Shift+Backslash", "Control+Alt+Shift+ArrowLeft", "Control+Alt+Shift+ArrowRight",
    "Control+Alt+Shift+ArrowUp",   "Control+Alt+Shift+ArrowDown", "Control+Alt+Shift+KeyP",
    "Control+Alt+Shift+KeyS",      "Control+Alt+Shift+KeyA",
};

std::vector<std::string> registered(Headless& app) {
  // value() throws when the control command failed, so a broken dump ends the test instead of
  // passing for an empty list.
  return app.control("dump", {{"what", "shortcuts"}}).value().get<std::vector<std::string>>();
}

bool registered_becomes(Headless& app, const std::vector<std::string>& expected) {
  // Polled, since registration may follow the change that causes it with a delay. The whole list
  // must match, so one accelerator too many or too few keeps it waiting. An empty `expected` holds
  // at once if nothing is registered yet, so wait for kAll before waiting for the removal.
  return Headless::eventually([&] { return registered(app) == expected; });
}

std::string file_text(const std::filesystem::path& p) {
  // A file that can't be opened reads as an empty string, so a search in it finds nothing.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Without a panel in the dump this is null. Indexing that temporary gives null again, so a polled
// `["visible"] == true` is just false until the panel exists.
json panel_state(Headless& app) { return app.control("dump", {{"what", "windows"}}).value().value("panel", json(nullptr)); }

void press(Headless& app, const std::string& code) {
  // A failed ASSERT leaves this helper, not the test that called it; the test goes on with its
  // next line.
  ASSERT_TRUE(app.control("press_shortcut", {{"accelerator", "Control+Alt+Shift+" + code}}));
}

TEST(HeadlessShortcuts, RegisteredOnlyWhileARecordingRunsWithTheSwitchOn) {
  Headless app;
  EXPECT_TRUE(registered(app).empty());  // idle
  EXPECT_FALSE(app.control("press_shortcut", {{"accelerator", "Control+Alt+Shift+KeyP"}}));

  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  ASSERT_TRUE(registered_becomes(app, kAll)) << json(registered(app)).dump();

  ASSERT_TRUE(app.invoke("set_preferences", {{"change", {{"panel_shortcuts", false}}}}));
  ASSERT_TRUE(registered_becomes(app, {}));
  ASSERT_TRUE(app.invoke("set_preferences", {{"change", {{"panel_shortcuts", true}}}}));
  ASSERT_TRUE(registered_becomes(app, kAll));

  // The switch is on again here, so it is the end of the recording alone that must empty the list.
  ASSERT_TRUE(app.control("recording", {{"active", false}}));  // the stop
  ASSERT_TRUE(registered_becomes(app, {}));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, ATakenCombinationIsLoggedAndTheOthersRegister) {
  Headless app;
  // Set before the recording starts, because that start is what makes the app try to register the
  // keys.
  ASSERT_TRUE(app.control("shortcut_taken", {{"accelerators", {"Control+Alt+Shift+KeyS"}}}));
  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  auto line = app.wait_log("shortcuts: KeyS is taken: ");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "info");
  EXPECT_EQ((*line)["target"], "brunq_desktop_lib::shortcuts");
  // std::erase keeps the order of the remaining seven, which the comparison by == needs.
  std::vector<std::string> seven = kAll;
  std::erase(seven, "Control+Alt+Shift+KeyS");
  EXPECT_TRUE(registered_becomes(app, seven)) << json(registered(app)).dump();
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, ArrowsMoveThePanelOneStepAndSaveTheCorner) {
  Headless app;
  // The positions expected below depend on this screen, so it is set before the panel is shown.
  ASSERT_TRUE(app.control("screen", {{"monitors", {{{"width", 1920}, {"height", 1080}, {"work_height", 1040}}}},
                                     {"primary", 0}}));
  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  ASSERT_TRUE(registered_becomes(app, kAll));
  ASSERT_TRUE(app.control("menu", {{"item", "panel"}}));
  ASSERT_TRUE(Headless::eventually([&] { return panel_state(app)["visible"] == true; }));
  const auto prefs_file = app.app_data_dir() / "preferences.json";

  press(app, "ArrowDown");  // from top_right
  auto ev = app.wait_event("brunq://preferences");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"]["panel_corner"], "bottom_right");
  EXPECT_EQ((*ev)["to"], "*");
  // Read without waiting: the file must already hold the new corner when the event is seen. The
  // window's move is polled instead, as it may come later.
  EXPECT_NE(file_text(prefs_file).find("\"panel_corner\":\"bottom_right\""), std::string::npos);
  ASSERT_TRUE(Headless::eventually([&] { return panel_state(app)["y"] == 938; }));
  // Down changes top_right to bottom_right, so just the vertical half of the corner moves and x
  // belongs to the right side still.
  EXPECT_EQ(panel_state(app)["x"], 1492);

  press(app, "ArrowLeft");
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://preferences").size() == 2; }));
  EXPECT_EQ(app.events("brunq://preferences")[1]["payload"]["panel_corner"], "bottom_left");
  ASSERT_TRUE(Headless::eventually([&] { return panel_state(app)["x"] == 16; }));

  const std::string before = file_text(prefs_file);
  press(app, "ArrowLeft");  // already on the left
  // That nothing happens can't be waited for, so one more round trip through the app gives a stray
  // event the time to show up before the count.
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_EQ(app.events("brunq://preferences").size(), 2u);
  EXPECT_EQ(file_text(prefs_file), before);
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, BackslashTogglesThePanelAndAShowsItAndAsksThePanelOnly) {
  Headless app;
  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  ASSERT_TRUE(registered_becomes(app, kAll));
  ASSERT_TRUE(app.control("menu", {{"item", "panel"}}));
  ASSERT_TRUE(Headless::eventually([&] { return panel_state(app)["visible"] == true; }));
  // The whole state is kept, so the later comparison covers whatever the dump tells of the panel,
  // not just its visibility.
  const json shown = panel_state(app);

  press(app, "Backslash");
  EXPECT_EQ(panel_state(app)["visible"], false);
  press(app, "Backslash");
  EXPECT_EQ(panel_state(app), shown);  // the same window, in the same place

  // Both windows listen, so an event sent to every window would be delivered twice, once to each
  // handler.
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://answer-last-question"}, {"handler", 1}}, "panel"));
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://answer-last-question"}, {"handler", 2}}, "main"));
  // Hidden first, so that the panel being visible after KeyA can come from KeyA alone.
  press(app, "Backslash");
  ASSERT_EQ(panel_state(app)["visible"], false);
  press(app, "KeyA");
  EXPECT_EQ(panel_state(app)["visible"], true);
  ASSERT_TRUE(Headless::eventually([&] { return !app.deliveries("brunq://answer-last-question").empty(); }));
  // The wait above ends with the first delivery; this round trip leaves time for a second one, to
  // the main window, before the exact count.
  ASSERT_TRUE(app.invoke("app_info"));
  auto delivered = app.deliveries("brunq://answer-last-question");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["window"], "panel");
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, PPausesAndReleasesDoNothing) {
  Headless app;
  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  ASSERT_TRUE(registered_becomes(app, kAll));
  // The release goes first. If it acted too, it would log apply_paused(true) and the press
  // apply_paused(false), which makes two lines where the count below wants one.
  ASSERT_TRUE(app.control("press_shortcut", {{"accelerator", "Control+Alt+Shift+KeyP"}, {"state", "released"}}));
  press(app, "KeyP");
  auto line = app.wait_log("recording: apply_paused(");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["message"], "recording: apply_paused(true)");
  ASSERT_TRUE(app.invoke("app_info"));
  size_t pauses = 0;
  for (const auto& l : app.logs())
    if (l["message"].get<std::string>().starts_with("recording: apply_paused(")) ++pauses;
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(app.finish(), 0);
}


std::size_t log_count(Headless& app, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : app.logs())
    if (l["message"].get<std::string>().starts_with(prefix)) ++n;
  return n;
}

// `brunq --action NAME` from the desktop's keyboard settings: handed to the running copy, where it does what the
// key does while the shortcuts are on, and nothing otherwise; it never shows a window nor starts a copy.
TEST(HeadlessShortcuts, CommandLineActionsRunInTheRunningCopyWhileTheShortcutsAreOn) {
  Headless app;
  // The closed main window must stay hidden through all the actions; its visibility is checked
  // after the last of them.
  ASSERT_TRUE(app.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  // The launches get the running app's own environment, so that they look for a running copy where
  // this one is.
  const auto env = app.environment();
  const auto action = [&env](std::string name) { return Headless::run_once({"--action", std::move(name)}, env); };

  // Status 0 says that the running copy took the action, not that it did anything; what came of it
  // is in that copy's log.
  EXPECT_EQ(action("pause"), 0);  // idle: taken, and ignored
  ASSERT_TRUE(app.wait_log("shortcuts: pause ignored: the shortcuts are off"));

  ASSERT_TRUE(app.control("recording", {{"active", true}}));
  ASSERT_TRUE(registered_becomes(app, kAll));
  EXPECT_EQ(action("pause"), 0);
  // Waits for the pause before sending the same action again: the second one toggles it back, to
  // apply_paused(false).
  ASSERT_TRUE(Headless::eventually([&] { return log_count(app, "recording: apply_paused(true)") == 1; }));
  EXPECT_EQ(action("pause"), 0);
  ASSERT_TRUE(Headless::eventually([&] { return log_count(app, "recording: apply_paused(false)") == 1; }));
  EXPECT_EQ(action("panel-down"), 0);  // from top_right
  auto moved = app.wait_event("brunq://preferences");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["payload"]["panel_corner"], "bottom_right");

  ASSERT_TRUE(app.invoke("set_preferences", {{"change", {{"panel_shortcuts", false}}}}));
  ASSERT_TRUE(registered_becomes(app, {}));
  EXPECT_EQ(action("pause"), 0);
  // The ignored action from the idle phase is in the log already, so this one is the second.
  ASSERT_TRUE(Headless::eventually(
      [&] { return log_count(app, "shortcuts: pause ignored: the shortcuts are off") == 2; }));
  ASSERT_TRUE(app.invoke("app_info"));
  // One line for true and one for false; the two ignored actions added none.
  EXPECT_EQ(log_count(app, "recording: apply_paused("), 2u);
  EXPECT_EQ((*app.control("dump", {{"what", "windows"}}))["main"]["visible"], false);

  // What is not an action is refused by the launch itself; the running copy hears nothing of it.
  std::string said;
  // The launch's status tells the cases apart: 0 handed over, 1 no running copy, 2 a wrong or
  // missing action name.
  EXPECT_EQ(Headless::run_once({"--action", "fly"}, env, 30s, &said), 2);
  EXPECT_NE(said.find("--action takes one of: toggle-panel, panel-left, panel-right, panel-up, panel-down, pause, "
                      "screenshot, answer"),
            std::string::npos)
      << said;
  EXPECT_EQ(Headless::run_once({"--action"}, env), 2);
  EXPECT_EQ(app.finish(), 0);

  // With no copy running, the action starts none.
  said.clear();
  EXPECT_EQ(Headless::run_once({"--action", "pause"}, env, 30s, &said), 1);
  EXPECT_NE(said.find("--action pause: Brunq is not running"), std::string::npos) << said;
}

TEST(HeadlessShortcuts, AppInfoNamesWhereTheKeysWorkAndEachActionsCommand) {
  Headless app;
  auto info = app.invoke("app_info");
  ASSERT_TRUE(info);
  const json& shortcuts = (*info)["shortcuts"];
  EXPECT_EQ(shortcuts["keys"], "anywhere");
  // The commands must carry the resolved absolute path, so the expected one is made canonical too;
  // canonical() throws if the program does not exist.
  const std::string program = std::filesystem::canonical(Headless::program()).string();
  std::vector<std::string> commands;
  for (const auto& c : shortcuts["commands"]) {
    EXPECT_EQ(c["command"], program + " --action " + c["action"].get<std::string>());
    commands.push_back(c["action"]);
  }
  // The same order as kAll, from Backslash to KeyA. This also catches an empty list, over which
  // the loop above would check nothing.
  EXPECT_EQ(commands, (std::vector<std::string>{"toggle-panel", "panel-left", "panel-right", "panel-up", "panel-down",
                                                "pause", "screenshot", "answer"}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test

// The tray menu for each state: which items, in which order, with which labels.
#include <gtest/gtest.h>

#include "shell/tray_menu.h"
#include "store/translations.h"

namespace brunq::shell {
namespace {

// Feeds hand-made states to build_tray_menu and checks the menu it returns, with no host or
// toolkit running. ids() turns a menu into a list of ids with a dash for each separator, so a case
// can state order and grouping in one comparison; item() finds one entry for checks on its label.
// The tests start from base_state() and then set only the fields they need.
std::vector<std::string> ids(const host::Menu& m) {
  std::vector<std::string> out;
  for (const auto& i : m.items) out.push_back(i.separator ? "-" : i.id);
  return out;
}

// The reference points into the menu passed in, so it is good only while that menu lives; a
// temporary menu lasts to the end of the full expression that uses it. A missing id throws, which
// fails the test instead of reading a wrong entry.
const host::MenuItem& item(const host::Menu& m, std::string_view id) {
  for (const auto& i : m.items)
    if (i.id == id) return i;
  throw std::runtime_error("no item " + std::string(id));
}

// Signed out and not recording, with the locale left at its default, which yields the English
// labels.
TrayMenuState base_state() {
  TrayMenuState s;
  s.version = "0.3.0";
  s.environment = "production";
  s.has_update_feed = true;
  return s;
}

TEST(TrayMenu, ShapesFollowTheState) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool signed_in, recording, feed;
    std::optional<std::string> email;
    V expected;
  };
  // Being signed in decides first: a recording without a session, even with an e-mail, gives the
  // same entries as plain signed out.
  const Case cases[] = {
      {"signed out", false, false, true, std::nullopt, V{"open", "-", "version", "updates", "-", "quit"}},
      {"signed out while recording", false, true, true, "a@b.c", V{"open", "-", "version", "updates", "-", "quit"}},
      {"signed out, no feed", false, false, false, std::nullopt, V{"open", "-", "version", "-", "quit"}},
      {"idle", true, false, true, "a@b.c",
       V{"open", "record", "settings", "email", "-", "version", "updates", "-", "quit"}},
      {"idle, no e-mail", true, false, true, std::nullopt,
       V{"open", "record", "settings", "-", "version", "updates", "-", "quit"}},
      {"recording", true, true, true, "a@b.c",
       V{"open", "workspace", "panel", "mute", "pause", "end", "settings", "email", "-", "version", "updates", "-",
         "quit"}},
      {"recording, no feed", true, true, false, std::nullopt,
       V{"open", "workspace", "panel", "mute", "pause", "end", "settings", "-", "version", "-", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayMenuState s = base_state();
    s.signed_in = c.signed_in;
    s.recording = c.recording;
    s.has_update_feed = c.feed;
    s.email = c.email;
    EXPECT_EQ(ids(build_tray_menu(s)), c.expected);
  }
}

TEST(TrayMenu, OnlyTheVersionAndTheEmailAreDisabled) {
  TrayMenuState s = base_state();
  s.signed_in = true;
  s.recording = true;
  s.email = "someone@example.org";
  auto menu = build_tray_menu(s);
  for (const auto& i : menu.items) {
    if (i.separator) continue;
    EXPECT_EQ(i.enabled, i.id != "version" && i.id != "email") << i.id;
    EXPECT_FALSE(i.checked) << i.id;
  }
  EXPECT_EQ(item(menu, "email").label, "someone@example.org");
  EXPECT_EQ(item(menu, "version").label, "Brunq 0.3.0 · production");
}

TEST(TrayMenu, MuteAndPauseLabelsFollowTheirSwitches) {
  TrayMenuState s = base_state();
  s.signed_in = s.recording = true;
  auto menu = build_tray_menu(s);
  EXPECT_EQ(item(menu, "mute").label, "Mute my microphone");
  EXPECT_EQ(item(menu, "pause").label, "Stop listening");
  // The label names what a choice will do, so setting a switch turns it round: muted gives the
  // unmute label.
  s.muted = s.paused = true;
  menu = build_tray_menu(s);
  EXPECT_EQ(item(menu, "mute").label, "Unmute my microphone");
  EXPECT_EQ(item(menu, "pause").label, "Start listening");
  EXPECT_EQ(item(menu, "end").label, "End meeting");
  EXPECT_EQ(item(menu, "workspace").label, "Open meeting workspace");
  EXPECT_EQ(item(menu, "panel").label, "Show live panel");
  EXPECT_EQ(item(menu, "settings").label, "Settings…");
}

TEST(TrayMenu, LabelsComeFromTheLocaleThenEnglishThenTheKey) {
  TrayMenuState s = base_state();
  s.locale = "de";
  EXPECT_EQ(tray_label(s, "desktop.tray.quit"), store::translate("de", "desktop.tray.quit"));
  // Without this the check above would also pass if both sides had fallen back to English.
  EXPECT_NE(tray_label(s, "desktop.tray.quit"), "Quit Brunq");
  s.locale = "xx";
  EXPECT_EQ(tray_label(s, "desktop.tray.quit"), "Quit Brunq");
  EXPECT_EQ(tray_label(s, "desktop.tray.no_such_key"), "desktop.tray.no_such_key");
  // The version item is never translated.
  s.locale = "ja";
  EXPECT_EQ(item(build_tray_menu(s), "version").label, "Brunq 0.3.0 · production");
}

}  // namespace
}  // namespace brunq::shell

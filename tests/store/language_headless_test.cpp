// The language commands through brunq-headless: the real dispatcher, argument reading and data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/translations.h"
#include "support/headless.h"

namespace brunq::test {
namespace {

// A file that cannot be opened gives a marker instead of an empty string, so a failed comparison
// tells a missing file from an empty one.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The empty variables count as unset, which leaves LANG to name the locale. LANGUAGE gives fr-CH
// and fr, and LANG gives fr-CH again, which is dropped as a duplicate, so the device list is
// fr-CH, fr.
Headless::Options french_desktop() {
  Headless::Options o;
  o.env = {{"LANGUAGE", "fr_CH:fr"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "fr_CH.UTF-8"}};
  return o;
}

TEST(HeadlessLanguage, RememberStateAndShownAcrossARestart) {
  // Declared outside the inner block so that the folder outlives the first app and the second one
  // starts on the same data.
  TempDir home;
  auto options = french_desktop();
  options.home = home.path();
  {
    Headless app(options);
    auto state = app.invoke("language_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, json::parse(R"({"remembered":null,"device":["fr-CH","fr"]})"));

    // Both commands answer JSON null on success. They write to one file but set separate keys, so
    // the second call must keep what the first one stored.
    EXPECT_EQ(app.invoke("remember_language", {{"choice", "de"}}), json(nullptr));
    EXPECT_EQ(app.invoke("set_shown_language", {{"locale", "pt-BR"}}), json(nullptr));
    EXPECT_EQ(read_text(app.app_data_dir() / "language.json"), R"({"remembered":"de","shown":"pt-BR"})");

    // Case matters in a tag: the region must be upper case and the language lower case. The error
    // repeats the refused text.
    EXPECT_EQ(app.invoke("remember_language", {{"choice", "en-us"}}).error(), "not a language tag: en-us");
    EXPECT_EQ(app.invoke("set_shown_language", {{"locale", "EN"}}).error(), "not a language tag: EN");
    // Null clears the remembered choice. The key stays in the file as null, and the shown language
    // is not touched.
    EXPECT_EQ(app.invoke("remember_language", {{"choice", nullptr}}), json(nullptr));
    EXPECT_EQ(read_text(app.app_data_dir() / "language.json"), R"({"remembered":null,"shown":"pt-BR"})");
    EXPECT_EQ(app.finish(), 0);
  }
  Headless again(options);
  auto state = again.invoke("language_state");
  ASSERT_TRUE(state);
  // The restarted app must see the cleared value and not the earlier "de".
  EXPECT_EQ((*state)["remembered"], nullptr);
  EXPECT_EQ(again.finish(), 0);
}

TEST(HeadlessLanguage, AChangedChoiceGoesToEveryWindowOnce) {
  Headless app;
  EXPECT_EQ(app.invoke("remember_language", {{"choice", "de"}}), json(nullptr));
  // The same choice again changes nothing and tells nobody; a refused one neither.
  EXPECT_EQ(app.invoke("remember_language", {{"choice", "de"}}, "panel"), json(nullptr));
  // Refused for its lower-case region, so it must not show up among the events below.
  EXPECT_FALSE(app.invoke("remember_language", {{"choice", "de-de"}}));
  // Clearing the choice is a change too, so it sends an event with a null payload.
  EXPECT_EQ(app.invoke("remember_language", {{"choice", nullptr}}), json(nullptr));
  // Events keep their order: the second one seen means any from the calls between would have come first.
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://language").size() >= 2; }));
  EXPECT_EQ(app.events("brunq://language"),
            (std::vector<json>{{{"event", "brunq://language"}, {"payload", "de"}, {"to", "*"}},
                               {{"event", "brunq://language"}, {"payload", nullptr}, {"to", "*"}}}));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessLanguage, AVisiblePromptWindowSurvivesALanguageChange) {
  Headless app;
  // The window has to exist before the language changes, otherwise the dump would say nothing
  // about it surviving.
  ASSERT_TRUE(app.control("create_window", {{"label", "prompt"}, {"page", "prompt.html"}}));
  EXPECT_EQ(app.invoke("set_shown_language", {{"locale", "de"}}), json(nullptr));
  auto windows = app.control("dump", {{"what", "windows"}});
  ASSERT_TRUE(windows);
  // The quotes are part of the search, so the page name prompt.html alone does not count as a
  // match.
  EXPECT_NE(windows->dump().find("\"prompt\""), std::string::npos) << windows->dump();
  EXPECT_EQ(app.finish(), 0);
}

// Answers an empty string when the dump fails or holds no quit item, so callers can poll it before
// the tray is ready.
std::string tray_quit_label(Headless& app) {
  auto tray = app.control("dump", {{"what", "tray"}});
  if (!tray) return "";
  for (const auto& item : (*tray)["brunq"]["menu"])
    if (item["id"] == "quit") return item["label"];
  return "";
}

TEST(HeadlessLanguage, TheTrayFollowsTheShownLanguageAndKeepsItAtTheNextStart) {
  TempDir home;
  Headless::Options options;
  options.home = home.path();
  const std::string german = store::translate("de", "desktop.tray.quit");
  // The German label must differ from the English one, or the waits below would pass on an
  // untranslated tray.
  ASSERT_NE(german, "Quit Brunq");
  {
    Headless app(options);
    // Waiting for the English label first shows that the German one comes from the command and was
    // not there from the start.
    EXPECT_TRUE(Headless::eventually([&] { return tray_quit_label(app) == "Quit Brunq"; }));
    EXPECT_EQ(app.invoke("set_shown_language", {{"locale", "de"}}), json(nullptr));
    EXPECT_TRUE(Headless::eventually([&] { return tray_quit_label(app) == german; })) << tray_quit_label(app);
    EXPECT_EQ(app.finish(), 0);
  }
  Headless again(options);
  // No language command is sent to this second app, so the German label has to come from what the
  // first one saved in the shared home.
  EXPECT_TRUE(Headless::eventually([&] { return tray_quit_label(again) == german; })) << tray_quit_label(again);
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace brunq::test

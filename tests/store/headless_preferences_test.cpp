// `preferences` and `set_preferences` through the real back end on the fake host.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless.h"

namespace brunq::test {
namespace {

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(HeadlessPreferences, ReadChangeAndAnUnchangedChange) {
  Headless app;
  auto prefs = app.app_data_dir() / "preferences.json";
  auto shown = app.invoke("preferences");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["appearance"], "system");
  EXPECT_EQ((*shown)["account"]["ignored_call_apps"], json::array());
  EXPECT_EQ(shown->size(), 7u);

  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://preferences"}, {"handler", 1}}));
  auto changed = app.invoke("set_preferences", {{"change", {{"appearance", "dark"}}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["appearance"], "dark");
  auto event = app.wait_event("brunq://preferences");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], *changed);
  auto bytes = read_bytes(prefs);
  EXPECT_NE(bytes.find("\"appearance\":\"dark\""), std::string::npos) << bytes;

  // Setting the value it already has answers the same payload, writes nothing and emits nothing.
  auto same = app.invoke("set_preferences", {{"change", {{"appearance", "dark"}}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *changed);
  auto read_back = app.invoke("preferences");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, *changed);
  EXPECT_EQ(app.events("brunq://preferences").size(), 1u);
  EXPECT_EQ(read_bytes(prefs), bytes);

  auto rejected = app.invoke("set_preferences", {{"change", {{"panel_corner", "Top_Left"}}}});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "invalid argument `change` of command `set_preferences`: unknown variant `Top_Left`, expected one of "
            "`top_left`, `top_right`, `bottom_left`, `bottom_right`");
  EXPECT_EQ(read_bytes(prefs), bytes);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test

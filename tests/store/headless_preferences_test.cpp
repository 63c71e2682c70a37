// `preferences` and `set_preferences` through the real back end on the fake host.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless.h"

namespace brunq::test {
namespace {

// Binary mode keeps the bytes exactly as written, so two reads can be compared for an untouched
// file. A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The steps build on each other: one real change is made, then a repeated and a refused change are
// both checked against the bytes that the first one left.
TEST(HeadlessPreferences, ReadChangeAndAnUnchangedChange) {
  Headless app;
  auto prefs = app.app_data_dir() / "preferences.json";
  auto shown = app.invoke("preferences");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["appearance"], "system");
  EXPECT_EQ((*shown)["account"]["ignored_call_apps"], json::array());
  // Pins the number of top-level keys, so adding or removing a preference has to be reflected
  // here.
  EXPECT_EQ(shown->size(), 7u);

  // The listener is registered before the change, so it is already in place when the event goes
  // out.
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://preferences"}, {"handler", 1}}));
  auto changed = app.invoke("set_preferences", {{"change", {{"appearance", "dark"}}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["appearance"], "dark");
  auto event = app.wait_event("brunq://preferences");
  ASSERT_TRUE(event);
  // The event carries the same full set of preferences as the command's answer, not just the field
  // that changed.
  EXPECT_EQ((*event)["payload"], *changed);
  // This snapshot is the reference for the checks below. The search text has no space after the
  // colon, so it also pins the compact JSON form.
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

  // Variant names are case-sensitive: `Top_Left` differs from the accepted `top_left` only in its
  // capitals. The refusal must leave the file as it was.
  auto rejected = app.invoke("set_preferences", {{"change", {{"panel_corner", "Top_Left"}}}});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "invalid argument `change` of command `set_preferences`: unknown variant `Top_Left`, expected one of "
            "`top_left`, `top_right`, `bottom_left`, `bottom_right`");
  EXPECT_EQ(read_bytes(prefs), bytes);
  EXPECT_EQ(app.finish(), 0);
}

// A change may come in its array form: the seven values in field order.
TEST(HeadlessPreferences, ArrayFormOfAChange) {
  Headless app;
  auto prefs = app.app_data_dir() / "preferences.json";
  ASSERT_TRUE(app.invoke("preferences"));
  // Taken after a first command has been answered, so anything that start-up or reading writes is
  // already part of the snapshot.
  const std::string before = read_bytes(prefs);

  const std::string prefix = "invalid argument `change` of command `set_preferences`: ";
  // Six values are too few and eight too many, even though the first seven of the eight are well
  // placed. The two lengths give differently worded errors. A null in place of the whole change is
  // refused, while a null inside the array is accepted below.
  const std::pair<json, std::string> refused[] = {
      {json::array({"bottom_left", true, nullptr, "dark", nullptr, true}),
       "invalid length 6, expected struct Change with 7 elements"},
      {json::array({"bottom_left", true, nullptr, "dark", nullptr, true, nullptr, nullptr}),
       "invalid length 8, expected fewer elements in array"},
      {nullptr, "invalid type: null, expected struct Change"},
  };
  for (const auto& [change, why] : refused) {
    auto r = app.invoke("set_preferences", {{"change", change}});
    ASSERT_FALSE(r) << change;
    EXPECT_EQ(r.error(), prefix + why);
    EXPECT_EQ(read_bytes(prefs), before);
  }

  // Places 0, 1, 3 and 5 carry the corner, the share flag, the appearance and the reviewed flag.
  // The nulls at 2, 4 and 6 stand for fields that the change leaves alone.
  auto changed = app.invoke("set_preferences",
                            {{"change", json::array({"bottom_left", false, nullptr, "dark", nullptr, true, nullptr})}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["panel_corner"], "bottom_left");
  EXPECT_EQ((*changed)["panel_hidden_from_share"], false);
  EXPECT_EQ((*changed)["appearance"], "dark");
  EXPECT_EQ((*changed)["setup_reviewed"], true);
  EXPECT_EQ((*changed)["record_audio_every_meeting"], false);

  // The same values as an object leave the file as the array left it.
  const std::string after_array = read_bytes(prefs);
  // Without this check, an array form that wrote nothing could still pass the comparison at the
  // end.
  EXPECT_NE(after_array, before);
  EXPECT_NE(after_array.find("\"appearance\":\"dark\""), std::string::npos) << after_array;
  // The three fields sent as null above are simply left out here, so both forms must mean the same
  // change.
  auto same = app.invoke("set_preferences", {{"change", {{"panel_corner", "bottom_left"},
                                                         {"panel_hidden_from_share", false},
                                                         {"appearance", "dark"},
                                                         {"setup_reviewed", true}}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *changed);
  EXPECT_EQ(read_bytes(prefs), after_array);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test

// The preferences cache and the settings changes the interface asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/paths.h"
#include "store/preferences_cache.h"
#include "store/preferences_change.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

// Runs settings changes from JSON through parse_change and set_preferences, then checks that the
// answer, the cache in memory, the file on disk and the announced effects agree. The Prefs fixture
// points XDG_DATA_HOME at a temporary folder and resets the cache before and after a test, because
// the cache outlives the fixture. Its two callbacks only record what they receive. This flag is
// defined in preferences_test.cpp, where the replaced rename() fails with EIO while it is set, so
// both files must be linked into one test program.
extern std::atomic<bool> g_fail_rename;

namespace brunq::store {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A private data folder, an empty cache, and a record of what a change announced.
class Prefs : public ::testing::Test {
 protected:
  Prefs() : env_("XDG_DATA_HOME", dir_.path().c_str()) {
    reset_preferences_cache_for_tests();
    effects_.emit = [this](std::string_view event, const json& payload) {
      events_.push_back({std::string(event), payload});
    };
    effects_.apply_panel = [this](const Preferences& before, const Preferences& after) {
      applied_.push_back({before, after});
    };
  }
  // Drops the cached value so that a later test in the same process doesn't start with this test's
  // settings.
  ~Prefs() override { reset_preferences_cache_for_tests(); }

  fs::path file() const { return preferences_path(); }
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // For changes that must succeed. It uses EXPECT because ASSERT can't be used in a function that
  // returns a value; a refused change is reported and yields a null JSON value.
  json change(const json& c, std::optional<std::string> user = "u1") {
    auto answer = try_change(c, user);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(json());
  }
  std::expected<json, std::string> try_change(const json& c, std::optional<std::string> user = "u1") {
    auto parsed = parse_change(c);
    EXPECT_TRUE(parsed) << parsed.error();
    return set_preferences(*parsed, user, effects_);
  }

  // Must stay above env_: members are built in declaration order, and env_ is initialized from
  // dir_.path().
  brunq::test::TempDir dir_;
  brunq::test::ScopedEnv env_;
  PreferencesEffects effects_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::pair<Preferences, Preferences>> applied_;
};

// The account part of the payload when the account has no stored entry or nobody is signed in.
const json kDefaultAccount = {{"stop_when_call_ends", true},
                              {"ignored_call_apps", json::array()},
                              {"notes_after_meeting", true},
                              {"ask_include_screen", true}};

TEST_F(Prefs, CacheReadsTheFileOnceAndWritersRefreshIt) {
  EXPECT_TRUE(file().string().ends_with("io.brunq.desktop/preferences.json")) << file();
  EXPECT_EQ(current_preferences(), Preferences{});
  // Reading a missing file gives the defaults without creating it.
  EXPECT_FALSE(fs::exists(file()));
  write_file("{\"appearance\":\"dark\"}");
  EXPECT_EQ(current_preferences().appearance, Appearance::system);  // edits from outside are not seen
  Preferences light;
  light.appearance = Appearance::light;
  // Replaces the value in memory only; the file still says dark, which the poisoned read below
  // relies on.
  cache_preferences(light);
  EXPECT_EQ(current_preferences().appearance, Appearance::light);

  // A poisoned cache reads the file every time and stores nothing.
  poison_preferences_cache_for_tests();
  EXPECT_EQ(current_preferences().appearance, Appearance::dark);
  // Has no effect while poisoned: the next read returns system from the file, not light.
  cache_preferences(light);
  write_file("{\"appearance\":\"system\"}");
  EXPECT_EQ(current_preferences().appearance, Appearance::system);
}

TEST_F(Prefs, PayloadShowsOnlyTheGivenAccount) {
  Preferences p;
  p.accounts["u1"].ask_include_screen = false;
  p.accounts["u2"].ignored_call_apps = {"Zoom"};
  json want_u1 = kDefaultAccount;
  want_u1["ask_include_screen"] = false;
  auto payload = preferences_payload(p, "u1");
  EXPECT_EQ(payload, (json{{"panel_corner", "top_right"},
                           {"panel_hidden_from_share", true},
                           {"panel_shortcuts", true},
                           {"appearance", "system"},
                           {"record_audio_every_meeting", false},
                           {"setup_reviewed", false},
                           {"account", want_u1}}));
  EXPECT_EQ(preferences_payload(p, std::nullopt)["account"], kDefaultAccount);
  EXPECT_EQ(preferences_payload(p, "U1")["account"], kDefaultAccount);  // ids match exactly
  EXPECT_EQ(account_preferences_for(p.accounts, "u3"), AccountPreferences{});
  // Looking up u3 and U1 must not insert entries, so only the two accounts set above remain.
  EXPECT_EQ(p.accounts.size(), 2u);
}

TEST_F(Prefs, EmptyChangeWritesAndAnnouncesNothing) {
  // With no account key, u1 gets no entry; an empty account object would create one and count as a
  // change.
  auto answer = change(json::object());
  EXPECT_EQ(answer["account"], kDefaultAccount);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(applied_.empty());
}

TEST_F(Prefs, ChangeSavesAndAnnouncesOnceAndAnEqualChangeDoesNothing) {
  // Written before the first read, so the cache loads it. This key lies outside the settings a
  // change can touch, and the save must carry it over instead of resetting it to false.
  write_file("{\"login_item_default_applied\":true}");
  auto answer = change({{"appearance", "dark"}});
  EXPECT_EQ(answer["appearance"], "dark");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "brunq://preferences");
  EXPECT_EQ(events_[0].second, answer);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].first.appearance, Appearance::system);
  EXPECT_EQ(applied_[0].second.appearance, Appearance::dark);
  EXPECT_EQ(current_preferences().appearance, Appearance::dark);
  auto saved = load_preferences();
  EXPECT_TRUE(saved.login_item_default_applied);
  EXPECT_EQ(saved.settings.appearance, Appearance::dark);

  // Setting what is already there: the file is not rewritten (its unknown key survives), nothing is announced.
  write_file(test::read_text(file()).insert(1, "\"marker\":1,"));
  // A null field means "leave as it is", so panel_corner adds nothing and the whole change equals
  // the current state.
  auto again = change({{"appearance", "dark"}, {"panel_corner", nullptr}});
  EXPECT_EQ(again, answer);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(applied_.size(), 1u);
  // A rewrite would have dropped the unknown key, so finding it proves the file was left alone.
  EXPECT_NE(test::read_text(file()).find("marker"), std::string::npos);
}

// A change the disk refuses is refused: the answer says why, and memory, file and pages keep the old value.
TEST_F(Prefs, AChangeThatCannotBeSavedIsAnError) {
  // Saved while rename still works, to give the refused change an old value to fall back to.
  change({{"appearance", "light"}});
  const std::string bytes = test::read_text(file());
  events_.clear();
  applied_.clear();
  g_fail_rename = true;
  auto refused = try_change({{"appearance", "dark"}, {"account", {{"ask_include_screen", false}}}});
  // Its result isn't checked here; the empty list and the missing events below show that this
  // write was refused too.
  ignore_call_app("u1", "Zoom", effects_);
  // Cleared before the first ASSERT, which leaves the test on failure and would otherwise keep
  // rename failing for later tests.
  g_fail_rename = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "couldn't save the settings: " + std::error_code(EIO, std::generic_category()).message());
  EXPECT_EQ(current_preferences().appearance, Appearance::light);
  EXPECT_TRUE(account_preferences("u1").ask_include_screen);
  EXPECT_TRUE(account_preferences("u1").ignored_call_apps.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(test::read_text(file()), bytes);
  reset_preferences_cache_for_tests();  // as the next start finds it
  EXPECT_EQ(current_preferences().appearance, Appearance::light);
  // The failed save must also remove its temporary file.
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Prefs, AccountChanges) {
  write_file("{\"accounts\":{\"u2\":{\"ignored_call_apps\":[\"Teams\"]},\"u1\":{\"ignored_call_apps\":[\"Zoom\"]}}}");
  // An empty list empties only the active account's list.
  change({{"account", {{"ignored_call_apps", json::array()}}}});
  auto saved = load_preferences().settings;
  EXPECT_TRUE(saved.accounts["u1"].ignored_call_apps.empty());
  EXPECT_EQ(saved.accounts["u2"].ignored_call_apps, std::vector<std::string>{"Teams"});

  // An account without an entry gets one with the defaults, which is a change.
  events_.clear();
  change({{"account", json::object()}}, "u3");
  EXPECT_TRUE(load_preferences().settings.accounts.contains("u3"));
  EXPECT_EQ(events_.size(), 1u);

  // Nobody signed in: the account part is dropped, the rest applies.
  auto answer = change({{"setup_reviewed", true}, {"account", {{"ask_include_screen", false}}}}, std::nullopt);
  EXPECT_EQ(answer["setup_reviewed"], true);
  EXPECT_EQ(answer["account"], kDefaultAccount);
  // u1, u2 and u3: the change without a user added no fourth entry.
  EXPECT_EQ(load_preferences().settings.accounts.size(), 3u);
}

TEST_F(Prefs, IgnoreCallApp) {
  ignore_call_app(std::nullopt, "Zoom", effects_);
  EXPECT_FALSE(fs::exists(file()));
  ignore_call_app("u1", "Zoom", effects_);
  ignore_call_app("u1", "Zoom", effects_);
  // Names are compared with case, so zoom is a new entry, while the second Zoom above changes and
  // announces nothing.
  ignore_call_app("u1", "zoom", effects_);
  EXPECT_EQ(load_preferences().settings.accounts["u1"].ignored_call_apps, (std::vector<std::string>{"Zoom", "zoom"}));
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(current_preferences().accounts["u1"].ignored_call_apps.size(), 2u);
}

TEST_F(Prefs, WritersOnManyThreadsNeverLoseAChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        // Uses effects without callbacks, since the fixture's would push into events_ from eight
        // threads without a lock.
        ignore_call_app("u1", "app-" + std::to_string(t) + "-" + std::to_string(i), PreferencesEffects{});
        (void)current_preferences();
      }
    });
  for (auto& th : threads) th.join();
  // 8 threads times 5 different names make 40. If two writers started from the same old list, the
  // later save would drop the other's name and the count would fall short.
  EXPECT_EQ(load_preferences().settings.accounts["u1"].ignored_call_apps.size(), 40u);
  EXPECT_EQ(current_preferences().accounts["u1"].ignored_call_apps.size(), 40u);
}

TEST(PreferencesChange, ReadingTheArgument) {
  // An enum value may also be written as an object with one key and a null value; unknown keys are
  // ignored.
  auto ok = parse_change({{"panel_corner", {{"top_left", nullptr}}}, {"unknown", 5}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->panel_corner, PanelCorner::top_left);
  // The array form assigns fields by position: index 0 is panel_corner, 2 panel_shortcuts, 5
  // setup_reviewed and 6 the account, itself an array of four. Nulls leave fields unset, and
  // parsing keeps the repeated "A".
  auto seq = parse_change(json::array({"bottom_left", nullptr, false, nullptr, nullptr, true,
                                       json::array({nullptr, json::array({"A", "A"}), nullptr, false})}));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->panel_corner, PanelCorner::bottom_left);
  EXPECT_EQ(seq->panel_shortcuts, false);
  EXPECT_EQ(seq->setup_reviewed, true);
  EXPECT_EQ(seq->account->ignored_call_apps, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(seq->account->ask_include_screen, false);

  struct Bad {
    json value;
    std::string why;
  };
  // Messages are compared in full, so the wording is part of the contract. An array must have the
  // exact length: one element too many gives a different message from too few.
  std::vector<Bad> bad = {
      {nullptr, "invalid type: null, expected struct Change"},
      {"dark", "invalid type: string, expected struct Change"},
      {{{"panel_corner", "Top_Left"}},
       "unknown variant `Top_Left`, expected one of `top_left`, `top_right`, `bottom_left`, `bottom_right`"},
      {{{"panel_corner", json::object()}}, "invalid type: map, expected map with a single key"},
      {{{"panel_corner", {{"top_left", nullptr}, {"top_right", nullptr}}}},
       "invalid type: map, expected map with a single key"},
      {{{"panel_corner", {{"top_left", 1}}}}, "invalid type: integer, expected unit variant"},
      {{{"appearance", 3}}, "invalid type: integer, expected string or map"},
      {{{"panel_shortcuts", "yes"}}, "invalid type: string, expected a boolean"},
      {{{"account", true}}, "invalid type: boolean, expected struct AccountChange"},
      {{{"account", {{"ignored_call_apps", {1}}}}}, "invalid type: integer, expected a string"},
      {json::array({nullptr}), "invalid length 1, expected struct Change with 7 elements"},
      {json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 8, expected fewer elements in array"},
      {{{"account", json::array({nullptr})}}, "invalid length 1, expected struct AccountChange with 4 elements"},
  };
  for (auto& b : bad) {
    // Adds the offending JSON to a failure message, because the cases share the same assertions.
    SCOPED_TRACE(b.value.dump());
    auto r = parse_change(b.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.why);
  }
}

}  // namespace
}  // namespace brunq::store

// "preferences.json": the reading rules, the exact bytes written, and a write that never tears the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>

#include "store/preferences.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

// A crash between writing the new file and renaming it over the old one: the child process that sets this
// dies inside rename(2). Everyone else gets the real rename.
static std::atomic<bool> g_die_in_rename{false};
// A disk that refuses the write (full, read-only, gone): rename(2) fails with EIO while this is set.
std::atomic<bool> g_fail_rename{false};
extern "C" int rename(const char* from, const char* to) {
  if (g_die_in_rename.load()) _exit(0);
  if (g_fail_rename.load()) {
    errno = EIO;
    return -1;
  }
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace brunq::store {
namespace {

namespace fs = std::filesystem;

SavedPreferences with(std::function<void(SavedPreferences&)> edit) {
  SavedPreferences s;
  edit(s);
  return s;
}

TEST(PreferencesFile, DefaultsWhenMissingAndNothingIsCreated) {
  brunq::test::TempDir dir;
  auto path = dir / "preferences.json";
  auto saved = load_preferences_from(path);
  EXPECT_EQ(saved, SavedPreferences{});
  EXPECT_FALSE(saved.login_item_default_applied);
  EXPECT_EQ(saved.settings.panel_corner, PanelCorner::top_right);
  EXPECT_TRUE(saved.settings.panel_hidden_from_share);
  EXPECT_TRUE(saved.settings.panel_shortcuts);
  EXPECT_EQ(saved.settings.appearance, Appearance::system);
  EXPECT_FALSE(saved.settings.record_audio_every_meeting);
  EXPECT_FALSE(saved.settings.setup_reviewed);
  EXPECT_TRUE(saved.settings.accounts.empty());
  EXPECT_FALSE(fs::exists(path));
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PreferencesFile, ReadingRules) {
  // A file that cannot be read as settings: the defaults, with the one-time defaults counted as applied.
  const SavedPreferences damaged{.login_item_default_applied = true};
  auto reviewed = with([](auto& s) { s.settings.setup_reviewed = true; });
  struct Case {
    std::string text;
    SavedPreferences want;
  };
  std::string invalid_utf8 = "{\"setup_reviewed\":true,\"x\":\"\xff\"}";
  std::vector<Case> cases = {
      {"", damaged},
      {" \t\r\n", damaged},
      {"null", damaged},
      {"[]", damaged},
      {"\"text\"", damaged},
      {"{\"panel_corner\":\"bottom_left\"}",
       with([](auto& s) { s.settings.panel_corner = PanelCorner::bottom_left; })},
      {" {\"login_item_default_applied\":true,\"appearance\":\"dark\"}\n",
       with([](auto& s) {
         s.login_item_default_applied = true;
         s.settings.appearance = Appearance::dark;
       })},
      // A wrong value anywhere loses the whole file, the good values too.
      {"{\"setup_reviewed\":true,\"panel_corner\":\"middle\"}", damaged},
      {"{\"setup_reviewed\":true,\"panel_corner\":\"Top_Left\"}", damaged},
      {"{\"setup_reviewed\":true,\"panel_shortcuts\":\"yes\"}", damaged},
      {"{\"setup_reviewed\":true,\"panel_shortcuts\":null}", damaged},
      {"{\"setup_reviewed\":true,\"panel_shortcuts\":1}", damaged},
      {"{\"setup_reviewed\":true,\"accounts\":[]}", damaged},
      {"{\"setup_reviewed\":true,\"accounts\":{\"u\":{\"ignored_call_apps\":null}}}", damaged},
      {"{\"setup_reviewed\":true,\"accounts\":{\"u\":{\"ignored_call_apps\":[1]}}}", damaged},
      {"{\"setup_reviewed\":true,\"accounts\":{\"u\":5}}", damaged},
      // Unknown keys are skipped whatever they hold, also when repeated.
      {"{\"setup_reviewed\":true,\"extra\":{\"deep\":[1,null]},\"extra\":2}", reviewed},
      {"{\"setup_reviewed\":true,\"accounts\":{\"u\":{\"future\":1}}}",
       with([](auto& s) {
         s.settings.setup_reviewed = true;
         s.settings.accounts["u"] = {};
       })},
      // A known key given twice loses the file (the JSON value alone would keep the last one).
      {"{\"panel_hidden_from_share\":false,\"panel_hidden_from_share\":false}", damaged},
      {"{\"setup_reviewed\":true,\"setup_reviewed\":true}", damaged},
      {"{\"accounts\":{\"u\":{\"notes_after_meeting\":false,\"notes_after_meeting\":false}}}", damaged},
      {"{\"accounts\":{},\"accounts\":{}}", damaged},
      // The same user id twice: the later entry wins.
      {"{\"accounts\":{\"u\":{\"notes_after_meeting\":false},\"u\":{\"ask_include_screen\":false}}}",
       with([](auto& s) { s.settings.accounts["u"].ask_include_screen = false; })},
      {"{\"accounts\":{\"u\":{}}}", with([](auto& s) { s.settings.accounts["u"] = {}; })},
      {"\xEF\xBB\xBF{\"setup_reviewed\":true}", damaged},
      {"{\"setup_reviewed\":true} x", damaged},
      {"{\"setup_reviewed\":true}{}", damaged},
      {invalid_utf8, damaged},
      // The top-level object counts as one level: 127 levels are fine, 128 are too deep.
      {"{\"setup_reviewed\":true,\"x\":" + nested_arrays(126) + "}", reviewed},
      {"{\"setup_reviewed\":true,\"x\":" + nested_arrays(127) + "}", damaged},
  };
  for (auto& c : cases) {
    const std::string_view shown = std::string_view(c.text).substr(0, c.text.size() > 200 ? 60 : c.text.size());
    SCOPED_TRACE(::testing::Message() << shown << (shown.size() < c.text.size() ? "..." : ""));
    brunq::test::TempDir dir;
    std::ofstream(dir / "preferences.json", std::ios::binary) << c.text;
    EXPECT_EQ(load_preferences_from(dir / "preferences.json"), c.want);
    // A damaged file is kept under another name, byte for byte, and a fresh file takes its place.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("preferences-unreadable-")) aside.push_back(e.path());
    if (c.want == damaged) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].filename().string().ends_with(".json")) << aside[0];
      EXPECT_EQ(test::read_text(aside[0]), c.text);
      EXPECT_EQ(load_preferences_from(dir / "preferences.json"), damaged);
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

TEST(PreferencesFile, SettingADamagedFileAsideKeepsTheThreeNewestCopies) {
  brunq::test::TempDir dir;
  for (const char* name : {"preferences-unreadable-1000.json", "preferences-unreadable-2000.json",
                           "preferences-unreadable-3000.json", "brunq-unreadable-10.sqlite"})
    std::ofstream(dir / name) << "old";
  std::ofstream(dir / "preferences.json", std::ios::binary) << "{\"appearance\":";
  load_preferences_from(dir / "preferences.json");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.insert(std::regex_replace(e.path().filename().string(), std::regex(R"(\d{13})"), "NOW"));
  EXPECT_EQ(left, (std::set<std::string>{"preferences.json", "preferences-unreadable-NOW.json",
                                         "preferences-unreadable-3000.json", "preferences-unreadable-2000.json",
                                         "brunq-unreadable-10.sqlite"}));
}

TEST(PreferencesFile, WrittenBytesAreCompactOrderedAndEscaped) {
  brunq::test::TempDir dir;
  auto saved = with([](auto& s) {
    s.login_item_default_applied = true;
    s.settings.panel_corner = PanelCorner::bottom_right;
    s.settings.appearance = Appearance::light;
    s.settings.setup_reviewed = true;
    s.settings.accounts["b"].ignored_call_apps = {"Zoom", "Tea\"ms\\\n\x01", "Réunion"};
    s.settings.accounts["a"].stop_when_call_ends = false;
  });
  save_preferences_to(dir / "sub" / "preferences.json", saved);  // the folder is created
  EXPECT_EQ(test::read_text(dir / "sub" / "preferences.json"),
            "{\"login_item_default_applied\":true,\"panel_corner\":\"bottom_right\",\"panel_hidden_from_share\":true,"
            "\"panel_shortcuts\":true,\"appearance\":\"light\",\"record_audio_every_meeting\":false,"
            "\"setup_reviewed\":true,\"accounts\":{"
            "\"a\":{\"stop_when_call_ends\":false,\"ignored_call_apps\":[],\"notes_after_meeting\":true,"
            "\"ask_include_screen\":true},"
            "\"b\":{\"stop_when_call_ends\":true,\"ignored_call_apps\":[\"Zoom\",\"Tea\\\"ms\\\\\\n\\u0001\","
            "\"Réunion\"],\"notes_after_meeting\":true,\"ask_include_screen\":true}}}");
  EXPECT_EQ(load_preferences_from(dir / "sub" / "preferences.json"), saved);
  // Keys the reader skipped are not written back.
  std::ofstream(dir / "p2.json") << "{\"setup_reviewed\":true,\"extra\":1}";
  save_preferences_to(dir / "p2.json", load_preferences_from(dir / "p2.json"));
  EXPECT_EQ(test::read_text(dir / "p2.json").find("extra"), std::string::npos);
}

TEST(PreferencesFile, SaveWhoseFolderCannotBeMadeLeavesNothing) {
  brunq::test::TempDir dir;
  std::ofstream(dir / "blocker") << "a file, not a folder";
  auto saved = save_preferences_to(dir / "blocker" / "preferences.json", SavedPreferences{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::not_a_directory);
  EXPECT_FALSE(fs::exists(dir / "blocker" / "preferences.json"));
}

TEST(PreferencesFile, CrashBeforeTheRenameLeavesTheOldFileWhole) {
  brunq::test::TempDir dir;
  auto path = dir / "preferences.json";
  auto old = with([](auto& s) { s.settings.appearance = Appearance::dark; });
  save_preferences_to(path, old);
  auto old_bytes = test::read_text(path);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_die_in_rename = true;
    auto big = old;
    for (int i = 0; i < 2000; ++i) big.settings.accounts["user-" + std::to_string(i)] = {};
    save_preferences_to(path, big);
    _exit(1);  // not reached: the rename is where it dies
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach the rename";
  EXPECT_EQ(test::read_text(path), old_bytes);
  EXPECT_EQ(load_preferences_from(path), old);
}

}  // namespace
}  // namespace brunq::store

// Meeting-app detection: the title rules, the executable tables, and the scan over scripted sessions and windows.
#include "native/meeting_apps.h"

#include <gtest/gtest.h>

#include "native/fake/fake_platform.h"

namespace brunq::native {
namespace {

// Two independent rules make a Meet title: the prefix "Meet", a blank, a dash and a blank, or a
// meeting code standing as a piece of its own.
TEST(IsMeetTitle, FollowsThePrefixAndMeetingCodeRules) {
  struct Row {
    std::string_view title;
    bool meet;
  };
  const Row rows[] = {
      {"Meet - Weekly sync", true},
      {"  Meet \xE2\x80\x93 Weekly sync", true},  // en dash after two blanks
      {"\xE2\x80\x83\tMeet - x", true},          // em space and a tab are white space too
      {"meet - weekly sync", false},
      {"Meet-Weekly", false},
      {"Meet \xE2\x80\x93x", false},
      {"abc-defg-hij - Google Chrome", true},
      {"ABC-DEFG-HIJ", false},
      {"abc-defg-hijk", false},
      {"xabc-defg-hij", false},
      {"abc-defg-hij-klm", false},
      {"abc--defg-hij", false},
      {"(abc-defg-hij)", true},
      {"Call 1:abc-defg-hij\xC3\xA9", true},  // a non-ASCII letter cuts a piece as well
      {"abc-defg", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_meet_title(row.title), row.meet) << row.title;
}

TEST(MeetingExecutables, KnowTheWindowsAndLinuxNames) {
  // Names are matched whole and with their case, so "Zoom.exe" and "zoom.bin" find nothing. An
  // unknown name gives null, not MeetingApp::Other; choosing Other is left to
  // classify_microphone_users.
  const std::pair<std::string_view, std::optional<MeetingApp>> apps[] = {
      {"zoom.exe", MeetingApp::Zoom},     {"zoomus.exe", MeetingApp::Zoom},
      {"cpthost.exe", MeetingApp::Zoom},  {"teams.exe", MeetingApp::Teams},
      {"msteams.exe", MeetingApp::Teams}, {"ms-teams.exe", MeetingApp::Teams},
      {"webex.exe", MeetingApp::Webex},   {"webexmta.exe", MeetingApp::Webex},
      {"ciscocollabhost.exe", MeetingApp::Webex}, {"slack.exe", MeetingApp::Slack},
      {"discord.exe", MeetingApp::Discord}, {"zoom", MeetingApp::Zoom},
      {"teams-for-linux", MeetingApp::Teams}, {"slack", MeetingApp::Slack},
      {"discord", MeetingApp::Discord},   {"ciscocollabhost", MeetingApp::Webex},
      {"Zoom.exe", std::nullopt},         {"zoom.bin", std::nullopt},
      {"facetime", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [exe, app] : apps) EXPECT_EQ(meeting_app_of_executable(exe), app) << exe;

  // The names are listed as they stand, not derived by adding or cutting ".exe": "arc.exe" is a
  // browser and "arc" is not, and "vivaldi-bin" is one while "vivaldi" is not.
  for (std::string_view b : {"arc.exe", "brave.exe", "opera.exe", "chrome.exe", "msedge.exe", "firefox.exe",
                             "vivaldi.exe", "chrome", "chromium", "chromium-browser", "brave", "opera", "msedge",
                             "firefox", "firefox-esr", "vivaldi-bin"})
    EXPECT_TRUE(is_browser_executable(b)) << b;
  for (std::string_view b : {"Chrome.exe", "vivaldi", "arc", "safari", "zoom"}) EXPECT_FALSE(is_browser_executable(b)) << b;
}

TEST(MeetingAppName, IsTheTextCallersPublish) {
  EXPECT_EQ(meeting_app_name(MeetingApp::Zoom), "zoom");
  EXPECT_EQ(meeting_app_name(MeetingApp::Meet), "meet");
  EXPECT_EQ(meeting_app_name(MeetingApp::Facetime), "facetime");
  EXPECT_EQ(meeting_app_name(MeetingApp::Other), "other");
  // The number is pinned as well as the text, so an enumerator put in before Other without a value
  // of its own fails here.
  EXPECT_EQ(static_cast<int>(MeetingApp::Other), 7);
}

// For a browser the titles decide, tried as Meet, then Teams, then Zoom, and Other if none fits.
// For anything else the executable alone decides, and the titles only supply the window title.
TEST(ClassifyMicrophoneUsers, AppliesTheRulesInOrder) {
  using Titles = std::vector<std::string>;
  struct Row {
    std::string executable;
    Titles titles;
    MeetingApp app;
    std::optional<std::string> window_title;
    bool in_browser;
  };
  // In the first row a Teams title stands before the Meet one, yet Meet wins: a rule looks through
  // all the titles before the next rule is tried. The Teams rule minds case and wants more than
  // the product name, so "Standup meeting | Microsoft Teams" and a bare "Microsoft Teams" both end
  // as Other, with the first title.
  const Row rows[] = {
      // Meet wins whatever the window order.
      {"chrome.exe", {"Inbox", "Standup Meeting | Microsoft Teams", "Meet - x"}, MeetingApp::Meet, "Meet - x", true},
      {"chrome", {"Inbox", "Standup Meeting | Microsoft Teams"}, MeetingApp::Teams,
       "Standup Meeting | Microsoft Teams", true},
      {"firefox", {"Inbox", "Call | Microsoft Teams"}, MeetingApp::Teams, "Call | Microsoft Teams", true},
      {"msedge.exe", {"Standup meeting | Microsoft Teams"}, MeetingApp::Other, "Standup meeting | Microsoft Teams",
       true},
      // Zoom by title names the user's first title, not the matching one.
      {"brave", {"Inbox", "Zoom Meeting"}, MeetingApp::Zoom, "Inbox", true},
      {"vivaldi-bin", {"Microsoft Teams"}, MeetingApp::Other, "Microsoft Teams", true},
      {"firefox-esr", {}, MeetingApp::Other, std::nullopt, true},
      // An application by its executable takes its first title, whatever it says.
      {"teams.exe", {}, MeetingApp::Teams, std::nullopt, false},
      {"zoom", {"Meet - not a browser", "Zoom"}, MeetingApp::Zoom, "Meet - not a browser", false},
      {"teams-for-linux", {"Chat"}, MeetingApp::Teams, "Chat", false},
      // Anything else is other, titles or not; the title rules are for browsers only.
      {"obs", {"Meet - x"}, MeetingApp::Other, "Meet - x", false},
      {"", {}, MeetingApp::Other, std::nullopt, false},
  };
  std::vector<MicrophoneUser> users;
  std::uint32_t pid = 100;
  // Pids run from 100 in row order, so comparing them below also proves that the calls come back
  // in the order of the users.
  for (const auto& row : rows) users.push_back({row.executable, row.titles, pid++});
  // The own pid, 1, is not among 100 to 111, so no row is left out.
  const auto calls = classify_microphone_users(users, 1);
  ASSERT_EQ(calls.size(), users.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(calls[i], (DetectedCall{row.executable, row.window_title, static_cast<std::uint32_t>(100 + i),
                                      row.in_browser, row.app}))
        << row.executable << " #" << i;
  }
}

TEST(ClassifyMicrophoneUsers, LeavesOutTheOwnProcessAndKeepsTheOrder) {
  // The own process sits in the middle, and the pids around it fall from 30 to 5: sorting the
  // result by pid would fail the test.
  const std::vector<MicrophoneUser> users = {{"slack", {}, 30}, {"brunq", {"Brunq"}, 7}, {"discord", {}, 5}};
  const auto calls = classify_microphone_users(users, 7);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].pid, 30u);
  EXPECT_EQ(calls[0].app, MeetingApp::Slack);
  EXPECT_EQ(calls[1].pid, 5u);
  EXPECT_EQ(calls[1].app, MeetingApp::Discord);
}

// The two inputs of a scan, made anew in each test that uses it, so no script carries over.
struct ScanFixture {
  fake::FakeMicrophoneSessions sessions;
  fake::FakeDesktopWindows windows;
};

// Users come back in the order of the sessions. The pid order of the name concerns the titles
// borrowed from other processes of the same executable.
TEST(ScanMicrophoneUsers, GivesOwnTitlesElseTheExecutablesTitlesInPidOrder) {
  ScanFixture f;
  // 40 is a windowless chrome helper; 31 and 12 are chrome processes with windows, 12 the lower pid.
  f.sessions.set({40, 0, 50, 12, 60});
  // Chrome's windows are listed with pid 31 first, so that borrowing in window order would give a
  // different result from borrowing in pid order.
  f.windows.set_windows({{1, 31, "Meet - Weekly sync"},
                         {2, 12, "Inbox"},
                         {3, 50, "Zoom"},
                         {4, 0, "No process"},
                         {5, 12, "Docs"},
                         {6, 77, "Unknown process"}});
  // Process 77 is given no executable, so its title can't be lent to anyone.
  for (std::uint32_t pid : {40u, 31u, 12u}) f.windows.set_executable(pid, "chrome");
  f.windows.set_executable(50, "zoom");
  // 60 can't be queried: no executable, and no titles to borrow.
  auto users = scan_microphone_users(f.sessions, f.windows);
  ASSERT_TRUE(users) << fmt_native_error(users.error());
  // 40 has no window and borrows from all of chrome: "Inbox" and "Docs" of 12, then the title of
  // 31. 12 has titles of its own and takes nothing from 31. 31 itself is no user, as it holds no
  // session. 60 stays in the list with an empty executable and no titles.
  const std::vector<MicrophoneUser> expected = {
      {"chrome", {"Inbox", "Docs", "Meet - Weekly sync"}, 40},
      {"zoom", {"Zoom"}, 50},
      {"chrome", {"Inbox", "Docs"}, 12},
      {"", {}, 60},
  };
  EXPECT_EQ(*users, expected);
}

// Counts what the scan asks of the display: a pass with nobody on the microphone should ask nothing.
class CountingWindows final : public DesktopWindows {
 public:
  // Both overrides raise the same counter, so asking for the windows or for an executable counts
  // alike.
  std::vector<TopLevelWindow> visible_windows() override {
    ++asked;
    return {{1, 31, "Zoom Meeting"}};
  }
  std::optional<std::string> process_executable_name(std::uint32_t) override {
    ++asked;
    return "zoom";
  }
  int asked = 0;
};

TEST(ScanMicrophoneUsers, AsksTheDisplayNothingWhileNobodyHoldsTheMicrophone) {
  struct Row {
    std::vector<std::uint32_t> pids;
    std::size_t users;
    bool asks;
  };
  // The sessions {0, 0} are not empty but hold no real process, so pid 0 has to be dropped before
  // the display is asked. With {0, 31} one user remains and the display is needed.
  for (const Row& row : {Row{{}, 0, false}, Row{{0, 0}, 0, false}, Row{{0, 31}, 1, true}}) {
    fake::FakeMicrophoneSessions sessions;
    sessions.set(row.pids);
    // Made inside the loop, so the count starts from zero for each row.
    CountingWindows windows;
    auto users = scan_microphone_users(sessions, windows);
    ASSERT_TRUE(users) << fmt_native_error(users.error());
    EXPECT_EQ(users->size(), row.users) << row.pids.size();
    // Only whether it asked is checked; the scan is free to ask more than once.
    EXPECT_EQ(windows.asked > 0, row.asks) << row.pids.size();
  }
}

TEST(ScanMicrophoneUsers, FailsWithTheAudioSystem) {
  ScanFixture f;
  f.sessions.fail_with(NativeError::audio("A backend-specific error has occurred: Connection refused"));
  // A window is present, so the failure can't be mistaken for having nothing to look at. An error
  // must not turn into an empty list, which would read as nobody on the microphone.
  f.windows.set_windows({{1, 5, "Zoom Meeting"}});
  auto users = scan_microphone_users(f.sessions, f.windows);
  ASSERT_FALSE(users);
  EXPECT_EQ(fmt_native_error(users.error()), "audio: A backend-specific error has occurred: Connection refused");
}

}  // namespace
}  // namespace brunq::native

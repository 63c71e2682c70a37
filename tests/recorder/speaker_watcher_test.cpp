// The speakers watcher against the scripted platform, on the test's thread: its sleep moves a test clock by
// the time asked and lets the test change the scene between looks.
#include "recorder/speaker_watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native/fake/fake_platform.h"
#include "support/log_capture.h"

namespace brunq::recorder {
namespace {

using namespace std::chrono_literals;
using native::ElementSnapshot;
using native::TopLevelWindow;
using native::fake::FakeAccessibility;
using native::speakers::Span;
using native::speakers::SpanList;
using native::speakers::SpeakerTimeline;

ElementSnapshot tile(const std::string& name, const std::string& cls = "tile", const std::string& nm = "nm") {
  return {"Group", "", cls,
          {{"Group", "", nm, {{"Text", name, "", {}}}}, {"Button", "More options for " + name, "", {}}}};
}

ElementSnapshot page(std::vector<ElementSnapshot> tiles) { return {"Group", "main", "", std::move(tiles)}; }

constexpr std::uint64_t kMeetId = 7;
const TopLevelWindow kMeet{kMeetId, 100, "Meet - abc-defg-hij"};

struct Harness {
  native::fake::FakePlatform fp;
  WatcherClock::time_point now = WatcherClock::time_point{} + 1000s;
  WatcherClock::time_point start = now;
  SharedTimeline timeline = std::make_shared<base::Poisonable<SpeakerTimeline>>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  int looks = 0;  // looks finished (sleeps taken)
  int stop_after = 0;
  // Called after each look, before the clock moves on; may change the scene and add time.
  std::function<void(int look)> between;
  WatcherClock::duration extra{};

  Harness() {
    fp.desktop_windows->set_windows({kMeet});
    fp.desktop_windows->set_executable(100, "chrome");
  }

  void show(ElementSnapshot main, std::vector<std::optional<std::string>> buttons = {}) {
    fp.accessibility->set_window(kMeetId, FakeAccessibility::WindowScript{std::move(main), std::move(buttons)});
  }

  void run(int n) {
    stop_after = n;
    SpeakerWatcherDeps deps{fp.desktop_windows, fp.accessibility, [this] { return now; },
                            [this](WatcherClock::duration d) {
                              ++looks;
                              if (between) between(looks);
                              now += d + extra;
                              extra = {};
                              if (looks >= stop_after) stop->store(true);
                            }};
    speaker_watcher_thread(std::move(deps), timeline, stop, start);
  }

  SpeakerTimeline copy() {
    auto g = timeline->lock();
    EXPECT_TRUE(g);
    return g ? **g : SpeakerTimeline{};
  }
};

TEST(SpeakerWatcher, AdoptsMeetWindowsOfTheReadBrowsersOnly) {
  struct Case {
    std::string title;
    std::optional<std::string> executable;
    bool adopted;
  };
  const Case cases[] = {
      {"Meet - abc-defg-hij", "chrome", true},
      {"Meet - abc-defg-hij", "chromium", true},
      {"Meet - abc-defg-hij", "chromium-browser", true},
      {"Meet - abc-defg-hij", "brave", true},
      {"Meet - abc-defg-hij", "msedge.exe", true},
      {"Meet - abc-defg-hij", "opera", true},
      {"meet - abc-defg-hij", "chrome", false},  // found by the search, but not a Meet title
      {"Notes about Meet - x", "chrome", false},
      {"Meet - abc-defg-hij", "firefox", false},
      {"Meet - abc-defg-hij", "firefox-esr", false},
      {"Meet - abc-defg-hij", std::nullopt, false},  // the process can't be queried
  };
  for (const Case& c : cases) {
    Harness h;
    h.fp.desktop_windows->set_windows({{kMeetId, 100, c.title}});
    h.fp.desktop_windows->set_executable(100, c.executable);
    h.show(page({tile("Ann"), tile("Ben")}));
    h.run(1);
    const std::vector<std::string> expected =
        c.adopted ? std::vector<std::string>{"Ann", "Ben"} : std::vector<std::string>{};
    EXPECT_EQ(h.copy().names, expected) << c.title << " " << c.executable.value_or("(none)");
  }
}

TEST(SpeakerWatcher, AdoptsTheFirstWindowWithAMainLandmark) {
  Harness h;
  h.fp.desktop_windows->set_windows({{1, 100, "Meet - aaa-bbbb-ccc"}, {2, 101, "Meet - ddd-eeee-fff"},
                                     {3, 102, "Meet - ggg-hhhh-iii"}});
  h.fp.desktop_windows->set_executable(101, "chrome");
  h.fp.desktop_windows->set_executable(102, "chrome");
  // Window 1 has no landmark script; window 2 is adopted before window 3.
  h.fp.accessibility->set_window(2, {page({tile("Second")}), {}});
  h.fp.accessibility->set_window(3, {page({tile("Third")}), {}});
  h.run(2);
  EXPECT_EQ(h.copy().names, std::vector<std::string>{"Second"});
}

TEST(SpeakerWatcher, SpansGrowLookByLookAndSplitAfterAGap) {
  Harness h;
  h.start = h.now - 100ms;  // the first look comes 0.1 s after the start: its span starts at 0
  h.show(page({tile("Ann")}));
  h.between = [&](int look) {
    if (look == 3) h.extra = 750ms;   // looks 1.0 s apart: still one span
    if (look == 5) h.extra = 850ms;   // 1.1 s apart: a new span
  };
  h.run(6);
  // Looks at 0.1, 0.35, 0.6, 1.6, 1.85, 2.95.
  const SpanList present = h.copy().present.at("Ann");
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].start, 0);
  EXPECT_NEAR(present[0].end, 1.85, 1e-9);
  EXPECT_NEAR(present[1].start, 2.7, 1e-9);
  EXPECT_NEAR(present[1].end, 2.95, 1e-9);
}

TEST(SpeakerWatcher, AStartAfterNowCountsAsTimeZero) {
  Harness h;
  h.start = h.now + 5s;
  h.show(page({tile("Ann")}));
  h.run(1);
  EXPECT_EQ(h.copy().present.at("Ann"), (SpanList{{0, 0}}));
}

TEST(SpeakerWatcher, AClosedWindowIsSearchedForAgainThreeSecondsAfterTheLastSearch) {
  Harness h;
  h.show(page({tile("Ann")}));
  h.between = [&](int look) {
    if (look == 2) h.fp.accessibility->remove_window(kMeetId);  // the look at 0.5 s loses the window
    if (look == 3) h.show(page({tile("Ann")}));                 // back at once, but not searched for
  };
  h.run(14);  // looks at 0, 0.25, ..., 3.25
  EXPECT_EQ(h.copy().present.at("Ann"), (SpanList{{0, 0.25}, {2.75, 3.25}}));
}

TEST(SpeakerWatcher, TheMicrophoneButton) {
  Harness h;
  const auto tiles = page({tile("Ann")});
  h.show(tiles, {std::nullopt, "Share screen", "TURN ON MICROPHONE (ctrl + d)"});
  h.between = [&](int look) {
    if (look == 2) h.show(tiles, {std::nullopt, "Share screen", "Turn off microphone (ctrl + d)"});
    if (look == 3) h.show(tiles, {std::nullopt, "Share screen", "Leave call"});  // the held button drops
    if (look == 4) h.show(tiles, {std::nullopt, "Share screen", "turn on microphone"});
  };
  h.run(10);  // looks at 0 .. 2.25; the button is searched for again at 2.0
  EXPECT_EQ(h.copy().muted, (SpanList{{0, 0.25}, {1.75, 2.25}}));
}

TEST(SpeakerWatcher, MicrophoneStateFromTheButtonName) {
  struct Case {
    const char* name;
    std::optional<bool> muted;
  };
  const Case cases[] = {
      {"Turn on microphone (ctrl + d)", true}, {"tURN oN mICROPHONE", true}, {"Turn off microphone", false},
      {"TURN OFF MICROPHONE (CTRL + D)", false}, {"Microphone", std::nullopt}, {" Turn on microphone", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meet_microphone_muted(c.name), c.muted) << c.name;
}

TEST(SpeakerWatcher, TalkingAndSelfNameFromTheAnalysis) {
  Harness h;
  // The known marker class moves from Ann to Ben: from the second look Ben is talking.
  h.show(page({tile("Ann", "tile kssMZb", "nm aGWPv"), tile("Ben")}));
  h.between = [&](int look) {
    if (look == 1) h.show(page({tile("Ann", "tile", "nm aGWPv"), tile("Ben", "tile kssMZb")}));
  };
  h.run(3);
  const SpeakerTimeline t = h.copy();
  EXPECT_EQ(t.self_name, "Ann");
  EXPECT_EQ(t.names, (std::vector<std::string>{"Ann", "Ben"}));
  EXPECT_EQ(t.talking.size(), 1u);
  EXPECT_EQ(t.talking.at("Ben"), (SpanList{{0, 0.5}}));
  EXPECT_EQ(t.present.at("Ann"), (SpanList{{0, 0.5}}));
}

TEST(SpeakerWatcher, StatisticsEveryThirtySecondsAlsoWithoutAWindow) {
  test::LogCapture log;
  Harness h;
  h.fp.desktop_windows->set_windows({});
  h.show(page({tile("Ann", "tile kssMZb"), tile("Ben")}));
  h.between = [&](int look) {
    // Searches run every 3 s: the window shown after the look at 30 s is found at 33 s (look 133).
    if (look == 121) h.fp.desktop_windows->set_windows({kMeet});
    // The marker moves after the first analysed look: every later look reads it.
    if (look == 133) h.show(page({tile("Ann"), tile("Ben", "tile kssMZb")}));
  };
  h.run(241);  // the last look at 60 s
  std::vector<std::string> stats;
  for (const auto& l : log.lines()) {
    if (l.find("speakers: Meet visible") != std::string::npos) stats.push_back(l);
  }
  EXPECT_EQ(stats, (std::vector<std::string>{
                       "info brunq_desktop_lib::speakers speakers: Meet visible in 0 of 121 looks, marker read in "
                       "0, someone speaking in 0, marker false",
                       "info brunq_desktop_lib::speakers speakers: Meet visible in 109 of 120 looks, marker read "
                       "in 108, someone speaking in 108, marker true"}));
}

TEST(SpeakerWatcher, APoisonedTimelineSkipsTheLookAndTheWatcherGoesOn) {
  test::LogCapture log;
  Harness h;
  h.show(page({tile("Ann")}));
  h.between = [&](int look) {
    if (look == 2) h.timeline->poison();
  };
  h.run(5);
  EXPECT_EQ(h.looks, 5);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SpeakerWatcher, StopEndsTheWatcherBeforeTheNextLook) {
  Harness h;
  h.show(page({tile("Ann")}));
  h.run(3);
  EXPECT_EQ(h.looks, 3);
  EXPECT_EQ(h.copy().present.at("Ann"), (SpanList{{0, 0.5}}));

  Harness stopped;
  stopped.stop->store(true);
  stopped.show(page({tile("Ann")}));
  stopped.run(1);
  EXPECT_EQ(stopped.looks, 0);
  EXPECT_TRUE(stopped.copy().names.empty());
}

TEST(SpeakerWatcher, WithoutTheAccessibilityServiceOneWarningAndTheEnd) {
  test::LogCapture log;
  Harness h;
  h.fp.accessibility->fail_with(native::NativeError::audio("accessibility bus: no session bus"));
  h.show(page({tile("Ann")}));
  h.run(3);
  EXPECT_EQ(h.looks, 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warn brunq_desktop_lib::speakers speakers: UI Automation "
                                                   "unavailable: audio: accessibility bus: no session bus"}));
}

}  // namespace
}  // namespace brunq::recorder

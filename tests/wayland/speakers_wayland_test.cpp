// The speakers watcher on a Wayland desktop without X11 (headless sway): Chromium as a native Wayland client
// shows a local page laid out like a meeting. Its window is on no X11 list; the watcher finds it among the
// accessibility bus's frames and reads the participants, as it does on X11 (tests/recorder/speakers_atspi_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "native/linux/atspi_accessibility.h"
#include "native/linux/linux_desktop_windows.h"
#include "native/linux/x11_desktop_windows.h"
#include "recorder/speaker_watcher.h"
#include "support/wayland_session.h"

namespace brunq::recorder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Meet - abc-defg-hij</title></head>
<body>
<main>
  <div class="tile"><div class="nm"><span>Ann</span></div><button aria-label="More options for Ann">i</button></div>
  <div class="tile"><div class="nm"><span>Ben</span></div><button aria-label="More options for Ben">i</button></div>
</main>
<button id="mic" aria-label="Turn on microphone (ctrl + d)">mic</button>
</body></html>
)html";

TEST(WaylandSpeakers, TheWatcherReadsANativeWaylandBrowsersMeetPage) {
  const char* env_chromium = std::getenv("BRUNQ_CHROMIUM");
  const std::string chromium = env_chromium ? env_chromium : "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "chromium is missing";
    GTEST_SKIP() << "chromium is missing";
  }
  test::WaylandSession session({.xwayland = false});
  BRUNQ_REQUIRE_WAYLAND(session);
  std::ofstream(session.dir() / "meet.html") << kPage;
  // Chromium joins the accessibility bus only when told accessibility is on.
  auto browser = test::ChildProcess::spawn(
      {chromium, "--no-sandbox", "--ozone-platform=wayland", "--disable-gpu", "--no-first-run",
       "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--password-store=basic", "--force-renderer-accessibility",
       "--user-data-dir=" + (session.dir() / "profile").string(), "file://" + (session.dir() / "meet.html").string()},
      {"ACCESSIBILITY_ENABLED=1"});
  ASSERT_TRUE(browser);

  // The window shows among the frames, and on no X11 list.
  auto windows = std::make_shared<native::LinuxDesktopWindows>();
  bool framed = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !framed && std::chrono::steady_clock::now() < until;) {
    for (const auto& w : windows->visible_windows())
      framed = framed || (w.title.starts_with("Meet - abc-defg-hij") && windows->process_executable_name(w.pid) == "chromium");
    if (!framed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(framed) << "no Meet frame on the accessibility bus";
  EXPECT_TRUE(native::X11DesktopWindows().visible_windows().empty());

  auto timeline = std::make_shared<base::Poisonable<native::speakers::SpeakerTimeline>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher(speaker_watcher_thread,
                      SpeakerWatcherDeps{windows, std::make_shared<native::atspi::AtspiAccessibility>(), {}, {}},
                      timeline, stop, WatcherClock::now());
  native::speakers::SpeakerTimeline seen;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (seen.names.size() < 2 || seen.muted.empty()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    auto guard = timeline->lock();
    ASSERT_TRUE(guard);
    seen = **guard;
  }
  stop->store(true);
  watcher.join();
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Ann", "Ben"}));
  EXPECT_FALSE(seen.muted.empty()) << "the microphone button was not read";
}

}  // namespace
}  // namespace brunq::recorder

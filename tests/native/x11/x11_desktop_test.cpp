// The desktop's windows, executables and the whole meeting-app scan on a private X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "native/linux/process_name.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/x11_desktop_windows.h"
#include "native/linux/x11_screen_capture.h"
#include "native/meeting_apps.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::XClient;
using test::XvfbServer;

// Keeps the order of `windows`, so comparing the result checks the stacking order along with the
// titles.
std::vector<std::string> titles_of(const std::vector<TopLevelWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.title);
  return out;
}

// Members are destroyed in reverse order, so the client and the window lister are gone before the
// server object. `client` is optional because it may connect only after SetUp has checked that the
// server is there.
class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_XVFB(xvfb);
    client.emplace();
    ASSERT_TRUE(client->ok());
  }
  XvfbServer xvfb;
  std::optional<XClient> client;
  X11DesktopWindows windows;
};

TEST_F(X11Desktop, WithoutAWindowManagerTheMappedChildrenTopMostFirst) {
  const std::string long_title(600, 'x');
  client->make_window({.net_wm_name = "Bottom", .pid = 41});
  // Only the older WM_NAME is set, in Latin-1: the lone byte E9 has to come out as the UTF-8 pair
  // C3 A9.
  client->make_window({.net_wm_name = std::nullopt, .wm_name = std::string("Caf\xE9 latin"), .pid = std::nullopt});
  client->make_window({.net_wm_name = "Hidden", .pid = 42, .mapped = false});
  client->make_window({.net_wm_name = std::nullopt});  // no title: skipped
  // Both names are set, and the expected list shows _NET_WM_NAME winning over "legacy".
  client->make_window({.net_wm_name = "Meet \xE2\x80\x93 Standup", .wm_name = std::string("legacy"), .pid = 43});
  client->make_window({.net_wm_name = long_title, .pid = 44});

  const auto listed = windows.visible_windows();
  // The order is the reverse of creation, as each new window is stacked above the earlier ones.
  // The 600-character title is cut to 511, and the unmapped "Hidden" is absent.
  ASSERT_EQ(titles_of(listed), (std::vector<std::string>{std::string(511, 'x'), "Meet \xE2\x80\x93 Standup",
                                                         "Caf\xC3\xA9 latin", "Bottom"}));
  EXPECT_EQ(listed[0].pid, 44u);
  EXPECT_EQ(listed[1].pid, 43u);
  EXPECT_EQ(listed[2].pid, 0u);  // no _NET_WM_PID: no process
  EXPECT_EQ(listed[3].pid, 41u);
}

// Once a client list is set, it decides what is listed: the unmapped B appears, while the fourth
// window, though mapped, does not.
TEST_F(X11Desktop, AWindowManagersClientListCountsMinimisedWindowsAndItsStackingOrder) {
  const auto a = client->make_window({.net_wm_name = "A", .pid = 1});
  const auto b = client->make_window({.net_wm_name = "B (minimised)", .pid = 2, .mapped = false});
  const auto c = client->make_window({.net_wm_name = "C", .pid = 3});
  client->make_window({.net_wm_name = "Not a client", .pid = 4});

  // With no stacking list given, the titles come in the client list's own order.
  client->set_client_list({a, b, c});
  EXPECT_EQ(titles_of(windows.visible_windows()), (std::vector<std::string>{"A", "B (minimised)", "C"}));

  // The stacking list runs from bottom to top, so c, a, b is read backwards as B, A, C.
  client->set_client_list({a, b, c}, std::vector<xcb_window_t>{c, a, b});  // b on top
  EXPECT_EQ(titles_of(windows.visible_windows()), (std::vector<std::string>{"B (minimised)", "A", "C"}));
}

TEST(X11NoDisplay, NoWindowsAndCapturesFailWithoutEndingTheProcess) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  EXPECT_TRUE(X11DesktopWindows().visible_windows().empty());
  X11ScreenCapture capture;
  // The size is judged before any connection: there is no display here either, yet a zero width
  // gives "no screen" and not the connection error.
  auto zero = capture.capture_screen(ScreenRect{0, 0, 0, 10});
  ASSERT_FALSE(zero);
  EXPECT_EQ(fmt_native_error(zero.error()), "screenshot: no screen");
  auto whole = capture.capture_screen(std::nullopt);
  ASSERT_FALSE(whole);
  EXPECT_EQ(fmt_native_error(whole.error()), "screenshot: xcb_connect: no display");
  EXPECT_EQ(capture.monitor_at_pointer(), std::nullopt);

  // Here DISPLAY is set but names a server that can't be reached. The same `capture` object is
  // used again, so its earlier failures must not matter.
  test::ScopedEnv nowhere("DISPLAY", ":9999");
  EXPECT_TRUE(X11DesktopWindows().visible_windows().empty());
  EXPECT_FALSE(capture.capture_screen(std::nullopt));
}

TEST(CutWindowTitle, KeepsAtMost511Utf16Units) {
  // U+1F600 takes two UTF-16 units: 255 of them are 510 units, a 256th would cut a pair in half.
  std::string faces;
  for (int i = 0; i < 256; ++i) faces += "\xF0\x9F\x98\x80";
  std::string kept;
  for (int i = 0; i < 255; ++i) kept += "\xF0\x9F\x98\x80";
  // The 511th unit is the first half of the 256th pair. Half a pair has no UTF-8 form, so U+FFFD
  // (EF BF BD) takes its place, as it does for the invalid byte FF below.
  EXPECT_EQ(cut_window_title(faces), kept + "\xEF\xBF\xBD");
  EXPECT_EQ(cut_window_title("ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(cut_window_title(std::string(511, 'a')), std::string(511, 'a'));
}

TEST(ProcessExecutableName, IsTheLowerCasedFileNameEvenOnceDeleted) {
  // This is the test binary's own file name, so renaming the build target breaks this line.
  EXPECT_EQ(linux_process_executable_name(static_cast<std::uint32_t>(getpid())), "test_native_x11");
  EXPECT_EQ(linux_process_executable_name(0), std::nullopt);
  // Far above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(linux_process_executable_name(0x7ffffff0), std::nullopt);

  test::TempDir dir;
  // The capital is outside ASCII, so lower-casing byte by byte would not pass: C3 84 must become
  // C3 A4.
  const auto copy = dir / "\xC3\x84rger Zoom";  // "Ärger Zoom"
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto child = ChildProcess::spawn({copy.string(), "30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // The image may still be the spawning shell's for a moment.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Running out of time is no failure here; the check after the loop reports it.
  while (linux_process_executable_name(pid) != "\xC3\xA4rger zoom" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(linux_process_executable_name(pid), "\xC3\xA4rger zoom");
  // Linux adds " (deleted)" to the path in /proc/<pid>/exe once the file is gone. The name must
  // still come out as before.
  std::filesystem::remove(copy);
  EXPECT_EQ(linux_process_executable_name(pid), "\xC3\xA4rger zoom");
}

// The whole scan: recorders on a private PulseAudio daemon, windows claiming their pids on a private X server.
TEST_F(X11Desktop, TheScanGivesEachRecorderItsTitlesOrItsExecutables) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 48000, 1));
  std::vector<ChildProcess> recorders;
  for (int i = 0; i < 3; ++i) {
    // `exec` makes the recorder take over the shell's process, so the pid known here is the one
    // that records. The windows below claim these pids, and the scan's results are matched against
    // them.
    auto r = ChildProcess::spawn({"sh", "-c", "exec parec --raw -d desk >/dev/null"});
    ASSERT_TRUE(r);
    recorders.push_back(std::move(*r));
  }
  std::vector<std::uint32_t> pids;
  for (auto& r : recorders) pids.push_back(static_cast<std::uint32_t>(r.pid()));
  std::vector<std::uint32_t> ascending = pids;
  std::sort(ascending.begin(), ascending.end());
  // The highest pid has no window; the other two each have one, and the lowest a second one.
  const std::uint32_t windowless = ascending[2];
  client->make_window({.net_wm_name = "Low one", .pid = ascending[0]});
  client->make_window({.net_wm_name = "Middle", .pid = ascending[1]});
  client->make_window({.net_wm_name = "Low two", .pid = ascending[0]});

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A failed count reads as -1 and so as "not yet". Scanning before all three streams exist would
  // find fewer users and fail the size check below.
  while (daemon.source_output_count().value_or(-1) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  pulse::PulseMicrophoneSessions sessions;
  auto users = scan_microphone_users(sessions, windows);
  ASSERT_TRUE(users) << fmt_native_error(users.error());
  ASSERT_EQ(users->size(), 3u);
  for (const auto& user : *users) {
    EXPECT_EQ(user.executable, "pacat");  // parec is a link to pacat
    std::vector<std::string> want;
    if (user.pid == ascending[0]) want = {"Low two", "Low one"};
    if (user.pid == ascending[1]) want = {"Middle"};
    // A recorder without a window gets the titles of the other processes running the same
    // executable. They are grouped by ascending pid, topmost first within each: plain stacking
    // order would put "Middle" between the two "Low" titles.
    if (user.pid == windowless) want = {"Low two", "Low one", "Middle"};
    EXPECT_EQ(user.titles, want) << user.pid;
  }
  // The pid passed is the test's own, which none of the recorders has, so all three stay in the
  // result.
  const auto calls = classify_microphone_users(*users, static_cast<std::uint32_t>(getpid()));
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.app, MeetingApp::Other);
}

}  // namespace
}  // namespace brunq::native

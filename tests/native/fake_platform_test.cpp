// The scripted platform stand-ins behave as the interfaces promise, so that tests built on them mean
// something.
#include "native/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace brunq::native {
namespace {

// The Platform is taken before anything is scripted, so the test also shows that later set_window,
// remove_window and fail_with calls reach interfaces already handed out, and handles already
// opened.
TEST(FakePlatform, AccessibilityScriptsApplyToOpenWindowsAtOnce) {
  fake::FakePlatform fp;
  Platform platform = fp.platform();
  const TopLevelWindow meet{7, 100, "Meet - abc-defg-hij"};
  const TopLevelWindow other{8, 101, "Notes"};
  // The null entry is a button whose name can't be read. It still counts as a button, which puts
  // the microphone button at index 1 below.
  fp.accessibility->set_window(
      7, {ElementSnapshot{"Group", "main", "", {ElementSnapshot{"Text", "Ada", "name", {}}}},
          {std::nullopt, "Turn off microphone (ctrl + d)"}});

  auto session = platform.accessibility->connect();
  ASSERT_TRUE(session);
  // Window 8 was never given to set_window; opening it yields null while the session itself stays
  // usable for window 7.
  EXPECT_EQ((*session)->open_window(other), nullptr);  // no main landmark
  auto window = (*session)->open_window(meet);
  ASSERT_NE(window, nullptr);
  auto snap = window->snapshot_main();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->children.size(), 1u);
  EXPECT_EQ(snap->children[0].name, "Ada");
  auto buttons = window->find_buttons();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->current_name(), std::nullopt);
  EXPECT_EQ(buttons[1]->current_name(), "Turn off microphone (ctrl + d)");

  // The button is read live; the window can go away under an adopted handle.
  fp.accessibility->set_window(7, {ElementSnapshot{"Group", "main", "", {}}, {std::nullopt, "Turn on microphone"}});
  // The handle was found under the first script, yet it reads the name from the second one,
  // without another find_buttons.
  EXPECT_EQ(buttons[1]->current_name(), "Turn on microphone");
  fp.accessibility->remove_window(7);
  EXPECT_FALSE(window->snapshot_main());
  // A button of a removed window reads the same as a nameless one: null alone doesn't tell the two
  // apart.
  EXPECT_EQ(buttons[1]->current_name(), std::nullopt);

  fp.accessibility->fail_with(NativeError::audio("no accessibility bus"));
  auto refused = platform.accessibility->connect();
  ASSERT_FALSE(refused);
  // The "audio: " prefix comes from the kind of error scripted, not from the interface that
  // returns it.
  EXPECT_EQ(fmt_native_error(refused.error()), "audio: no accessibility bus");
}

// A pixel's value depends on its virtual-screen position, so pixel_at can work out what any
// capture should hold.
TEST(FakePlatform, ScreenCaptureGivesThePatternOfTheAreaAsked) {
  fake::FakeScreenCapture screen;
  screen.set_screen(30, 20);
  auto whole = screen.capture_screen(std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 30);
  EXPECT_EQ(whole->height, 20);
  // Four bytes a pixel and no padding between rows: 30 * 20 * 4 = 2400.
  ASSERT_EQ(whole->pixels.size(), 30u * 20u * 4u);

  // The area covers x -5 to -2 and comes back whole, 4 * 2 * 4 = 32 bytes; negative coordinates
  // are not clipped away.
  auto area = screen.capture_screen(ScreenRect{-5, 3, 4, 2});
  ASSERT_TRUE(area);
  ASSERT_EQ(area->pixels.size(), 4u * 2u * 4u);
  // Row 1, column 2 of the area is the virtual-screen pixel (-3, 4).
  const auto px = fake::FakeScreenCapture::pixel_at(-3, 4);
  // Pixel 1 * 4 + 2 = 6 starts at byte 24. Its position is the area's corner plus the offset: -5 +
  // 2 = -3 and 3 + 1 = 4.
  EXPECT_TRUE(std::equal(px.begin(), px.end(), area->pixels.begin() + (1 * 4 + 2) * 4));

  screen.set_screen(0, 0);
  auto none = screen.capture_screen(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt_native_error(none.error()), "screenshot: no screen");
  // The failed capture is recorded too, and a request is kept as it was asked, negative corner
  // included.
  EXPECT_EQ(screen.requests().size(), 3u);
  EXPECT_EQ(screen.requests()[1], (ScreenRect{-5, 3, 4, 2}));
}

TEST(FakePlatform, M4aEncoderWritesItsOutputOrNothing) {
  brunq::test::TempDir dir;
  fake::FakeM4aEncoder enc;
  {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the encoder looks for it. They are all zero, so the fake doesn't insist on a valid
    // WAV header.
    std::ofstream(dir / "take.wav", std::ios::binary) << std::string(44 + 960, '\0');
  }
  ASSERT_TRUE(enc.encode_m4a(dir / "take.wav", dir / "take.m4a"));
  EXPECT_TRUE(std::filesystem::exists(dir / "take.m4a"));

  auto missing = enc.encode_m4a(dir / "gone.wav", dir / "gone.m4a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_native_error(missing.error()).rfind("audio: recording: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.m4a"));

  enc.fail_with(NativeError::audio("recording: no AAC encoder"));
  // The input exists, so this refusal can come only from the scripted failure.
  auto refused = enc.encode_m4a(dir / "take.wav", dir / "again.m4a");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "again.m4a"));
  // Both failed calls count along with the successful one.
  EXPECT_EQ(enc.calls().size(), 3u);
}

TEST(FakePlatform, DevicesSessionsAndWindows) {
  fake::FakePlatform fp;
  Platform platform = fp.platform();
  fp.audio_devices->set({"USB Mic", "Headset"}, "Headset");
  EXPECT_EQ(platform.audio_devices->default_input_name(), "Headset");
  EXPECT_EQ(platform.audio_devices->input_device_names(), (std::vector<std::string>{"USB Mic", "Headset"}));
  fp.audio_devices->fail_with(NativeError::audio("A backend-specific error has occurred: no server"));
  EXPECT_FALSE(platform.audio_devices->input_device_names());

  fp.microphone_sessions->set({4242, 17});
  EXPECT_EQ(platform.microphone_sessions->active_capture_pids(), (std::vector<std::uint32_t>{4242, 17}));
  // Scripting the pids is not a scan; the single query above is.
  EXPECT_EQ(fp.microphone_sessions->scans(), 1);

  fp.desktop_windows->set_windows({{1, 4242, "Zoom Meeting"}});
  fp.desktop_windows->set_executable(4242, "zoom");
  EXPECT_EQ(platform.desktop_windows->visible_windows().at(0).title, "Zoom Meeting");
  EXPECT_EQ(platform.desktop_windows->process_executable_name(4242), "zoom");
  // Process 17 holds the microphone but was given no executable. The sessions and the window fake
  // are scripted apart, and neither fills in the other.
  EXPECT_EQ(platform.desktop_windows->process_executable_name(17), std::nullopt);
}

}  // namespace
}  // namespace brunq::native

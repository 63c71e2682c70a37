// The choice of native facilities at start-up: the Linux back ends, or the scripted fakes for test runs.
#include <gtest/gtest.h>

#include "app/native_platform.h"
#include "native/fake/fake_platform.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/linux/linux_desktop_windows.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/x11_screen_capture.h"
#include "support/temp_dir.h"

namespace brunq::app {
namespace {

// Each facility is recognised by a dynamic cast, which gives null for another type as well as for
// a null pointer. Comparing the result with the flag therefore checks both that the wanted kind is
// there and that the other is not.
TEST(NativePlatform, TestRunsPickTheFakesAndOtherwiseTheLinuxBackEnds) {
  struct Case {
    const char* setting;  // BRUNQ_TEST_NATIVE; nullptr: unset
    bool fake;
  };
  // The misspelt value is deliberate: it must still pick the fakes, so that a typing error in a
  // test run does not reach real devices.
  for (const Case& c : {Case{nullptr, false}, Case{"fake", true}, Case{"fkae", true}}) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    test::ScopedEnv env("BRUNQ_TEST_NATIVE", c.setting);
    const native::Platform p = make_native_platform();
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::fake::FakeAudioCapture>(p.audio_capture)), c.fake);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::fake::FakeAudioDevices>(p.audio_devices)), c.fake);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::pulse::PulseAudioCapture>(p.audio_capture)), !c.fake);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::pulse::PulseAudioDevices>(p.audio_devices)), !c.fake);
    // Checked in one direction only: the table says nothing about the encoder when the fakes are
    // chosen.
    if (!c.fake) {
      EXPECT_TRUE(std::dynamic_pointer_cast<native::FfmpegM4aEncoder>(p.m4a_encoder));
    }
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::pulse::PulseMicrophoneSessions>(p.microphone_sessions)),
              !c.fake);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::LinuxDesktopWindows>(p.desktop_windows)), !c.fake);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<native::X11ScreenCapture>(p.screen_capture)), !c.fake);
  }
}

}  // namespace
}  // namespace brunq::app

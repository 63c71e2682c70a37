// The native facilities that differ by platform, behind small interfaces. The Linux back ends live in
// native/linux/; native/fake/ holds scripted stand-ins for tests and the headless driver.
#pragma once

#include <memory>

#include "native/accessibility.h"
#include "native/audio_capture.h"
#include "native/audio_devices.h"
#include "native/desktop_windows.h"
#include "native/m4a_encoder.h"
#include "native/microphone_consent.h"
#include "native/microphone_sessions.h"
#include "native/screen_capture.h"

namespace brunq::native {

// One implementation of each facility; shared by whoever needs it for the life of the process.
struct Platform {
  std::shared_ptr<AudioCapture> audio_capture;
  std::shared_ptr<AudioDevices> audio_devices;
  std::shared_ptr<MicrophoneSessions> microphone_sessions;
  std::shared_ptr<DesktopWindows> desktop_windows;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<ScreenCapture> screen_capture;
  std::shared_ptr<M4aEncoder> m4a_encoder;
  std::shared_ptr<MicrophoneConsent> microphone_consent;
};

}  // namespace brunq::native
